// The people rebuild.
#include "graph/people.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "db/sql.hpp"
#include "graph.hpp"

namespace graph {
namespace {

// Conversation prefix → the title of the first document SQLite returns under it.
Result<std::unordered_map<std::string, std::string>> title_map(db::Connection& conn) {
    // The query leaves out notes, calendar and reminders documents. Each path is cut at its last
    // slash to get the conversation prefix, so "mail/ann/42" files its title under "mail/ann". A
    // path with no slash adds nothing.
    auto stmt = db::detail::cached(
        conn, "SELECT path, title FROM documents WHERE source <> 'notes' AND source NOT IN ('calendar', 'reminders')");
    if (!stmt) return stmt.take_error();
    std::unordered_map<std::string, std::string> titles;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto path = row.text(0);
        if (!path) return path.take_error();
        const auto slash = path->rfind('/');
        if (slash == std::string::npos) return {};
        auto prefix = path->substr(0, slash);
        // The first row for a prefix wins. Its title is read only when the prefix is new, so later
        // documents never overwrite it.
        if (titles.count(prefix) != 0) return {};
        auto title = row.text(1);
        if (!title) return title.take_error();
        titles.emplace(std::move(prefix), std::move(*title));
        return {};
    }));
    return titles;
}

Result<std::uint64_t> write_people(db::Connection& conn, const std::vector<db::Conversation>& conversations,
                                   const std::unordered_map<std::string, std::string>& titles) {
    // Both tables are emptied inside the caller's transaction, so other readers see the old rows
    // until the commit.
    QL_TRY(db::detail::exec(conn, "DELETE FROM persons; DELETE FROM person_conversations;"));
    std::uint64_t written = 0;
    for (const auto& c : conversations) {
        if (c.source == "calendar" || c.source == "reminders") continue;
        const auto person = person_key(c.name);
        // A conversation whose name yields an empty person key gets no person and no link.
        if (person.empty()) continue;
        const auto title = titles.find(c.prefix);
        // A conversation counts as a group only when its prefix has a title containing " group
        // with ". With no title, it is a person.
        const bool group = title != titles.end() && title->second.find(" group with ") != std::string::npos;
        // The "group:" prefix keeps a group and a person with the same key in separate rows.
        const std::string key = group ? "group:" + person : person;
        {
            auto insert =
                db::detail::cached(conn, "INSERT INTO persons (key, name, kind) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO NOTHING");
            if (!insert) return insert.take_error();
            // The key stays the stored name's, so facts found before keep their person.
            const auto name = readable_name(c.name);
            insert->bind(1, std::string_view(key)).bind(2, std::string_view(name));
            insert->bind(3, std::string_view(group ? "group" : "person"));
            QL_TRY(insert->run());
            // Changes is 1 for a new row and 0 when the key already existed, so the count is
            // distinct persons, not conversations.
            written += std::uint64_t(db::detail::changes(conn));
        }
        auto link = db::detail::cached(
            conn, "INSERT OR REPLACE INTO person_conversations (person_key, prefix, source) VALUES (?1, ?2, ?3)");
        if (!link) return link.take_error();
        link->bind(1, std::string_view(key)).bind(2, std::string_view(c.prefix)).bind(3, std::string_view(c.source));
        QL_TRY(link->run());
    }
    return written;
}

}  // namespace

Result<std::uint64_t> rebuild_people(db::Connection& conn) {
    auto conversations = db::conversations(conn);
    if (!conversations) return conversations.take_error();
    auto titles = title_map(conn);
    if (!titles) return titles.take_error();

    // The reads above run before the transaction opens. IMMEDIATE takes the write lock before the
    // deletes.
    QL_TRY(db::detail::exec(conn, "BEGIN IMMEDIATE"));
    auto written = write_people(conn, *conversations, *titles);
    if (written) {
        // A failed commit replaces the count with its error, so the rollback below runs.
        if (auto committed = db::detail::exec(conn, "COMMIT"); !committed) written = committed.take_error();
    }
    // The rollback's own result is dropped, and the first error is what the caller gets.
    if (!written) (void)db::detail::exec(conn, "ROLLBACK");
    return written;
}

}  // namespace graph
