// The conversation list and opening a cited passage: a conversation or calendar address opens
// its application, a note opens only when the store holds it, so nothing outside the index is
// ever opened.
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "actions.hpp"
#include "commands.hpp"
#include "commands/table.hpp"
#include "db.hpp"
#include "graph.hpp"
#include "platform/desktop.hpp"

namespace commands {
namespace {

struct SourceApp {
    std::string_view prefix;
    std::string_view app;
};

constexpr std::array<SourceApp, 5> kSourceApps{{
    {"whatsapp://", "WhatsApp"},
    {"imessage://", "Messages"},
    {"mail://", "Mail"},
    {"calendar://", "Calendar"},
    {"reminders://", "Reminders"},
}};

}  // namespace

Result<std::vector<db::Conversation>> list_chats(AppState& state) {
    return with_reader<std::vector<db::Conversation>>(state, [](db::Connection& conn) -> Result<std::vector<db::Conversation>> {
        auto list = db::conversations(conn);
        if (!list) return list.take_error();
        for (auto& c : *list) c.name = graph::readable_name(c.name);
        return list;
    });
}

nlohmann::ordered_json chats_json(const std::vector<db::Conversation>& chats,
                                  const std::function<std::optional<std::string>(std::string_view)>& address_of) {
    std::unordered_map<std::string, int> named;
    for (const auto& c : chats) ++named[c.name];
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : chats) {
        nlohmann::ordered_json j = c;
        // Only a name that repeats needs telling apart, so other applications' databases are
        // read for those alone.
        std::optional<std::string> address;
        if (named[c.name] > 1) address = address_of(c.prefix);
        j["address"] = address ? nlohmann::ordered_json(*address) : nlohmann::ordered_json(nullptr);
        list.push_back(std::move(j));
    }
    return list;
}

Status open_note(AppState& state, const std::string& path) {
    for (const auto& source : kSourceApps) {
        // The address names a conversation, not a file: only the application is opened.
        if (path.starts_with(source.prefix)) return desktop::get().open_app(std::string(source.app), std::nullopt);
    }
    auto indexed = with_reader<bool>(state, [&](db::Connection& conn) { return db::has_document(conn, path); });
    if (!indexed) return indexed.take_error();
    if (!*indexed) return error::Error::other("not an indexed note");
    // Opened after the store's mutex is released: the opener is only started, never waited for.
    return desktop::get().open(path);
}

namespace bodies {

Reply open_note(Call& c) {
    QL_ARG(path, c.args.text("path"));
    QL_TRY(commands::open_note(c.state, path));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace bodies
}  // namespace commands
