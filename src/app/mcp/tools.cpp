// The four read-only tools over the store, and the texts they return.
#include <algorithm>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "actions.hpp"
#include "jsonutil.hpp"
#include "llm.hpp"
#include "mcp.hpp"
#include "rag.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace mcp {

namespace {

using nlohmann::json;

struct LimitRule {
    std::size_t fallback;
    std::size_t maximum;
};
constexpr LimitRule kSearchLimit{8, 20};
constexpr LimitRule kListLimit{30, 200};
constexpr LimitRule kRecentLimit{3, 10};

// A text argument: only a JSON text counts; anything else (or no arguments object) is empty.
std::string text_arg(const json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// "limit": a whole non-negative number written without fraction or exponent, 0 read as 1 and
// capped at the tool's maximum; anything else is the tool's default.
std::size_t limit_arg(const json& args, LimitRule rule) {
    if (!args.is_object()) return rule.fallback;
    auto it = args.find("limit");
    if (it == args.end()) return rule.fallback;
    auto n = jsonutil::whole_number(*it);
    if (!n) return rule.fallback;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, rule.maximum));
}

// A refused connection means the held server has gone away (it was stopped or crashed), unlike
// a time-out or an error status from a server that is still there.
bool refused(const error::Error& e) { return e.http() != nullptr && e.http()->connection_refused; }

Result<std::vector<db::Conversation>> read_conversations(db::SharedConnection& store) {
    std::lock_guard lock(store.mu);
    return db::conversations(store.conn);
}

// What tells apart conversations that bear one name, given their prefixes: the number, handle or
// address `address_of` finds for each, or its key where none is found or another of them has
// the same one (an SMS and an iMessage chat with one number), so that each names exactly one.
std::vector<std::string> labels_of(const std::vector<std::string>& prefixes, const AddressOf& address_of) {
    std::vector<std::optional<std::string>> addresses;
    addresses.reserve(prefixes.size());
    std::unordered_map<std::string, int> seen;
    for (const auto& prefix : prefixes) {
        addresses.push_back(address_of ? address_of(prefix) : std::nullopt);
        if (addresses.back()) ++seen[unicode::lower(*addresses.back())];
    }
    std::vector<std::string> labels;
    labels.reserve(prefixes.size());
    for (std::size_t k = 0; k < prefixes.size(); ++k) {
        const auto& address = addresses[k];
        labels.push_back(address && seen[unicode::lower(*address)] == 1 ? *address : prefixes[k]);
    }
    return labels;
}

}  // namespace

std::string date(std::int64_t unix_s) { return timefmt::format(unix_s, "%Y-%m-%d %H:%M"); }

std::string format_hits(const std::vector<db::SearchHit>& hits) {
    std::string out;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto& h = hits[i];
        if (i > 0) out += "\n\n---\n\n";
        out += "[" + std::to_string(i + 1) + "] ";
        if (h.source == "notes") {
            out += "Note: " + h.heading + " (path: " + h.path + ")";
        } else {
            out += h.heading;
        }
        out += "\n";
        out += unicode::trim(h.content);
    }
    return out;
}

Result<ChatRef> Server::find_chat(std::string_view name) {
    auto all = find_chats(name);
    if (!all) return all.take_error();
    return std::move(all->front());
}

