// Which files of the notes folder are indexable, and the title and chunks of one of them:
// Markdown and plain text as they are, word-processor files through the `textutil` converter,
// PDFs page by page through poppler, in a child process of their own, with the extractor's line
// breaks undone.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chunker.hpp"
#include "error.hpp"

namespace process {
class Runner;
struct Command;
}  // namespace process

namespace extract {

// The kind of an indexable file, decided by its extension (ASCII case ignored).
enum class Kind { Markdown, Text, WordProcessor, Pdf };

// The largest file accepted, in bytes; a file of exactly this size is accepted.
inline constexpr std::size_t kMaxFileBytes = 83'886'080;
// PDF pages read, from the first.
inline constexpr std::size_t kMaxPdfPages = 400;
// Text handed to the chunker, in Unicode scalar values.
inline constexpr std::size_t kMaxTextChars = 600'000;
// How long the converter (or the PDF reader) may take over one file before it is killed.
inline constexpr std::chrono::seconds kConverterTimeLimit{30};
// The converter's (or the PDF reader's) standard output kept at most: the text handed to the chunker, four bytes a
// character, and room for the character past it where the converter stops. Past it the
// converter is killed.
inline constexpr std::size_t kMaxConverterOutputBytes = kMaxTextChars * 4 + 64;

// The kind of `path` by its extension: "md"/"markdown", "txt", "doc"/"docx"/"rtf"/"odt", "pdf".
// Nothing for a name without an extension, with one that is not valid UTF-8, or with any other.
// Pure and thread-safe.
std::optional<Kind> kind(const std::filesystem::path& path);

// One PDF page's text with the lines the extractor broke inside sentences joined again; blank
// lines become paragraph breaks, and list items and sentences that begin after a full stop keep
// their own lines. Pure and thread-safe.
std::string reflow_page(std::string_view page);

// The word-processor converter's program name; this program ships one beside its executable.
inline constexpr std::string_view kConverterProgram = "textutil";

// The converter this program ships: `kConverterProgram` beside the running executable when it is
// there, else "/usr/bin/textutil".
std::filesystem::path default_textutil();

// The PDF reader's program name; this program ships it beside its executable. It reads a PDF on
// standard input and writes the text `read_pdf` gives on standard output; on a failure it exits
// with 1 and the reason on standard error.
inline constexpr std::string_view kPdfReaderProgram = "pdftext";

// `kPdfReaderProgram` beside the running executable.
std::filesystem::path default_pdf_reader();

// The text of a PDF as the extractor hands it on: each of the first `kMaxPdfPages` pages that is
// not blank once reflowed, as "## Page {n}\n\n{text}\n\n", at most `kMaxTextChars` characters in
// all. Fails with the reason ("the document is damaged or not a PDF (…)", "the document is
// protected by a password"). Runs poppler in this process with no bound on its time: the PDF
// reader program's work; the extractor reaches it only through that program.
Result<std::string> read_pdf(std::string_view bytes);

// Turns a file's bytes into a parsed note. Stateless and thread-safe; `extract` is blocking (it
// runs the converter or the PDF reader as a child process), so it belongs on a blocking thread.
class Extractor {
public:
    // The converter at `default_textutil()` and the PDF reader at `default_pdf_reader()`, run by
    // the system's process runner.
    Extractor();
    explicit Extractor(std::filesystem::path textutil);
    Extractor(std::filesystem::path textutil, std::filesystem::path pdf_reader);
    // `runner` must outlive the extractor.
    Extractor(std::filesystem::path textutil, process::Runner& runner);
    Extractor(std::filesystem::path textutil, std::filesystem::path pdf_reader, process::Runner& runner);

    // The title and chunks of the file at `path` whose contents are `bytes` (read by the caller;
    // `path` gives the kind, the fallback title and, for word-processor files, what the
    // converter reads; a PDF's bytes go to the PDF reader on its standard input). Failures:
    // `Other` "file too large to index" (over `kMaxFileBytes`), "unsupported file type",
    // "textutil: {its standard error}", "{file name} is too large to read" (the converter or the
    // PDF reader wrote more than `kMaxConverterOutputBytes`), "{file name} took too long to read"
    // (it ran past `kConverterTimeLimit`) and "PDF: {reason}"; `Io` when the converter or the PDF
    // reader cannot be started. Invalid UTF-8 never fails: it becomes U+FFFD. No more of a file's
    // text is decoded or kept than the chunker is handed.
    Result<chunker::ParsedNote> extract(const std::filesystem::path& path, std::string_view bytes) const;

    // The text `extract` hands to the chunker (at most `kMaxTextChars` characters), with the same
    // failures.
    Result<std::string> text(const std::filesystem::path& path, std::string_view bytes) const;

    const std::filesystem::path& textutil() const { return textutil_; }
    const std::filesystem::path& pdf_reader() const { return pdf_reader_; }

private:
    // Runs `cmd` (one of the two programs) within the time limit and the output bound; its
    // output, or the failure named for `path`, with `prefix` before a message of the program's.
    Result<std::string> convert(process::Command cmd, const std::filesystem::path& path,
                                std::string_view prefix) const;

    std::filesystem::path textutil_;
    std::filesystem::path pdf_reader_;
    process::Runner* runner_;
};

// `Extractor().extract(path, bytes)`.
Result<chunker::ParsedNote> extract(const std::filesystem::path& path, std::string_view bytes);

}  // namespace extract
