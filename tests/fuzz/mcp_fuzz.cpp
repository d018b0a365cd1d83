// The MCP server's line framing and request handling over any input: it never crashes, writes
// only whole lines of valid UTF-8, each a JSON-RPC 2.0 reply object, at most one per input line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "db.hpp"
#include "fuzz_check.hpp"
#include "mcp.hpp"
#include "platform/feature_hash.hpp"
#include "unicode.hpp"

namespace {

namespace fs = std::filesystem;

// Creates the scratch directory once per process and reuses it on later calls; the process id in
// the name keeps parallel fuzzing processes from sharing files.
const fs::path& dir() {
    static const fs::path d = [] {
        fs::path p = fs::temp_directory_path() / ("quillet-fuzz-mcp-" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return d;
}

// Embeds each chunk with the "search_document: " prefix and stores the row, chunks and vectors
// together; a failure aborts the run, since every later check depends on this store.
void put(db::Connection& conn, const std::string& path, const std::string& source, const std::string& title,
         std::int64_t mtime, const std::vector<db::Chunk>& chunks) {
    std::vector<std::vector<float>> vectors;
    for (const auto& c : chunks) vectors.push_back(feature_hash::embed("search_document: " + c.content));
    db::DocumentRow row{path, source, title, "hash-" + path, mtime, 100};
    FUZZ_CHECK(db::replace_document(conn, row, chunks, vectors).ok(), "seeding the store");
}

// A server over a small store: one note and the windows of two chats. Its embedding server can
// never be had, so a search fails as it does before the model is installed.
mcp::Server& server() {
    // Built once on the first input; the store file is removed first, so each process starts from
    // exactly these three documents.
    static std::unique_ptr<mcp::Server> s = [] {
        db::set_vec_extension_path(QUILLET_VEC0_PATH);
        fs::remove(dir() / "vantel.db");
        auto conn = db::open(dir() / "vantel.db");
        FUZZ_CHECK(conn.ok(), "opening the store");
        put(*conn, "/notes/Trip.md", "notes", "Trip", 1'790'000'000'000,
            {{"Flights", "Tamsin flies back on Friday from Lisbon.\n"}, {"", "Hotel booked near the river."}});
        put(*conn, "whatsapp/team/w1", "whatsapp", "WhatsApp with Team", 1'790'000'100,
            {{"Team", "Sam: message number 1"}});
        put(*conn, "imessage/design/w1", "imessage", "Messages with Design team", 1'790'000'010,
            {{"Design team", "Me: the mockups are ready"}});
        // The embedding-server factory always fails, so any request that needs embeddings takes
        // its failure path instead of reaching a model.
        auto created = mcp::Server::create(std::make_shared<db::SharedConnection>(std::move(*conn)),
                                           []() -> Result<embedder::EmbedServer> {
                                               return error::Error::other("bundled llama-server not found");
                                           });
        FUZZ_CHECK(created.ok(), "starting the server");
        return std::move(*created);
    }();
    return *s;
}

}  // namespace

// The input goes to a file and the reply comes back through another, so serve works on plain file
// descriptors as it would on real standard input and output.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const fs::path in_path = dir() / "in", out_path = dir() / "out";
    {
        // The temporary stream is flushed and closed at the end of this statement, before the file
        // is reopened for reading.
        std::ofstream(in_path, std::ios::binary | std::ios::trunc).write(input.data(), static_cast<std::streamsize>(size));
    }
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)mcp::serve(server(), in, out);
    ::close(in);
    ::close(out);
    // Collects everything the server wrote, once both descriptors are closed.
    std::ifstream read(out_path, std::ios::binary);
    const std::string written(std::istreambuf_iterator<char>(read), {});

    FUZZ_CHECK(written.empty() || written.back() == '\n', "replies are whole lines");
    FUZZ_CHECK(unicode::is_valid_utf8(written), "replies are valid UTF-8");
    std::size_t replies = 0, start = 0;
    // Each newline ends one reply; the whole-lines check above means no trailing fragment is left
    // uncounted.
    for (std::size_t lf; (lf = written.find('\n', start)) != std::string::npos; start = lf + 1) {
        ++replies;
        nlohmann::json reply;
        try {
            reply = nlohmann::json::parse(written.substr(start, lf - start));
        } catch (const nlohmann::json::exception&) {
            // A parse exception becomes a broken promise, so malformed output is recorded with its
            // input.
            FUZZ_CHECK(false, "every reply is JSON");
        }
        FUZZ_CHECK(reply.is_object() && reply.value("jsonrpc", "") == "2.0", "every reply is a JSON-RPC 2.0 object");
        // The inequality demands exactly one of the two members, never both or neither.
        FUZZ_CHECK(reply.contains("result") != reply.contains("error"), "a reply holds a result or an error");
    }
    // One more reply than newlines is allowed for a last line without one: "a\nb" has one newline
    // but two lines.
    std::size_t lines = 0;
    for (char c : input) lines += c == '\n';
    FUZZ_CHECK(replies <= lines + 1, "at most one reply per line");
    return 0;
}
