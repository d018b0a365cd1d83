// The indexer over hostile documents: for each case of a generated folder, a fresh process
// indexes a notes folder holding only that case's files (the real indexer, the built converter
// and PDF reader and the stand-in embedding server) and the bench prints its peak memory, the
// children's peak memory (converter or PDF reader), the time to the stored text or to the error
// that names the file, and the time of a rescan of the unchanged folder after it.
//
//   hostile_bench [--dir FOLDER] [--standin PROGRAM] [--textutil PROGRAM] [--pdftext PROGRAM]
//
// PROGRAM defaults to the llama-standin, the textutil and the pdftext of this build. The
// documents, the stores and a temporary HOME go to FOLDER (default: a new folder under the
// temporary folder, removed afterwards). The aim is no case above 200 MB, none above 10 s (the
// PDFs that keep poppler busy: the converter's time limit and a little), and every rescan quick.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench_store.hpp"
#include "db.hpp"
#include "embedder.hpp"
#include "extract.hpp"
#include "indexer.hpp"
#include "llm.hpp"
#include "support/pdf.hpp"

namespace {

using bench::die;
using bench::need;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Milliseconds on the steady clock since `start`.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write(const fs::path& file, const std::string& data) {
    // Truncates any earlier file. The program dies if the stream fails, for example when the file
    // cannot be opened.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) die("cannot write " + file.string());
}

std::string read(const fs::path& file) {
    // Reads the whole file. A missing file gives an empty string, which the result parsing in main
    // reads as a failed child.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A zip archive of `entries`, deflated.
void write_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each entry is added from the caller's buffer without a copy (freep 0). libzip reads these
    // buffers when the archive is written at zip_close, so `entries` must stay alive until then.
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (z == nullptr) die("zip_open " + file.string());
    for (const auto& [name, data] : entries) {
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) die("zip add " + name);
        // Looks the entry up again by name to set deflate at level 9 on it.
        zip_set_file_compression(z, static_cast<zip_uint64_t>(zip_name_locate(z, name.c_str(), 0)), ZIP_CM_DEFLATE, 9);
    }
    if (zip_close(z) != 0) die("zip_close " + file.string());
}

// Overwrites the uncompressed size that the central directory and the local header declare for
// `entry`.
void declare_size(const fs::path& file, const std::string& entry, std::uint32_t size) {
    // Works on the raw bytes. For each central directory header and each local file header it
    // reads the 16-bit little-endian name length (offset 28 or 26). It compares the name (at 46 or
    // 30) with `entry`, and where they match it overwrites the 4-byte little-endian uncompressed
    // size (at 24 or 22). The compressed data and CRC stay as written, so the archive states a
    // size its content does not have.
    std::string data = read(file);
    // Little-endian bytes of `size`: 1,000 (0x3E8) becomes E8 03 00 00.
    const char bytes[4] = {char(size & 0xFF), char(size >> 8 & 0xFF), char(size >> 16 & 0xFF), char(size >> 24)};
    for (const auto& [sig, size_at, name_len_at, name_at] :
         {std::tuple{std::string("PK\x01\x02", 4), 24, 28, 46}, std::tuple{std::string("PK\x03\x04", 4), 22, 26, 30}}) {
        // Searching again from at+1 visits every occurrence of the signature in the file.
        for (std::size_t at = data.find(sig); at != std::string::npos; at = data.find(sig, at + 1)) {
            const std::size_t name_len = static_cast<unsigned char>(data[at + name_len_at]) |
                                         static_cast<unsigned char>(data[at + name_len_at + 1]) << 8;
            if (data.compare(at + name_at, name_len, entry) == 0) data.replace(at + size_at, 4, bytes, 4);
        }
    }
    write(file, data);
}

std::string odt_content(const std::string& body) {
    // A minimal ODT content part that wraps `body` in office:text.
    return R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content )"
           R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" )"
           R"(xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:text>)" +
           body + "</office:text></office:body></office:document-content>";
}

std::string docx_document(const std::string& body) {
    // A minimal DOCX main part that wraps `body` in w:body.
    return R"(<?xml version="1.0" encoding="UTF-8"?><w:document )"
           R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
           body + "</w:body></w:document>";
}

