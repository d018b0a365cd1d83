// The items a plan build works on, the stored plans and the user's corrections.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/chunk_row.hpp"
#include "db/sql.hpp"
#include "jsonutil.hpp"
#include "topics.hpp"
#include "unicode.hpp"

namespace topics {
namespace {

using db::detail::cached;

// One row per chunk with its document, excluding reminders. Only notes have mtime divided by 1000,
// the same expression the views' queries use.
constexpr const char* chunks_sql =
    "SELECT d.path, d.source, d.title, c.content, CASE WHEN d.source = 'notes' THEN d.mtime / 1000 ELSE d.mtime END\n"
    "         FROM documents d JOIN chunks c ON c.doc_id = d.id WHERE d.source <> 'reminders'";

// All nine values are bound in store_in_transaction; NULL stands for an absent outcome or next
// step.
constexpr const char* insert_topic_sql =
    "INSERT INTO topics (title, summary, status, decided, open, next_ts, next_all_day, next_what, built)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Every piece of every person's name, lower-cased: words that must not make plans.
WordSet person_name_words(db::Connection& conn) {
    // Any character that is not a letter or digit ends a piece, so a hyphenated first name plus a
    // surname gives three words.
    WordSet names;
    auto stmt = cached(conn, "SELECT name FROM persons");
    // If the query cannot be prepared, an empty set is returned, and load continues without
    // removing any names.
    if (!stmt) return names;
    while (true) {
        auto row = stmt->step();
        // Stops at the end of the rows or on a step error; a name that cannot be read is skipped.
        if (!row || !*row) break;
        auto name = stmt->text(0);
        if (!name) continue;
        std::u32string piece;
        for (char32_t c : unicode::decode(unicode::lower(*name))) {
            if (unicode::is_letter(c) || unicode::is_numeric(c)) {
                piece.push_back(c);
            } else if (!piece.empty()) {
                names.insert(unicode::encode(piece));
                piece.clear();
            }
        }
        if (!piece.empty()) names.insert(unicode::encode(piece));
    }
    return names;
}

// Each note is its own conversation, keyed by its path. Any other item belongs to its folder, so
// "chats/abc/msg1" gives "chats/abc", and a path without a slash gives the empty string, shared by
// all such items.
std::string conversation_of(std::string_view source, std::string_view path) {
    if (source == "notes") return std::string(path);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string strings_json(const std::vector<std::string>& list) { return jsonutil::dump(nlohmann::json(list)); }

// Rolls back when a transaction is still open; the store's own failure is what callers report.
void roll_back(db::Connection& conn) { db::detail::rollback_open_transaction(conn); }

// Replaces all stored plans. Links are deleted before topics, then each plan is inserted and its
// items linked under the new row id. The meta writes and COMMIT come last, and the caller rolls
// back if any step fails.
Status store_in_transaction(db::Connection& conn, const std::vector<Plan>& plans, const std::vector<Item>& items,
                            std::int64_t now) {
    QL_TRY(db::detail::exec(conn, "DELETE FROM topic_items"));
    QL_TRY(db::detail::exec(conn, "DELETE FROM topics"));
    for (const auto& plan : plans) {
        auto insert = cached(conn, insert_topic_sql);
        if (!insert) return insert.take_error();
        insert->bind(1, plan.title);
        if (plan.outcome) {
            insert->bind(2, *plan.outcome);
        } else {
            insert->bind(2, nullptr);
        }
        insert->bind(3, plan.status).bind(4, strings_json(plan.decided)).bind(5, strings_json(plan.open));
        if (plan.next) {
            insert->bind(6, plan.next->ts).bind(7, std::int64_t{plan.next->all_day ? 1 : 0}).bind(8, plan.next->what);
        } else {
            insert->bind(6, nullptr).bind(7, nullptr).bind(8, nullptr);
        }
        insert->bind(9, now);
        QL_TRY(insert->run());
        // Read right after the topic insert and before any link insert, so it is the new topic's
        // id.
        const std::int64_t id = db::detail::last_insert_rowid(conn);
        for (auto i : plan.items) {
            // Duplicate links that the table rejects are ignored instead of failing the store.
            auto link = cached(conn, "INSERT OR IGNORE INTO topic_items (topic_id, path) VALUES (?1, ?2)");
            if (!link) return link.take_error();
            link->bind(1, id).bind(2, items[i].path);
            QL_TRY(link->run());
        }
    }
    // The build time and the answered request go with the plans: a kill between the commit and
    // these writes would otherwise leave the rebuild due, and the next start would send the same
    // excerpts to the cloud model again.
    QL_TRY(db::set_meta(conn, "topics_built", std::to_string(now)));
    QL_TRY(db::set_meta(conn, "topics_requested", "0"));
    return db::detail::exec(conn, "COMMIT");
}

}  // namespace

// Non-note chunks older than `since` are skipped, while notes are kept at any age. Only notes and
// calendar items add their title to the words, and pieces of person names are excluded.
Result<std::vector<Item>> load(db::Connection& conn, std::int64_t since) {
    const WordSet names = person_name_words(conn);
    auto stmt = cached(conn, chunks_sql);
    if (!stmt) return stmt.take_error();
    std::vector<Item> items;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto chunk = db::detail::read_chunk_row(row);
        if (!chunk) return chunk.take_error();
        if (chunk->source != "notes" && chunk->ts < since) return {};
        Item it;
        it.path = std::move(chunk->path);
        it.source = std::move(chunk->source);
        it.title = std::move(chunk->title);
        it.content = std::move(chunk->content);
        it.ts = chunk->ts;
        it.conversation = conversation_of(it.source, it.path);
        const bool titled = it.source == "notes" || it.source == "calendar";
        it.words = words_of((titled ? it.title : std::string()) + "\n" + it.content, names);
        items.push_back(std::move(it));
        return {};
    }));
    return items;
}

