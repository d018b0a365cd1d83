// Personal-data sources: the interface every source is driven through, the conversation windows
// they return, the windower that cuts a chat into windows, and the shared time and text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace people {
class People;
}

namespace connectors {

// One indexable slice of a conversation, stored by the indexer as one document with one chunk.
struct Window {
    // The group's key, "/" and a suffix naming the window within its group; the same content
    // always gives the same id.
    std::string id;
    std::string title;
    // The window's lines joined by "\n", without a trailing newline.
    std::string text;
    // Unix seconds of the window's last item.
    std::int64_t ts = 0;
    // Number of items (messages, e-mails, events, reminders).
    std::uint64_t count = 0;

    bool operator==(const Window&) const = default;
};

// One conversation (or calendar, or reminders list) of a source. A returned group holds every
// current window of its conversation, oldest first: the indexer deletes stored windows under the
// key that the group no longer lists.
struct Group {
    std::string key;
    std::vector<Window> windows;

    bool operator==(const Group&) const = default;
};

// Where a source's database lives: a change to a file directly in `folder` whose name begins
// with `prefix` (which covers the "-wal" and "-shm" files) means the source may have changed.
struct WatchSpec {
    std::filesystem::path folder;
    std::string prefix;

    bool operator==(const WatchSpec&) const = default;
};

// One personal-data source. A connector holds only what it needs to find its database; every
// operation opens the source read-only, uses it and closes it before returning, so a connector
// can be moved to a blocking thread and back. The indexer calls one operation at a time.
class Connector {
public:
    virtual ~Connector() = default;

    // The short id ("imessage", ...), fixed for the source: the store's source value and the
    // prefix of the source's `meta` keys.
    virtual std::string id() const = 0;
    // The display name ("Messages", ...), fixed; it also names the source in failure texts.
    virtual std::string name() const = 0;
    // The folder and file-name prefix to watch; nothing when the source cannot say where its
    // database is.
    virtual std::optional<WatchSpec> watch() const = 0;
    // Opens the source exactly as `collect` would and closes it again. The failure's display
    // text is a finished sentence for the user (not set up, no permission, changed layout).
    virtual Status check() = 0;
    // The change marker: it differs from an earlier value whenever the source has changed (it
    // may fall, for instance when items are deleted); 0 when there is nothing. Source sync
    // treats any difference from the stored value as a change.
    virtual Result<std::int64_t> cursor() = 0;
    // Every group when `since` is absent; otherwise at least every group that gained content
    // after `since` (a value `cursor` returned), each group whole. Groups come in any order and
    // may have no windows. A failure returns no groups at all. Runs on a blocking thread and must
    // not touch the indexer's store connection.
    virtual Result<std::vector<Group>> collect(std::optional<std::int64_t> since, const people::People& people) = 0;
};

// Cuts one chat into windows: a gap of more than an hour or a window about to reach 1,600
// bytes starts a new one; windows whose message texts hold fewer than 20 characters are
// dropped. Feed messages in time order. Owned by the call that builds one group.
class Windower {
public:
    static constexpr std::int64_t max_gap_s = 3600;
    static constexpr std::size_t max_window_bytes = 1600;
    static constexpr std::size_t min_window_chars = 20;
    // How much of a message's text `push` reads: more than a line can show, so a longer text
    // still ends in "…".
    static constexpr std::size_t max_text_bytes = max_window_bytes + 16;

    // `display_name` begins every window title, e.g. "Messages group with Tamsin, Wrenna".
    Windower(std::string key, std::string display_name);

    // Adds one message to the open window or opens a new one; a message of only white space is
    // ignored entirely.
    void push(std::int64_t id, std::int64_t unix_s, std::string_view who, std::string_view text);
    // Closes the open window, if any, keeping it unless it is too short.
    void flush();
    // Closes the open window and hands over the group; the windower is used up.
    Group finish();

private:
    struct Open {
        std::string text;
        std::int64_t first_id = 0;
        std::int64_t first_s = 0;
        std::int64_t last_s = 0;
        std::size_t chars = 0;
        std::uint64_t messages = 0;
    };

    std::string key_;
    std::string display_name_;
    std::vector<Window> windows_;
    std::optional<Open> open_;
};

// `unix_s` in local time, formatted with a strftime pattern with English names; the empty text
// for a time the calendar cannot show. Thread-safe; never fails.
std::string fmt_time(std::int64_t unix_s, std::string_view pattern);

// "2024-05-01 09:12–10:30" on one local day, "2024-05-01 23:10–2024-05-02 00:40" across
// days. Never fails.
std::string date_range(std::int64_t start_s, std::int64_t end_s);

// `unicode::trim` of `text`, with every U+FFFC (an attachment's place holder) left out when
// `drop_object_replacement`, read only as far as needed: once at least `max_bytes` have been
// kept and a character other than white space follows, the kept part is returned as it is, its
// end not trimmed. So a text of any size costs no more memory than `max_bytes` (and no more time
// than its white space beyond that), and whatever is cut is cut on a character boundary. Never
// fails.
std::string clip_text(std::string_view text, std::size_t max_bytes, bool drop_object_replacement = false);

// `text` when it holds at most `limit_bytes`; otherwise its first bytes up to a character
// boundary before `limit_bytes` followed by "…": at most `limit_bytes` + 2 bytes, and "…" alone
// (3 bytes) for a limit below 2. Never fails.
std::string truncate(std::string_view text, std::size_t limit_bytes);

}  // namespace connectors
