/*
 * Answers the MCP methods a client sends: initialize agrees on a protocol version, ping answers
 * with an empty object, tools/list returns a fixed list of four read-only tool schemas, and
 * tools/call routes by name to the tool methods. A `Server` holds a runtime, a callable that
 * obtains an embedding server, and the store. `client()` obtains the embedding server on first use
 * and keeps it with an LLM client in `embed_` until something resets it. Tool failures and unknown
 * tool names come back inside a normal result marked `isError`; only an unknown method becomes a
 * JSON-RPC error.
 */
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "llm.hpp"
#include "mcp.hpp"
#include "runtime.hpp"
#include "words.hpp"

namespace mcp {

namespace {

using nlohmann::json;

// Used when `protocolVersion` is missing, is not a string, or names a version not in `kProtocols`.
constexpr std::string_view kDefaultProtocol = "2025-06-18";
constexpr std::string_view kProtocols[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// In the Mac's words, given to peers in this system's.
constexpr const char* kInstructions =
    "Quillet gives you the user's own documents, notes, messages (WhatsApp, iMessage), email and calendar, "
    "indexed privately on their Mac. Use search_personal_context whenever the user asks about their own life, "
    "people they talk to, plans, decisions, or things they wrote down. In message and email excerpts, \"Me\" is "
    "the user. Mention dates when they matter, and say when nothing relevant was found rather than guessing.";

// This process never asks for chat completions; the client still wants a chat address.
constexpr const char* kNoChatAddress = "http://127.0.0.1:0";

// The reply echoes the client's version only when it is an exact match in `kProtocols`. A client
// asking for an unlisted version gets `kDefaultProtocol` back and must decide for itself whether
// to go on.
json initialize_result(const json& params) {
    std::string version(kDefaultProtocol);
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        if (it != params.end() && it->is_string()) {
            const auto& asked = it->get_ref<const std::string&>();
            for (auto known : kProtocols) {
                // The loop never stops early; the entries are distinct, so at most one of them
                // matches.
                if (asked == known) version = asked;
            }
        }
    }
    json server_info = {{"name", "vantel"}, {"title", "Quillet"}, {"version", "1.0.0"}};
    return json{{"protocolVersion", version},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", std::move(server_info)},
                {"instructions", words::here(kInstructions)}};
}

// Either way the content is one text item: the tool's string, or the error's display text together
// with `isError: true`. The RPC reply is therefore still a result, not an error.
json tool_result(const Result<std::string>& outcome) {
    json content = json::array({json{{"type", "text"}, {"text", outcome ? *outcome : outcome.error().display()}}});
    json result{{"content", std::move(content)}};
    if (!outcome) result["isError"] = true;
    return result;
}

// A null description leaves the key out of the schema rather than writing an empty one.
json string_property(const char* description) {
    json p{{"type", "string"}};
    if (description != nullptr) p["description"] = description;
    return p;
}

// A minimum of 1 matches `limit_arg` in tools.cpp, which reads 0 as 1 and caps a value at the same
// maximum.
json limit_property(int maximum, const char* description) {
    json p{{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}};
    if (description != nullptr) p["description"] = description;
    return p;
}

// With no `required` value the schema has no `required` key at all, so every property is optional.
json tool(const char* name, const char* title, const char* description, json properties,
          std::optional<json> required) {
    json schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (required) schema["required"] = std::move(*required);
    return json{{"name", name},
                {"title", title},
                {"description", description},
                {"inputSchema", std::move(schema)},
                {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}};
}

}  // namespace

// The maxima given here (20, 200, 10) and the defaults named in the descriptions (8, 3) repeat
// `kSearchLimit`, `kListLimit` and `kRecentLimit` in tools.cpp. Change them together.
json tools() {
    json search_source = string_property("Only search this source");
    search_source["enum"] = json::array({"notes", "whatsapp", "imessage", "mail", "calendar"});
    return json::array({
        tool("search_personal_context", "Search my notes and chats",
             "Search the user's personal documents, notes, messages (WhatsApp, iMessage), email and calendar by "
             "meaning. Returns the most relevant excerpts with dates. Time-aware: questions with words like "
             "'latest', 'today' or 'still' favour recent messages. Use for any question about the user's life, "
             "contacts, plans or notes.",
             json{{"query", string_property("What to look for, in plain words, e.g. 'when is Tamsin flying back'")},
                  {"source", std::move(search_source)},
                  {"chat", string_property("Only search conversations with this person or group")},
                  {"limit", limit_property(20, "How many excerpts (default 8)")}},
             json::array({"query"})),
        tool("list_conversations", "List conversations",
             "List the user's indexed conversations (WhatsApp and iMessage chats, email correspondents, "
             "calendars), most recently active first.",
             json{{"filter", string_property("Only chats whose name contains this")},
                  {"limit", limit_property(200, nullptr)}},
             std::nullopt),
        tool("recent_messages", "Recent messages in a chat",
             "The most recent messages in one conversation with a person or group, oldest first. Use to catch up "
             "on a conversation or answer 'what's the latest with X'.",
             json{{"chat", string_property("Contact or group name")},
                  {"limit", limit_property(10, "How many conversation windows (default 3)")}},
             json::array({"chat"})),
        tool("read_note", "Read a whole note",
             "Read the full text of one of the user's notes, by the path shown in search results.",
             json{{"path", string_property(nullptr)}}, json::array({"path"})),
    });
}

// Each call of the returned callable runs `embedder::ensure` again. `client()` calls it only while
// `embed_` is empty.
ObtainEmbedServer ensure_in(std::filesystem::path data_dir) {
    return [data_dir = std::move(data_dir)]() -> Result<embedder::EmbedServer> {
        return embedder::ensure(data_dir, embedder::bundled_server(), embedder::bundled_model(std::nullopt));
    };
}

Server::Server(db::SharedStore store, ObtainEmbedServer obtain, std::unique_ptr<runtime::Runtime> rt)
    : runtime_(std::move(rt)), obtain_(std::move(obtain)), store_(std::move(store)) {}

Server::~Server() {
    // Members go last first, which is the order of release this type promises: the store, then
    // the embedding server, then the runtime.
}

// `std::system_error` is caught first so that its own error code survives. Any other exception is
// reported as `resource_unavailable_try_again` with its message.
Result<std::unique_ptr<Server>> Server::create(db::SharedStore store, ObtainEmbedServer obtain) {
    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = runtime::Runtime::single_threaded("vantel-mcp", 1);
    } catch (const std::system_error& e) {
        return error::IoFailure{e.code(), e.code().message()};
    } catch (const std::exception& e) {
        return error::IoFailure{std::make_error_code(std::errc::resource_unavailable_try_again), e.what()};
    }
    return std::unique_ptr<Server>(new Server(std::move(store), std::move(obtain), std::move(rt)));
}

