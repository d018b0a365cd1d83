// textutil: converts one word-processor document (DOCX, ODT, RTF or a binary Word file) to plain
// UTF-8 text on standard output, with the command line of the macOS tool of that name:
//
//   textutil -convert txt -stdout [-encoding UTF-8] FILE
//
// Exit status 0 on success; 1, with one line on standard error, when the file cannot be read;
// 2 on a command line it does not understand. The messages carry no program-name prefix: the
// extractor puts "textutil: " in front of them itself.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/textconv.hpp"

namespace {

constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;

constexpr std::string_view kUsage = "usage: textutil -convert txt -stdout [-encoding UTF-8] FILE";

int fail(std::string_view message, int code) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return code;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int run(const std::vector<std::string_view>& args) {
    std::optional<std::string_view> format;
    std::optional<std::string_view> file;
    bool to_stdout = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const bool has_value = i + 1 < args.size();
        if (arg == "-convert") {
            if (!has_value) return fail(kUsage, kUsageExit);
            format = args[++i];
        } else if (arg == "-encoding") {
            if (!has_value) return fail(kUsage, kUsageExit);
            const std::string_view encoding = args[++i];
            if (!equals_ignoring_ascii_case(encoding, "UTF-8") && !equals_ignoring_ascii_case(encoding, "UTF8")) {
                return fail("unsupported encoding " + std::string(encoding) + ": only UTF-8 is written", kUsageExit);
            }
        } else if (arg == "-stdout") {
            to_stdout = true;
        } else if (arg.starts_with("-") && arg.size() > 1) {
            return fail("unknown option " + std::string(arg) + "\n" + std::string(kUsage), kUsageExit);
        } else if (file) {
            return fail("only one file can be converted at a time\n" + std::string(kUsage), kUsageExit);
        } else {
            file = arg;
        }
    }
    if (!format || !file) return fail(kUsage, kUsageExit);
    if (*format != "txt") return fail("unsupported format " + std::string(*format) + ": only txt is written", kUsageExit);
    if (!to_stdout) return fail("only -stdout output is supported\n" + std::string(kUsage), kUsageExit);

    Result<std::string> text = textconv::convert(std::string(*file), process::system_runner());
    if (!text) return fail(text.error().display(), kFailureExit);
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
        return fail("cannot write to standard output", kFailureExit);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string_view>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        return fail(std::string("conversion failed: ") + e.what(), kFailureExit);
    }
}