// Every item index is checked before BEGIN, so a bad plan fails without touching the database.
Status store(db::Connection& conn, const std::vector<Plan>& plans, const std::vector<Item>& items, std::int64_t now) {
    for (const auto& plan : plans) {
        for (auto i : plan.items) {
            if (i >= items.size()) {
                return error::Error::other("plans: item " + std::to_string(i) + " of \"" + plan.title +
                                           "\" lies outside the " + std::to_string(items.size()) + " loaded items");
            }
        }
    }
    QL_TRY(db::detail::exec(conn, "BEGIN DEFERRED"));
    if (auto done = store_in_transaction(conn, plans, items, now); !done) {
        // The rollback's own result is discarded so that the store error is what the caller sees.
        roll_back(conn);
        return done;
    }
    return {};
}

// Reads only the 500 newest corrections by id. A words value that is not an array made up entirely
// of strings leaves the word set empty, and such feedback can never reach the two shared words
// apply_feedback needs.
Result<std::vector<Feedback>> load_feedback(db::Connection& conn) {
    auto stmt = cached(conn, "SELECT kind, title, words, prefix FROM plan_feedback ORDER BY id DESC LIMIT 500");
    if (!stmt) return stmt.take_error();
    std::vector<Feedback> out;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        Feedback f;
        auto kind = row.text(0);
        if (!kind) return kind.take_error();
        auto title = row.text(1);
        if (!title) return title.take_error();
        auto words = row.text(2);
        if (!words) return words.take_error();
        auto prefix = row.optional_text(3);
        if (!prefix) return prefix.take_error();
        f.kind = std::move(*kind);
        f.title = std::move(*title);
        f.prefix = std::move(*prefix);
        const auto parsed = nlohmann::json::parse(*words, nullptr, false);
        if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& w) { return w.is_string(); })) {
            for (const auto& w : parsed) f.words.insert(w.template get<std::string>());
        }
        out.push_back(std::move(f));
        return {};
    }));
    return out;
}

}  // namespace topics