// A PDF of `pages` pages, blank but for every `text_every`th (0: all blank).
std::string pdf(std::size_t pages, std::size_t text_every) {
    // The references count on objects numbered from 1 in push order. 1 is the catalog, 2 the page
    // tree, 3 the font, and page i is 4+2i with its content 5+2i. With 2 pages, Kids holds "4 0 R
    // 6 0 R" and the contents are 5 and 7.
    std::vector<std::string> objects;
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                          ">> /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R >>");
        // text_every 0 leaves every stream empty; 1 puts "Text on page N" on every page.
        const std::string content = text_every != 0 && i % text_every == 0
                                        ? "BT /F1 12 Tf 72 720 Td (Text on page " + std::to_string(i + 1) + ") Tj ET"
                                        : "";
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    return testing_support::pdf_of_objects(objects);
}

// A PDF of `pages` pages that all draw one content stream of paths, `inflated` bytes once
// inflated and deflated in the file: the first `varied` bytes of lines that do not repeat, the
// rest repeating them, so that the file stays small and poppler works through the whole stream
// for every page. Maps, plans and drawings look like this.
std::string drawing_pdf(std::size_t pages, std::size_t inflated, std::size_t varied) {
    std::string paths;
    std::uint32_t seed = 12345;
    // A linear congruential step seeded with a constant, so every run draws the same coordinates
    // between 0 and 599.
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % 600;
    };
    while (paths.size() < varied) {
        // Each line is a move, a line-to and a stroke, the PDF path operators m, l and S.
        paths += std::to_string(next()) + " " + std::to_string(next()) + " m " + std::to_string(next()) + " " +
                 std::to_string(next()) + " l S\n";
    }
    // Only the first 16 KiB (or all of `paths` if shorter) is repeated to reach `inflated` bytes.
    // This repetition is why the deflated stream stays small.
    const std::string block = paths.substr(0, std::min<std::size_t>(paths.size(), 16u << 10));
    while (paths.size() < inflated) paths += block;
    // compressBound gives a buffer large enough for any result. The string is then cut to the size
    // compress2 reports.
    uLongf packed_size = compressBound(paths.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(paths.data()),
                  paths.size(), 9) != Z_OK) {
        die("compress2");
    }
    packed.resize(packed_size);

    // Object 3 is the single compressed stream. Pages are objects 4+i, and every one of them
    // points its Contents at 3 0 R.
    std::vector<std::string> objects;
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += std::to_string(4 + i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed +
                      "\nendstream");
    for (std::size_t i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R >>");
    }
    return testing_support::pdf_of_objects(objects);
}

// One row of the table. `name` also names the case's notes folder, store and result file.
struct Case {
    std::string name;  // the file's name, which gives its kind, or the name of a case of several
    std::string what;
    // Paths relative to the documents folder, for a case of several files.
    std::vector<std::string> files = {};  // when not only `name`
    // The time limit in seconds this case's first indexing must stay within.
    double aim_s = 10;
};