// Nothing is cached when obtaining a server fails, so the next call tries again. After `search`
// resets `embed_` because a connection was refused, the next call obtains a server afresh.
Result<std::shared_ptr<const llm::LlmClient>> Server::client() {
    if (embed_) return embed_->client;
    auto server = obtain_();
    if (!server) return server.take_error();
    auto client = std::make_shared<const llm::LlmClient>(kNoChatAddress, server->address());
    embed_.emplace(EmbedPair{std::move(*server), client});
    return std::shared_ptr<const llm::LlmClient>(client);
}

// Method names compare exactly. An empty method, which `answer` passes when the request has no
// method string, falls through to method not found.
Outcome Server::handle(std::string_view method, const json& params) {
    if (method == "initialize") return initialize_result(params);
    if (method == "ping") return json::object();
    if (method == "tools/list") return json{{"tools", tools()}};
    if (method == "tools/call") {
        std::string name;
        json args;
        // When params is not an object, the name stays empty and `call_tool` reports an unknown
        // tool inside the result.
        if (params.is_object()) {
            auto it = params.find("name");
            if (it != params.end() && it->is_string()) name = it->get<std::string>();
            auto a = params.find("arguments");
            if (a != params.end()) args = *a;
        }
        // `outcome` is replaced on both paths below: by the tool's result, or by the caught
        // exception's message.
        Result<std::string> outcome = error::Error::other("");
        try {
            outcome = call_tool(name, args);
        } catch (const std::exception& e) {
            // A fault in one tool must not end the server; the client sees it as that tool's failure.
            outcome = error::Error::other(std::string("internal error: ") + e.what());
        }
        return tool_result(outcome);
    }
    // This is the only case that returns an RPC-level error.
    return RpcError{-32601, "method not found: " + std::string(method)};
}

Result<std::string> Server::call_tool(std::string_view name, const json& args) {
    if (name == "search_personal_context") return search(args);
    // `list_whatsapp_chats` is also accepted and runs the same tool, although `tools()` does not
    // advertise it.
    if (name == "list_conversations" || name == "list_whatsapp_chats") return list_conversations(args);
    if (name == "recent_messages") return recent_messages(args);
    if (name == "read_note") return read_note(args);
    // An unknown tool name is a tool failure, so the client receives it as a result with `isError`
    // set.
    return error::Error::other("unknown tool " + std::string(name));
}

}  // namespace mcp