Result<std::vector<ChatRef>> Server::find_chats(std::string_view name) {
    const std::string needle = unicode::lower(unicode::trim(name));
    auto all = read_conversations(*store_);
    if (!all) return all.take_error();
    std::vector<std::string> lowered;
    lowered.reserve(all->size());
    for (const auto& c : *all) lowered.push_back(unicode::lower(c.name));
    const auto ref = [&](std::size_t i) { return ChatRef{(*all)[i].prefix, (*all)[i].name, (*all)[i].source}; };

    auto chosen = std::find(lowered.begin(), lowered.end(), needle);
    if (chosen == lowered.end() && !needle.empty()) {
        // A key names its conversation alone. The address the list shows beside a repeated name
        // picks out the conversations of that name that it leads to: one, unless they share it.
        for (std::size_t i = 0; i < all->size(); ++i) {
            if (unicode::lower((*all)[i].prefix) == needle) return std::vector<ChatRef>{ref(i)};
        }
        std::unordered_map<std::string, int> named;
        for (const auto& l : lowered) ++named[l];
        std::vector<ChatRef> out;
        for (std::size_t i = 0; i < all->size(); ++i) {
            if (named[lowered[i]] < 2 || (!out.empty() && lowered[i] != unicode::lower(out.front().name))) continue;
            const auto address = actions::conversation_address((*all)[i].prefix);
            if (address && unicode::lower(unicode::trim(*address)) == needle) out.push_back(ref(i));
        }
        if (!out.empty()) return out;
    }
    if (chosen == lowered.end()) {
        chosen = std::find_if(lowered.begin(), lowered.end(),
                              [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
    if (chosen == lowered.end()) {
        return error::Error::other("No conversation with \"" + std::string(name) +
                                   "\". Use list_conversations to find it.");
    }
    std::vector<ChatRef> out;
    for (std::size_t i = static_cast<std::size_t>(chosen - lowered.begin()); i < all->size(); ++i) {
        if (lowered[i] == *chosen) out.push_back(ref(i));
    }
    return out;
}

std::string Server::list_chats(const std::vector<db::Conversation>& conversations, std::string_view filter,
                                std::size_t limit, const AddressOf& address_of) {
    const std::string needle = unicode::lower(filter);
    std::vector<std::string> lowered;
    lowered.reserve(conversations.size());
    for (const auto& c : conversations) lowered.push_back(unicode::lower(c.name));
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < conversations.size() && kept.size() < limit; ++i) {
        if (lowered[i].find(needle) != std::string::npos) kept.push_back(i);
    }
    if (kept.empty()) return "No matching conversations are indexed.";

    // Names compare as a chat argument compares them; only a name that repeats needs telling
    // apart, so other applications' databases are read for those alone, for every conversation
    // of the name, also one past the limit, whose address may be the same.
    std::unordered_map<std::string, std::vector<std::size_t>> named;
    for (std::size_t i = 0; i < conversations.size(); ++i) named[lowered[i]].push_back(i);
    std::unordered_map<std::size_t, std::string> label;
    for (const std::size_t i : kept) {
        const auto& same = named[lowered[i]];
        if (same.size() < 2 || label.contains(i)) continue;
        std::vector<std::string> prefixes;
        for (const std::size_t k : same) prefixes.push_back(conversations[k].prefix);
        const auto labels = labels_of(prefixes, address_of);
        for (std::size_t k = 0; k < same.size(); ++k) label[same[k]] = labels[k];
    }
    std::string out;
    for (const std::size_t i : kept) {
        const auto& c = conversations[i];
        if (!out.empty()) out += "\n";
        out += "- " + c.name + " (" + c.source + ", ";
        if (auto found = label.find(i); found != label.end()) out += found->second + ", ";
        out += "last active " + date(c.last_active) + ")";
    }
    return out;
}

Result<std::string> Server::search(const json& args) {
    const std::string query = unicode::trim(text_arg(args, "query"));
    if (query.empty()) return error::Error::other("query is required");
    const std::size_t k = limit_arg(args, kSearchLimit);

    rag::Scope scope;
    if (auto source = text_arg(args, "source"); !source.empty()) scope.source = std::move(source);
    if (auto chat = text_arg(args, "chat"); !unicode::trim(chat).empty()) {
        auto found = find_chat(chat);
        if (!found) return found.take_error();
        scope.chat = std::move(found->prefix);
    }

    auto retrieve = [&](std::shared_ptr<const llm::LlmClient> client) -> Result<std::vector<db::SearchHit>> {
        try {
            return rag::retrieve_scoped(*runtime_, store_, std::move(client), query, k, scope).get();
        } catch (const std::exception& e) {
            return error::Error::other(std::string("retrieval failed: ") + e.what());
        }
    };

    const bool held_before = embed_.has_value();
    auto client = this->client();
    if (!client) return client.take_error();
    auto hits = retrieve(*client);
    if (!hits && refused(hits.error())) {
        // The server has gone away: forget it (stopping it if it was ours), and when it was one
        // kept from an earlier search, obtain a server once more before giving up.
        embed_.reset();
        if (held_before) {
            auto again = this->client();
            if (!again) return again.take_error();
            hits = retrieve(*again);
            if (!hits && refused(hits.error())) embed_.reset();
        }
    }
    if (!hits) return hits.take_error();
    if (hits->empty()) return "Nothing in the user's notes or chats matches \"" + query + "\".";
    return format_hits(*hits);
}

Result<std::string> Server::list_conversations(const json& args) {
    const std::string filter = text_arg(args, "filter");
    const std::size_t limit = limit_arg(args, kListLimit);
    auto all = read_conversations(*store_);
    if (!all) return all.take_error();
    return list_chats(*all, filter, limit, actions::conversation_address);
}

Result<std::string> Server::recent_messages(const json& args) {
    auto chats = find_chats(text_arg(args, "chat"));
    if (!chats) return chats.take_error();
    const std::size_t limit = limit_arg(args, kRecentLimit);
    // The windows of one conversation, oldest first, or the sentence for none.
    auto windows = [&](const ChatRef& chat) -> Result<std::string> {
        Result<std::vector<db::SearchHit>> hits = std::vector<db::SearchHit>{};
        {
            std::lock_guard lock(store_->mu);
            hits = db::newest_in(store_->conn, chat.prefix, limit);
        }
        if (!hits) return hits.take_error();
        if (hits->empty()) return "No indexed messages with " + chat.name + ".";
        std::reverse(hits->begin(), hits->end());
        return format_hits(*hits);
    };
    if (chats->size() == 1) return windows(chats->front());

    // One name, several conversations (a contact reached at two numbers): each of them, headed
    // by what tells it apart, rather than one chosen silently.
    std::string out = std::to_string(chats->size()) + " conversations are named " + chats->front().name +
                      "; the newest messages of each follow, the most recently active first.";
    std::vector<std::string> prefixes;
    for (const auto& chat : *chats) prefixes.push_back(chat.prefix);
    const auto labels = labels_of(prefixes, actions::conversation_address);
    for (std::size_t k = 0; k < chats->size(); ++k) {
        const auto& chat = (*chats)[k];
        auto text = windows(chat);
        if (!text) return text.take_error();
        out += "\n\n=== " + chat.name + " (" + chat.source + ", " + labels[k] + ") ===\n" + *text;
    }
    return out;
}

Result<std::string> Server::read_note(const json& args) {
    const std::string path = text_arg(args, "path");
    Result<std::optional<db::DocumentText>> doc = std::optional<db::DocumentText>{};
    {
        std::lock_guard lock(store_->mu);
        doc = db::document_text(store_->conn, path);
    }
    if (!doc) return doc.take_error();
    if (!doc->has_value()) {
        return error::Error::other(path + " isn't in the index. Use a path from search results.");
    }
    const auto& text = **doc;
    std::string out = "# " + text.title + "\n";
    for (const auto& chunk : text.chunks) out += "\n## " + chunk.heading + "\n" + chunk.content + "\n";
    return out;
}

}  // namespace mcp
