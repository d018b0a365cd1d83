#include "extract.hpp"
#include "logging.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <spdlog/spdlog.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/textconv.hpp"
#include "unicode.hpp"

namespace extract {

// The converter shipped with this program stops where the chunker's share ends, so its output
// stays within the bound on what is read from it.
static_assert(textconv::kMaxTextChars == kMaxTextChars);
static_assert(kMaxTextChars * 4 + 5 <= kMaxConverterOutputBytes);
// Nor does it refuse a file this program indexes.
static_assert(textconv::kMaxInputBytes >= kMaxFileBytes);

namespace {

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::extract");
    return logger;
}

// ---- PDF ----

// Poppler reports problems through one process-wide function, by default onto standard error.
// They go to our log instead, and the last one seen on this thread explains a failed load.
thread_local std::string* poppler_messages = nullptr;

void on_poppler_message(const std::string& message, void*) {
    if (poppler_messages) {
        // poppler-cpp puts "error: " or "error (offset): " before every message.
        std::string_view text = message;
        if (text.starts_with("error")) {
            const std::size_t colon = text.find(": ");
            if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
        }
        *poppler_messages = text;
    }
    log()->debug("poppler: {}", message);
}

void route_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(on_poppler_message, nullptr); });
}

std::string reflow(std::string_view page);

// The text of the first `max_pages` pages: each page that is not blank once reflowed, under a
// heading with its number; a page poppler cannot open counts as blank. Stops after the page that
// brings the text past `max_chars`, since what follows would be cut anyway. Fails with the reason
// when the document cannot be opened.
Result<std::string> pdf_text(std::string_view bytes, std::size_t max_pages, std::size_t max_chars) {
    route_poppler_messages();
    std::string last_message;
    poppler_messages = &last_message;
    struct Reset {
        ~Reset() { poppler_messages = nullptr; }
    } reset;

    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return error::Error::other("the document is too large");
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) {
        std::string reason = "the document is damaged or not a PDF";
        if (!last_message.empty()) reason += " (" + last_message + ")";
        return error::Error::other(reason);
    }
    if (doc->is_locked()) return error::Error::other("the document is protected by a password");

    const std::size_t count = std::min(static_cast<std::size_t>(std::max(doc->pages(), 0)), max_pages);
    std::string text;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < count && chars <= max_chars; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
        if (!page) continue;
        // Reading order without the physical layout's column padding, which reflowing would
        // only have to undo.
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        const std::string body = reflow(unicode::to_valid_utf8(std::string_view(utf8.data(), utf8.size())));
        if (body.empty()) continue;
        const std::string part = "## Page " + std::to_string(i + 1) + "\n\n" + body + "\n\n";
        chars += unicode::char_count(part);
        text += part;
    }
    return text;
}

// ---- Reflow ----

bool starts_own_line(std::string_view line) {
    return line.starts_with("#") || line.starts_with("- ") || line.starts_with("* ") ||
           line.starts_with("\u2022 ");
}

bool ends_sentence(std::string_view text) {
    if (text.empty()) return false;
    const char last = text.back();
    return last == '.' || last == '!' || last == '?' || last == ':';
}

bool begins_upper_case(std::string_view line) {
    const std::u32string first = unicode::decode(unicode::take_chars(line, 1));
    if (first.empty()) return false;
    const char32_t c = first.front();
    return (c >= U'A' && c <= U'Z') || u_isUUppercase(static_cast<UChar32>(c));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The first `max_chars` characters of `bytes` decoded as UTF-8, decoding no more than needed.
// Every character takes one to four bytes, and a sequence cut at the end becomes characters
// only after the ones before it, so the first 4 * (max_chars + 1) bytes are always enough.
std::string decode_prefix(std::string_view bytes, std::size_t max_chars) {
    const std::string text = unicode::to_valid_utf8(bytes.substr(0, std::min(bytes.size(), (max_chars + 1) * 4)));
    return unicode::char_count(text) > max_chars ? unicode::take_chars(text, max_chars) : text;
}

std::string file_name(const std::filesystem::path& path) {
    return unicode::to_valid_utf8(path.filename().native());
}

std::string fallback_title(const std::filesystem::path& path) {
    if (!path.has_filename()) return {};
    return unicode::to_valid_utf8(path.stem().native());
}

}  // namespace

std::optional<Kind> kind(const std::filesystem::path& path) {
    const std::string ext = path.extension().native();
    // `extension` keeps the dot; a bare "." (as in "notes.") is no extension.
    if (ext.size() <= 1) return std::nullopt;
    const std::string_view name = std::string_view(ext).substr(1);
    if (unicode::to_valid_utf8(name) != name) return std::nullopt;
    const std::string lower = ascii_lower(name);
    if (lower == "md" || lower == "markdown") return Kind::Markdown;
    if (lower == "txt") return Kind::Text;
    if (lower == "doc" || lower == "docx" || lower == "rtf" || lower == "odt") return Kind::WordProcessor;
    if (lower == "pdf") return Kind::Pdf;
    return std::nullopt;
}

std::string reflow_page(std::string_view page) { return reflow(page); }

Result<std::string> read_pdf(std::string_view bytes) {
    Result<std::string> text = [&]() -> Result<std::string> {
        try {
            return pdf_text(bytes, kMaxPdfPages, kMaxTextChars);
        } catch (const std::exception& e) {
            return error::Error::other(e.what());
        }
    }();
    if (!text) return text;
    // The last page read may run past the bound; what the chunker would not take is not written.
    if (unicode::char_count(*text) > kMaxTextChars) *text = unicode::take_chars(*text, kMaxTextChars);
    return text;
}

