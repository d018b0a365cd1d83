// The MCP server: the "--mcp" process that serves the user's indexed context to other assistants
// as four read-only tools, JSON-RPC 2.0 over standard input and output, one compact message per
// line. Standard output carries nothing but replies; fatal failures go to standard error.
//
// One thread reads a request, handles it and writes its reply before reading the next. A
// search's retrieval runs on the server's own single-threaded runtime while that thread waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "embedder.hpp"
#include "error.hpp"

namespace llm {
class LlmClient;
}  // namespace llm
namespace runtime {
class Runtime;
}  // namespace runtime

namespace mcp {

// A JSON-RPC error: the code and the message of an error reply.
struct RpcError {
    std::int64_t code = 0;
    std::string message;
    bool operator==(const RpcError&) const = default;
};

// What one method answers: a result value or a JSON-RPC error.
using Outcome = std::variant<nlohmann::json, RpcError>;

// One conversation chosen by a chat argument: its path prefix, its name and its source.
struct ChatRef {
    std::string prefix;
    std::string name;
    std::string source;
    bool operator==(const ChatRef&) const = default;
};

// The number, handle or e-mail address a conversation's prefix leads to, or nothing. May read
// other applications' databases: called off the store's lock.
using AddressOf = std::function<std::optional<std::string>(std::string_view prefix)>;

// Obtains an embedding server when the first search needs one. Called on the serving thread.
using ObtainEmbedServer = std::function<Result<embedder::EmbedServer>()>;

// The embedding server as a process of its own would find it: `embedder::ensure` with `data_dir`
// and the shipped server program and model, if present.
ObtainEmbedServer ensure_in(std::filesystem::path data_dir);

// The server state: the store connection, the embedding server with its model client once a
// search has obtained one, and the runtime that runs retrievals. Destroying it releases the
// store first, then the embedding server (one this process started is stopped and its record
// deleted), then the runtime. Not thread-safe: one serving thread calls everything.
class Server {
public:
    // Fails (`Io`) when the runtime's threads cannot be started.
    static Result<std::unique_ptr<Server>> create(db::SharedStore store, ObtainEmbedServer obtain);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Answers one request: "initialize", "ping", "tools/list", "tools/call"; any other method is
    // the error -32601. A tool's failure is a result marked "isError", never a JSON-RPC error.
    // Never throws.
    Outcome handle(std::string_view method, const nlohmann::json& params);

    // The conversation named `name` (trimmed, compared lower-cased), in the order of most recent
    // activity: an exact name first; else the conversation whose key is `name`, or the one a
    // repeated name's conversation list shows `name` beside (its number, handle or address);
    // else the first name containing it. Fails with a sentence pointing to list_conversations
    // when none matches, or with the store's failure. May read other applications' databases.
    Result<ChatRef> find_chat(std::string_view name);
    // Every conversation that `name` chooses, most recently active first: by a name, all that bear
    // the name `find_chat` chooses (one contact reached at two numbers has two); by a key, that
    // one; by an address, those of one name that it leads to. Fails as `find_chat`.
    Result<std::vector<ChatRef>> find_chats(std::string_view name);

    // The list text of `conversations` (most recently active first): the first `limit` whose
    // lower-cased name contains the lower-cased `filter`, one line each. A conversation whose
    // name another one also bears is told apart by what `address_of` finds for it, else (also
    // when another of that name has the same address) by its prefix.
    static std::string list_chats(const std::vector<db::Conversation>& conversations, std::string_view filter,
                                  std::size_t limit, const AddressOf& address_of = {});

    // The model client of the held embedding server, obtaining one first when none is held. A
    // failure to obtain leaves nothing held, so the next call tries again.
    Result<std::shared_ptr<const llm::LlmClient>> client();

    // Whether an embedding server is held now.
    bool holds_embed_server() const { return embed_.has_value(); }

private:
    Server(db::SharedStore store, ObtainEmbedServer obtain, std::unique_ptr<runtime::Runtime> rt);

    Result<std::string> call_tool(std::string_view name, const nlohmann::json& args);
    Result<std::string> search(const nlohmann::json& args);
    Result<std::string> list_conversations(const nlohmann::json& args);
    Result<std::string> recent_messages(const nlohmann::json& args);
    Result<std::string> read_note(const nlohmann::json& args);

    struct EmbedPair {
        embedder::EmbedServer server;
        std::shared_ptr<const llm::LlmClient> client;
    };

    // Declared in the reverse of the order of release: members are destroyed last first.
    std::unique_ptr<runtime::Runtime> runtime_;
    ObtainEmbedServer obtain_;
    std::optional<EmbedPair> embed_;
    db::SharedStore store_;
};

// The tool list of "tools/list", built anew on each call.
nlohmann::json tools();

// The excerpt text of retrieved passages: numbered blocks of header and trimmed content,
// separated by a line of three dashes.
std::string format_hits(const std::vector<db::SearchHit>& hits);

// "%Y-%m-%d %H:%M" of `unix_s` in the local time zone; empty for a time off the calendar.
std::string date(std::int64_t unix_s);

// Reads requests from `in_fd` and writes replies to `out_fd` until the input ends. Fails (`Io`)
// when reading fails (a line that is not valid UTF-8 included) or a reply cannot be written; the
// failure ends the loop.
Status serve(Server& server, int in_fd, int out_fd);

// The "--mcp" process: opens the store in the data folder and serves standard input and output.
// Returns when the input ends; on a fatal failure prints "vantel mcp: {}" to standard error and
// exits with status 1 without returning.
void run();

}  // namespace mcp
