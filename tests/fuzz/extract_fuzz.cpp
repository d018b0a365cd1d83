// The indexer's whole road from a file's bytes to the text handed to the chunker, for the kinds
// that go through a converter: PDFs through the PDF reader's poppler code, and word-processor
// files through the converter's own code, both run here in-process behind a runner that keeps
// the same bound on its output as a real child. Whatever comes out is valid UTF-8 within the kept length; hostile
// documents are failures, never crashes, and cost no more than the limits allow.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <fuzzer/FuzzedDataProvider.h>

#include "extract.hpp"
#include "fuzz_check.hpp"
#include "logging.hpp"
#include "platform/process.hpp"
#include "platform/textconv.hpp"
#include "unicode.hpp"

namespace {

// The converter's and the PDF reader's work, done in this process: the PDF reader (the command
// line of one word) reads its standard input, the converter the file named last on its command
// line; the text is the standard output, cut where a child's pipe would be cut.
class InProcessConverter final : public process::Runner {
public:
    Result<process::Output> run(const process::Command& cmd) override {
        process::Output out;
        Result<std::string> text = cmd.argv.size() == 1 ? extract::read_pdf(cmd.stdin_data.value_or(""))
                                                        : textconv::convert(cmd.argv.back(), inner_);
        if (!text) {
            out.status.code = 1;
            out.err = text.error().display();
            return out;
        }
        out.status.code = 0;
        out.out = std::move(*text);
        if (out.out.size() > cmd.stdout_max_bytes) {
            out.out.resize(cmd.stdout_max_bytes);
            out.out_cut = true;
            out.status.code.reset();
            out.status.signal = 9;
        }
        return out;
    }
    Result<std::unique_ptr<process::Child>> spawn(const process::Command&) override {
        return error::Error(std::make_error_code(std::errc::operation_not_permitted));
    }

private:
    // catdoc, for binary Word files, is an outside program this target does not run.
    class NoRunner final : public process::Runner {
    public:
        Result<process::Output> run(const process::Command&) override {
            return error::Error(std::make_error_code(std::errc::operation_not_permitted));
        }
        Result<std::unique_ptr<process::Child>> spawn(const process::Command&) override {
            return error::Error(std::make_error_code(std::errc::operation_not_permitted));
        }
    } inner_;
};

std::filesystem::path scratch_file(const char* extension) {
    return std::filesystem::temp_directory_path() /
           ("quillet-fuzz-extract-" + std::to_string(::getpid()) + extension);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (logging::silence(), true);
    (void)quiet;
    FuzzedDataProvider in(data, size);
    const bool pdf = in.ConsumeBool();
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    static InProcessConverter converter;
    static const extract::Extractor extractor("textutil", "pdftext", converter);
    Result<std::string> text = error::Error::other("not run");
    if (pdf) {
        text = extractor.text("document.pdf", bytes);
    } else {
        const std::filesystem::path file = scratch_file(".docx");
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        text = extractor.text(file, bytes);
    }
    if (text) {
        FUZZ_CHECK(unicode::is_valid_utf8(*text), "extracted text is valid UTF-8");
        FUZZ_CHECK(unicode::char_count(*text) <= extract::kMaxTextChars, "extracted text within its length");
    } else {
        FUZZ_CHECK(!text.error().display().empty(), "a failure says why");
    }
    return 0;
}
