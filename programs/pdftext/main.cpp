// pdftext: the text of a PDF, read on standard input, on standard output: the pages the indexer
// reads, each that is not blank under a "## Page {n}" heading, with the extractor's line breaks
// undone (see `extract::read_pdf`). It takes no arguments:
//
//   pdftext < FILE.pdf
//
// Exit status 0 on success; 1, with one line on standard error, when the document cannot be
// read; 2 on a command line it does not understand. The messages carry no prefix: the extractor
// puts "PDF: " in front of them itself. The indexer runs it with a time limit and a bound on its
// output, since a page's drawing can keep poppler busy for minutes.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "extract.hpp"
#include "logging.hpp"

namespace {

constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;

int fail(std::string_view message, int code) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return code;
}

// Standard input up to one byte past the largest file the indexer accepts.
bool read_input(std::string& bytes) {
    constexpr std::size_t kMaxRead = extract::kMaxFileBytes + 1;
    char buf[1 << 16];
    while (bytes.size() < kMaxRead) {
        const ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, kMaxRead - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

int run(int argc) {
    if (argc > 1) return fail("usage: pdftext < FILE.pdf", kUsageExit);
    std::string bytes;
    if (!read_input(bytes)) return fail("cannot read standard input", kFailureExit);
    if (bytes.size() > extract::kMaxFileBytes) return fail("the document is too large", kFailureExit);
    Result<std::string> text = extract::read_pdf(bytes);
    if (!text) return fail(text.error().display(), kFailureExit);
    if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() || std::fflush(stdout) != 0) {
        return fail("cannot write to standard output", kFailureExit);
    }
    return 0;
}

}  // namespace

int main(int argc, char**) {
    try {
        // Poppler's complaints about a damaged file are the log's business, not standard error's,
        // which carries the one reason.
        logging::silence();
        return run(argc);
    } catch (const std::exception& e) {
        return fail(std::string("reading failed: ") + e.what(), kFailureExit);
    }
}
