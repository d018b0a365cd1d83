// Document text extraction over any bytes: the word-processor converter (DOCX and ODT archives,
// RTF) and the text handed to the chunker for Markdown and plain-text files. Whatever comes out is
// valid UTF-8 within the stated length; damaged documents are failures, never crashes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <fuzzer/FuzzedDataProvider.h>

#include "extract.hpp"
#include "fuzz_check.hpp"
#include "platform/process.hpp"
#include "platform/textconv.hpp"
#include "unicode.hpp"

namespace {

// A runner that never starts anything: the binary Word format goes to an outside program, which
// is not what this target exercises.
class NoRunner final : public process::Runner {
public:
    Result<process::Output> run(const process::Command&) override {
        return error::Error(std::make_error_code(std::errc::operation_not_permitted));
    }
    Result<std::unique_ptr<process::Child>> spawn(const process::Command&) override {
        return error::Error(std::make_error_code(std::errc::operation_not_permitted));
    }
};

const std::filesystem::path& scratch_file() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quillet-fuzz-textconv-" + std::to_string(::getpid()));
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange<int>(0, 2);
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    if (mode == 0) {
        const std::string text = textconv::rtf_text(bytes);
        FUZZ_CHECK(unicode::is_valid_utf8(text), "RTF text is valid UTF-8");
    } else if (mode == 1) {
        {
            std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        static NoRunner runner;
        auto text = textconv::convert(scratch_file(), runner);
        if (text) FUZZ_CHECK(unicode::is_valid_utf8(*text), "converted text is valid UTF-8");
    } else {
        static const extract::Extractor extractor("/nonexistent/textutil");
        for (const char* name : {"note.md", "note.txt"}) {
            auto text = extractor.text(name, bytes);
            FUZZ_CHECK(text.ok(), "Markdown and plain text never fail");
            FUZZ_CHECK(unicode::is_valid_utf8(*text), "extracted text is valid UTF-8");
            FUZZ_CHECK(unicode::char_count(*text) <= extract::kMaxTextChars, "extracted text within its length");
        }
    }
    return 0;
}