// A name as the table shows it: bytes that are not printable ASCII as "\xHH".
std::string printable(const std::string& name) {
    std::string out;
    for (const unsigned char c : name) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Writes every document into `folder` and returns the cases in table order. Only the two drawing
// PDFs get a time limit other than the default 10 s.
std::vector<Case> make_documents(const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<Case> cases;
    auto add = [&](const std::string& name, const std::string& what) { cases.push_back({name, what}); };
    // The converter's time limit, and a little for the rest.
    const double converter_aim_s = double(extract::kConverterTimeLimit.count()) + 5;

    write(folder / "control.md", "# A note\n\nAn ordinary note of a few words.\n");
    add("control.md", "an ordinary note (the baseline)");

    write_zip(folder / "repeat.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                      {"content.xml", odt_content(R"(<text:p>a<text:s text:c="1000000000"/>b</text:p>)")}});
    add("repeat.odt", "ODT, one space repeated 10^9 times (419-byte class)");

    std::string spaces;
    for (int i = 0; i < 20'000; ++i) spaces += R"(<text:p>x<text:s text:c="1000000000"/>y</text:p>)";
    write_zip(folder / "repeat-many.odt", {{"mimetype", "application/vnd.oasis.opendocument.text"},
                                           {"content.xml", odt_content(spaces)}});
    add("repeat-many.odt", "ODT, 20,000 such repeats");

    write_zip(folder / "declared.docx",
              {{"word/document.xml", docx_document("<w:p><w:r><w:t>small</w:t></w:r></w:p>")}});
    // The real entry is a few bytes, but both headers now declare 0xFFFFFFF0.
    declare_size(folder / "declared.docx", "word/document.xml", 0xFFFF'FFF0u);
    add("declared.docx", "DOCX whose entry declares 4 GB");

    {
        // The 400 MiB string is built once and used for both archives. The block frees it before
        // the next case.
        std::string huge = docx_document("<w:p><w:r><w:t>" + std::string(400u << 20, 'a') + "</w:t></w:r></w:p>");
        write_zip(folder / "bomb.docx", {{"word/document.xml", huge}});
        write_zip(folder / "bomb-lying.docx", {{"word/document.xml", huge}});
    }
    // The same archive, but its headers now declare 1,000 bytes for the 400 MiB entry.
    declare_size(folder / "bomb-lying.docx", "word/document.xml", 1000);
    add("bomb.docx", "zip bomb DOCX, 400 MB of XML declared");
    add("bomb-lying.docx", "zip bomb DOCX, 400 MB of XML declared as 1,000 bytes");

    {
        std::string paragraphs;
        while (paragraphs.size() < (60u << 20)) paragraphs += "<w:p><w:r><w:t>Some words of a long report.</w:t></w:r></w:p>";
        write_zip(folder / "long.docx", {{"word/document.xml", docx_document(paragraphs)}});
    }
    add("long.docx", "DOCX with 60 MB of paragraphs (text past the kept length)");

    // 39 MiB of opening braces, the word, then as many closing braces.
    write(folder / "deep.rtf", "{\\rtf1 " + std::string(39u << 20, '{') + "deep" + std::string(39u << 20, '}') + "}");
    add("deep.rtf", "RTF, groups nested 39 million deep");

    write(folder / "long.rtf", "{\\rtf1 " + std::string(79u << 20, 'r') + "}");
    add("long.rtf", "RTF, 79 MB of text");

    // 100,000 blank pages, then 5,000 pages with one line each.
    write(folder / "empty-pages.pdf", pdf(100'000, 0));
    add("empty-pages.pdf", "PDF, 100,000 empty pages");

    write(folder / "pages.pdf", pdf(5'000, 1));
    add("pages.pdf", "PDF, 5,000 pages of a line each");

    write(folder / "drawing.pdf", drawing_pdf(400, 10u << 20, 95u << 10));
    cases.push_back({"drawing.pdf", "PDF, 400 pages drawing one 10 MB stream of paths", {}, converter_aim_s});
    write(folder / "drawing-large.pdf", drawing_pdf(400, 50u << 20, 700u << 10));
    cases.push_back({"drawing-large.pdf", "PDF, 400 pages drawing one 50 MB stream of paths", {}, converter_aim_s});

    fs::create_directories(folder / "not-utf8");
    // 0xFF and 0xFE are not valid in UTF-8. The two files differ only in that byte and go into one
    // case through `files`.
    write(folder / "not-utf8" / "a\xff.md", "# Zebras\n\nzebras\n");
    write(folder / "not-utf8" / "a\xfe.md", "# Giraffes\n\ngiraffes\n");
    cases.push_back({"not-utf8", "two notes whose names differ in bytes that are not UTF-8",
                     {"not-utf8/a\xff.md", "not-utf8/a\xfe.md"}});

    {
        // Written line by line so 200 MiB is never held in memory. The loop stops at the first
        // count at or past 200 MiB, so the file ends slightly past it.
        std::ofstream big(folder / "big.txt", std::ios::binary);
        const std::string line = "A line of plain text in a very large file, repeated.\n";
        for (std::size_t n = 0; n < (200u << 20); n += line.size()) big << line;
    }
    add("big.txt", "plain text, 200 MB");

    {
        std::string line;
        while (line.size() < (1u << 20)) line += "word ";
        write(folder / "one-line.md", line + "\n");
    }
    add("one-line.md", "Markdown, 1 MB on a single line");

    {
        std::string text;
        while (text.size() < (80u << 20)) text += "A line of plain text that goes on.\n";
        // Cut to exactly 80 MiB, which ends the last line partway.
        text.resize(80u << 20);
        write(folder / "largest.txt", text);
    }
    add("largest.txt", "plain text, 80 MiB (the largest accepted)");
    return cases;
}

// Child mode: indexes `notes` into a fresh store, then scans it again unchanged, and writes
// "{ms}\t{children's KB}\t{rescan ms}\t{result}".
int index_one(const fs::path& notes, const fs::path& store, const std::string& address, const fs::path& textutil,
              const fs::path& pdftext, const fs::path& result_file) {
    // The same address is passed for both arguments.
    auto llm = std::make_shared<llm::LlmClient>(address, address);
    indexer::IndexerConfig config;
    config.textutil = textutil;
    config.pdf_reader = pdftext;
    // Progress callbacks are ignored; the status is read directly after the first job.
    auto handle = need(indexer::spawn(store, llm, [](const indexer::IndexStatus&) {}, std::move(config)), "indexer");
    // Sends the job, then a Barrier carrying a promise, and waits on its future. The time until
    // the future is ready is taken as the job's time.
    const auto run = [&](indexer::Job job) {
        const auto start = Clock::now();
        if (auto sent = handle.send(std::move(job)); !sent) die("send: " + sent.error().display());
        std::promise<void> done;
        auto finished = done.get_future();
        if (auto sent = handle.send(indexer::Job::Barrier{std::move(done)}); !sent) {
            die("send: " + sent.error().display());
        }
        finished.get();
        return ms_since(start);
    };
    const double ms = run(indexer::Job::SetNotesDir{notes});
    // Read after the first indexing and before the rescan, so the result shows what the first pass
    // stored or failed on.
    const auto status = handle.status();
    const double again_ms = run(indexer::Job::Rescan{});
    // Peak resident size of the waited-for child processes, in KiB on Linux; here those are the
    // converter or PDF reader runs.
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::string result = status.last_error ? "error: " + *status.last_error
                                           : "stored: " + std::to_string(status.docs) + " document(s), " +
                                                 std::to_string(status.chunks) + " chunks";
    // The error names the path; the file name is enough here.
    if (const auto at = result.find(notes.string() + "/"); at != std::string::npos) {
        result.erase(at, notes.string().size() + 1);
    }
    write(result_file, std::to_string(ms) + "\t" + std::to_string(children.ru_maxrss) + "\t" +
                           std::to_string(again_ms) + "\t" + printable(result));
    std::fflush(stdout);
    // Ends the process at once, skipping destructors and atexit handlers. The result file was
    // already written and closed by `write`.
    std::_Exit(0);
}

// Finds this program's folder through /proc/self/exe, or falls back to the working folder if that
// link cannot be read.
fs::path own_folder() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode takes exactly seven arguments after the program name. The vec extension path is
    // set before the indexer opens any store.
    if (argc == 8 && std::string(argv[1]) == "--one") {
        db::set_vec_extension_path(own_folder() / "vec0.so");
        return index_one(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
    }
    std::optional<fs::path> dir_arg;
    // The defaults come from build-time macros; the options override them.
    fs::path standin = QUILLET_STANDIN;
    fs::path textutil = QUILLET_TEXTUTIL;
    fs::path pdftext = QUILLET_PDFTEXT;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir_arg = argv[++i];
        else if (a == "--standin" && i + 1 < argc) standin = argv[++i];
        else if (a == "--textutil" && i + 1 < argc) textutil = argv[++i];
        else if (a == "--pdftext" && i + 1 < argc) pdftext = argv[++i];
        else die("usage: hostile_bench [--dir FOLDER] [--standin PROGRAM] [--textutil PROGRAM] [--pdftext PROGRAM]");
    }
    fs::path dir;
    if (dir_arg) {
        dir = *dir_arg;
        fs::create_directories(dir);
    } else {
        std::string pattern = (fs::temp_directory_path() / "hostile_bench.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
        dir = pattern;
    }
    // Resolved to an absolute path, so the paths handed to each child are found whatever its
    // working folder.
    dir = fs::canonical(dir);
    const fs::path home = dir / "home", data = dir / "data", documents = dir / "documents";
    fs::create_directories(home);
    fs::create_directories(data);
    // Set before any process is started, so the embedding server and every index process inherit
    // this HOME inside the bench folder.
    setenv("HOME", home.c_str(), 1);

    std::printf("generating the documents...\n");
    std::fflush(stdout);
    const std::vector<Case> cases = make_documents(documents);

    // An empty file is passed as the model. The server is started once and shared by every case.
    write(data / "standin.gguf", "");
    auto server = need(embedder::start(standin, data / "standin.gguf", embedder::kEmbeddingArgs, data / "embed.json",
                                       "llama-standin", 30s),
                       "embedding server");

    std::printf("\n%-18s %10s %10s %11s %10s %9s  %s\n", "file", "size MB", "peak MB", "child MB", "time s",
                "again s", "result");
    bool within_aim = true;
    for (const Case& c : cases) {
        const fs::path notes = dir / "notes" / c.name;
        fs::create_directories(notes);
        std::uintmax_t bytes = 0;
        // Hard links put the documents into the case's notes folder without copying hundreds of
        // MB; both lie under `dir`.
        for (const auto& file : c.files.empty() ? std::vector<std::string>{c.name} : c.files) {
            fs::create_hard_link(documents / file, notes / fs::path(file).filename());
            bytes += fs::file_size(documents / file);
        }
        const fs::path store = data / (c.name + ".db");
        const fs::path result_file = data / (c.name + ".result");
        const std::string self = (own_folder() / "hostile_bench").string();
        // Re-executing this program in --one mode gives each case a fresh process, so its peak
        // memory covers only that case. 127 marks an exec that failed.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(self.c_str(), self.c_str(), "--one", notes.c_str(), store.c_str(), server.address().c_str(),
                    textutil.c_str(), pdftext.c_str(), result_file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // Parses "ms, child KiB, rescan ms, text". For example "1234.5\t20480\t12.0\tstored: ..."
        // gives 1.23 s, 20 MB and 0.01 s. An empty or tab-less file leaves ms at −1 and the
        // failure text.
        const std::string result = read(result_file);
        double ms = -1, again_ms = -1;
        long converter_kb = 0;
        std::string text = "the indexing process failed (status " + std::to_string(status) + ")";
        if (const auto tab1 = result.find('\t'); tab1 != std::string::npos) {
            const auto tab2 = result.find('\t', tab1 + 1);
            const auto tab3 = result.find('\t', tab2 + 1);
            ms = std::stod(result.substr(0, tab1));
            converter_kb = std::stol(result.substr(tab1 + 1, tab2 - tab1 - 1));
            again_ms = std::stod(result.substr(tab2 + 1, tab3 - tab2 - 1));
            text = result.substr(tab3 + 1);
        }
        const double size_mb = double(bytes) / (1 << 20);
        const double peak_mb = double(usage.ru_maxrss) / 1024;
        const double converter_mb = double(converter_kb) / 1024;
        // A case fails the aim if the process or its children peak above 200 MB, if there is no
        // time or the time is past its limit, or if the rescan takes over 1 s. Any failure turns
        // the exit code to 1.
        if (peak_mb > 200 || converter_mb > 200 || ms < 0 || ms > c.aim_s * 1000 || again_ms > 1000) within_aim = false;
        // Long results are cut to 87 characters plus "..." to keep the table aligned.
        if (text.size() > 90) text = text.substr(0, 87) + "...";
        std::printf("%-18s %10.2f %10.1f %11.1f %10.2f %9.2f  %s\n", c.name.c_str(), size_mb, peak_mb, converter_mb,
                    ms / 1000, again_ms / 1000, text.c_str());
        std::fflush(stdout);
    }
    std::printf("\n%s\n", within_aim ? "every case within 200 MB and its time, every rescan within 1 s"
                                     : "SOME CASE ABOVE 200 MB OR ITS TIME");
    // Only a folder this run created is removed; a --dir folder keeps its documents, stores and
    // results.
    if (!dir_arg) fs::remove_all(dir);
    return within_aim ? 0 : 1;
}