namespace {

std::string reflow(std::string_view page) {
    std::string out;
    bool previous_blank = false;
    std::size_t start = 0;
    while (start <= page.size()) {
        std::size_t end = page.find('\n', start);
        if (end == std::string_view::npos) end = page.size();
        std::string_view raw = page.substr(start, end - start);
        start = end + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);

        const std::string line = unicode::trim(raw);
        if (line.empty()) {
            previous_blank = true;
            continue;
        }
        if (!out.empty()) {
            if (previous_blank) out += "\n\n";
            else if (starts_own_line(line)) out += '\n';
            else if (ends_sentence(out) && begins_upper_case(line)) out += '\n';
            else out += ' ';
        }
        out += line;
        previous_blank = false;
    }
    return out;
}

}  // namespace

std::filesystem::path default_textutil() {
    static const std::filesystem::path found = [] {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            std::filesystem::path beside = exe.parent_path() / kConverterProgram;
            if (::access(beside.c_str(), X_OK) == 0) return beside;
        }
        return std::filesystem::path("/usr/bin/textutil");
    }();
    return found;
}

std::filesystem::path default_pdf_reader() {
    static const std::filesystem::path found = [] {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // Without its own path the program still names the reader, so that a PDF fails with the
        // reason the reader cannot be started.
        return (ec ? std::filesystem::path() : exe.parent_path()) / kPdfReaderProgram;
    }();
    return found;
}

Extractor::Extractor() : Extractor(default_textutil(), default_pdf_reader()) {}

Extractor::Extractor(std::filesystem::path textutil) : Extractor(std::move(textutil), default_pdf_reader()) {}

Extractor::Extractor(std::filesystem::path textutil, std::filesystem::path pdf_reader)
    : Extractor(std::move(textutil), std::move(pdf_reader), process::system_runner()) {}

Extractor::Extractor(std::filesystem::path textutil, process::Runner& runner)
    : Extractor(std::move(textutil), default_pdf_reader(), runner) {}

Extractor::Extractor(std::filesystem::path textutil, std::filesystem::path pdf_reader, process::Runner& runner)
    : textutil_(std::move(textutil)), pdf_reader_(std::move(pdf_reader)), runner_(&runner) {}

Result<std::string> Extractor::convert(process::Command cmd, const std::filesystem::path& path,
                                       std::string_view prefix) const {
    cmd.time_limit = kConverterTimeLimit;
    cmd.stdout_max_bytes = kMaxConverterOutputBytes;
    Result<process::Output> out = runner_->run(cmd);
    if (!out) return out.take_error();
    if (out->timed_out) return error::Error::other(file_name(path) + " took too long to read");
    if (out->out_cut) return error::Error::other(file_name(path) + " is too large to read");
    if (!out->success()) {
        std::string why = unicode::trim(unicode::to_valid_utf8(out->err));
        // A program that died without a word would otherwise leave the prefix bare.
        if (why.empty()) why = out->status.describe();
        return error::Error::other(std::string(prefix) + why);
    }
    return std::move(out->out);
}

Result<std::string> Extractor::text(const std::filesystem::path& path, std::string_view bytes) const {
    // Before the kind, so that any oversized file gets this one message.
    if (bytes.size() > kMaxFileBytes) return error::Error::other("file too large to index");
    const std::optional<Kind> k = kind(path);
    if (!k) return error::Error::other("unsupported file type");

    std::string text;
    switch (*k) {
        case Kind::Markdown:
        case Kind::Text: text = decode_prefix(bytes, kMaxTextChars); break;
        case Kind::WordProcessor: {
            process::Command cmd;
            cmd.argv = {textutil_.string(), "-convert", "txt", "-stdout", "-encoding", "UTF-8", path.string()};
            Result<std::string> out = convert(std::move(cmd), path, "textutil: ");
            if (!out) return out.take_error();
            text = decode_prefix(*out, kMaxTextChars);
            break;
        }
        case Kind::Pdf: {
            // A page's drawing can cost minutes of poppler's time whatever its size, so the
            // reading happens in a child that the time limit can end. The bytes go on its
            // standard input: the file's text is never part of a command line.
            process::Command cmd;
            cmd.argv = {pdf_reader_.string()};
            cmd.stdin_data = std::string(bytes);
            Result<std::string> out = convert(std::move(cmd), path, "PDF: ");
            if (!out) return out.take_error();
            text = decode_prefix(*out, kMaxTextChars);
            break;
        }
    }
    if (unicode::char_count(text) > kMaxTextChars) text = unicode::take_chars(text, kMaxTextChars);
    return text;
}

Result<chunker::ParsedNote> Extractor::extract(const std::filesystem::path& path, std::string_view bytes) const {
    Result<std::string> body = text(path, bytes);
    if (!body) return body.take_error();
    const std::string fallback = fallback_title(path);
    chunker::ParsedNote note = chunker::parse_markdown(*body, fallback);
    if (unicode::trim(note.title).empty()) note.title = fallback;
    return note;
}

Result<chunker::ParsedNote> extract(const std::filesystem::path& path, std::string_view bytes) {
    return Extractor().extract(path, bytes);
}

}  // namespace extract
