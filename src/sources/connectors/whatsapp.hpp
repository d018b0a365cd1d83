// The WhatsApp source: WhatsApp for Mac's "ChatStorage.sqlite" read into conversation windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connectors.hpp"
#include "connectors/appdb.hpp"
#include "error.hpp"

namespace whatsapp {

// The home folder joined with
// "Library/Group Containers/group.net.whatsapp.WhatsApp.shared/ChatStorage.sqlite"; fails as
// `home::dir` does.
Result<std::filesystem::path> default_db_path();
// `VANTEL_WHATSAPP_DB` when it is set (and not empty), else `default_db_path`.
Result<std::filesystem::path> db_path();

// Opens the database read-only (5-second busy time-out) and checks the columns the reader needs.
// Failures are finished sentences ("WhatsApp database not found at …", "can't open WhatsApp
// database (…); grant the app Full Disk Access", "WhatsApp's database layout changed (…)"),
// except a failing layout query, which is SQLite's.
Result<connectors::appdb::Db> open(const std::filesystem::path& path);

// One one-to-one (ZSESSIONTYPE 0) or group (1) chat that is not removed.
struct Chat {
    std::int64_t id = 0;  // Z_PK in ZWACHATSESSION
    std::string name;     // the partner name trimmed, else the contact JID, else "Unknown chat"
    bool group = false;
};

// The chats in the order SQLite returns them.
// A chat row that cannot be read is skipped and added to `skipped` when given.
Result<std::vector<Chat>> chats(connectors::appdb::Db& db, connectors::appdb::SkippedRows* skipped = nullptr);
// The chats that have a message whose Z_PK is greater than `pk`.
Result<std::vector<std::int64_t>> chats_changed_since(connectors::appdb::Db& db, std::int64_t pk);
// The largest message Z_PK, 0 for none: the source's change marker.
Result<std::int64_t> max_message_pk(connectors::appdb::Db& db);

// The names that senders are shown by, loaded once per collect.
struct Names {
    std::unordered_map<std::string, std::string> push_names;      // JID → push name as stored
    std::unordered_map<std::int64_t, std::string> member_names;    // group member Z_PK → name

    // A row that cannot be read is skipped and added to `skipped` when given.
    static Result<Names> load(connectors::appdb::Db& db, connectors::appdb::SkippedRows* skipped = nullptr);
};

// `connectors::fmt_time`, under this reader's name.
std::string fmt_time(std::int64_t unix_s, std::string_view pattern);

// The open window of one chat. It follows `connectors::Windower` except that long lines are cut
// at 1,597 bytes, the gap is measured on the real Apple dates, and no message is skipped for
// being blank once trimmed.
class WindowBuilder {
public:
    static constexpr double max_gap_s = 3600.0;
    static constexpr std::size_t max_window_bytes = 1600;
    static constexpr std::size_t min_window_chars = 20;
    // How much of a message's text `push` reads: more than a line can show, so a longer text
    // still ends in "…".
    static constexpr std::size_t max_text_bytes = max_window_bytes + 16;

    // Adds one message; when it does not fit the open window, that window is finished first and
    // its result (if any) is returned.
    std::optional<connectors::Window> push(const Chat& chat, std::int64_t pk, double apple_date, std::int64_t unix_s,
                                           std::string_view who, std::string_view text);
    // The open window as a `connectors::Window`, or nothing when none is open or its texts hold
    // 19 characters or fewer. No window is open afterwards.
    std::optional<connectors::Window> finish(const Chat& chat);

private:
    struct Open {
        std::string text;
        std::int64_t first_pk = 0;
        std::int64_t first_s = 0;
        std::int64_t last_s = 0;
        double last_date = 0;
        std::size_t chars = 0;
        std::uint64_t messages = 0;
    };
    std::optional<Open> open_;
};

// The windows of one chat, oldest first. A NULL date, or one that is no time, fails.
// Messages that cannot be read (no date, a date no message can have, a value of the wrong type)
// are skipped and added to `skipped`.
Result<std::vector<connectors::Window>> chat_windows(connectors::appdb::Db& db, const Chat& chat, const Names& names,
                                                     connectors::appdb::SkippedRows& skipped);

// The source "whatsapp". Holds only the database path.
class WhatsAppConnector final : public connectors::Connector {
public:
    explicit WhatsAppConnector(std::filesystem::path db_path);

    std::string id() const override { return "whatsapp"; }
    std::string name() const override { return "WhatsApp"; }
    std::optional<connectors::WatchSpec> watch() const override;
    Status check() override;
    Result<std::int64_t> cursor() override;
    // `people` is not used: WhatsApp carries its own names.
    Result<std::vector<connectors::Group>> collect(std::optional<std::int64_t> since,
                                                   const people::People& people) override;

private:
    std::filesystem::path db_path_;
};

}  // namespace whatsapp
