// Commitments: the graph of people and facts (promises and decisions) kept in the store.
//
// Every operation runs on the caller's thread and connection (the extractor's, the indexer's, or
// the command layer's shared connection under its mutex) and keeps no state of its own. Failures
// are the store's (`Db`) unless a declaration says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/schemas.hpp"
#include "error.hpp"

namespace db {
class Connection;
namespace detail {
class Stmt;
}
}  // namespace db

namespace graph {

// The key that identifies a person across sources: the name's letters, numbers and single
// spaces, lower-cased ("Dovrin O'Joren (work)" → "dovrin ojoren work"; punctuation only → "").
// Pure.
std::string person_key(std::string_view name);

// A conversation's name as the user reads it: a WhatsApp account's address that came without a
// name ("351213456789@s.whatsapp.net") becomes its number with a "+" ("+351213456789"); any
// other name is returned unchanged. Names only what is shown: keys stay `person_key` of the
// stored name. Pure.
std::string readable_name(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Facts
// ---------------------------------------------------------------------------------------------

// One stored promise or decision.
struct Fact {
    std::int64_t id = 0;
    std::string path;                        // the window it came from
    std::string source;                      // that window's source id
    std::string kind;                        // "promise" or "decision"
    std::optional<std::string> direction;    // promises: "me" or "them"
    std::optional<std::string> person_key;
    std::optional<std::string> person_name;
    std::string text;
    std::optional<std::int64_t> due;         // Unix seconds
    std::int64_t ts = 0;                     // when it was said, Unix seconds
    std::string status;                      // "open", "done" or "dismissed"
    std::optional<std::string> quote;
    std::optional<double> confidence;        // 0 to 1; none for decisions
    std::optional<std::int64_t> resolved_at;
    std::optional<std::string> resolved_by;  // "auto", "user" or "reminders"
    std::optional<std::string> resolved_quote;
    std::optional<std::string> reminder_id;  // "-": its reminder is gone, none is made again

    bool operator==(const Fact&) const = default;
};

// The columns every query that reads whole facts selects, in table order; read each row with
// `graph::fact`.
inline constexpr std::string_view fact_columns =
    "id, path, source, kind, direction, person_key, person_name, text, due, ts, status, quote, confidence, "
    "resolved_at, resolved_by, resolved_quote, reminder_id";

// Reads the current row of a statement that selects `fact_columns` (from column 0). A NULL in id,
// path, source, kind, text, ts or status, or a value of the wrong type anywhere, is a `Db`
// failure; an integer confidence is read as a float.
Result<Fact> fact(const db::detail::Stmt& row);

// One promise found in a window, before it is stored.
struct FoundPromise {
    std::string direction;              // "me" or "them"
    std::optional<std::string> person;  // display name
    std::string text;
    std::optional<std::int64_t> due;
    std::string quote;
    double confidence = 0.0;
};

// One window's results as the extraction cycle hands them over.
struct Found {
    std::vector<FoundPromise> promises{};
    std::vector<std::string> decisions{};
    std::vector<std::string> mentions{};                            // display names
    std::vector<std::pair<std::int64_t, std::string>> fulfilled{};  // (open fact id, quote)
};

// An earlier open promise of the same conversation, shown to the model.
struct OpenPromise {
    std::int64_t id = 0;
    std::string direction;
    std::optional<std::string> person_name;
    std::string text;
    std::int64_t ts = 0;
    bool operator==(const OpenPromise&) const = default;
};

// The person or group that owns a conversation.
struct Owner {
    std::string key;
    std::string name;
    std::string kind;  // "person" or "group"
    bool operator==(const Owner&) const = default;
};

// The fact with that id; nothing when no row has it.
Result<std::optional<Fact>> fact_by_id(db::Connection& conn, std::int64_t id);

// Stores one window's results in one BEGIN IMMEDIATE transaction (waiting out the busy time-out
// behind another writer): the window's open facts without a reminder link and its mentions are
// replaced, the found promises then the fulfilments then the decisions written, the mentions and
// the read mark recorded. A promise or decision whose text, lower-cased, equals that of a fact
// still stored for the window (done, dismissed, linked, or stored earlier in this call) is
// skipped. Any failure rolls all of it back. Needs the connection for itself: it must not be
// inside a transaction.
Status store_found(db::Connection& conn, std::string_view path, std::string_view source, std::string_view hash,
                   std::int64_t ts, const Found& found);

// Sets a fact's status as the user chose: "done" stamps the time and "user"; any other status
// clears the resolution time and closer. Gives the linked reminder's id; nothing when the fact
// does not exist or has no reminder (or "-").
Result<std::optional<std::string>> set_fact_status(db::Connection& conn, std::int64_t id, std::string_view status);

// The owner of the conversation a document path belongs to (a conversation prefix followed by
// "/" begins the path); nothing when no known person or group owns it.
Result<std::optional<Owner>> owner_of(db::Connection& conn, std::string_view path);

// Up to 8 open promises of the other windows of `path`'s conversation said at or before `ts`,
// newest first. A path without "/" has none.
Result<std::vector<OpenPromise>> open_in_conversation(db::Connection& conn, std::string_view path, std::int64_t ts);

// The quotes of the most recently created dismissed promises, at most `limit`.
Result<std::vector<std::string>> dismissed_quotes(db::Connection& conn, std::size_t limit);
// A dismissed promise's quote and the conversation it was found in.
struct DismissedQuote {
    std::string quote;
    std::string source;
    std::string path;
    bool operator==(const DismissedQuote&) const = default;
};
// The same, counting only promises whose conversation `allowed` accepts, given the fact's source
// and path (the sharing rules, when the quotes go to a cloud model).
Result<std::vector<DismissedQuote>> dismissed_quotes(
    db::Connection& conn, std::size_t limit, const std::function<bool(std::string_view, std::string_view)>& allowed);

// The lowest confidence of an open promise the views show: 0.8 when at least 6 of the last 60
// closed low-confidence promises were closed and 60 % or more of them dismissed, else 0.0.
// Never fails: a failing query gives 0.0.
double min_confidence(db::Connection& conn);

// ---------------------------------------------------------------------------------------------
// JSON forms (keys in this order; every key present, null when absent)
// ---------------------------------------------------------------------------------------------

namespace detail {
template <class Json, class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}
}  // namespace detail

// {"id", "path", "source", "kind", "direction", "personKey", "personName", "text", "due", "ts",
// "status", "quote", "confidence", "resolvedAt", "resolvedBy", "resolvedQuote", "reminderId"}.
template <class Json>
void to_json(Json& j, const Fact& f) {
    j = Json::object();
    j["id"] = f.id;
    j["path"] = f.path;
    j["source"] = f.source;
    j["kind"] = f.kind;
    j["direction"] = detail::or_null<Json>(f.direction);
    j["personKey"] = detail::or_null<Json>(f.person_key);
    j["personName"] = detail::or_null<Json>(f.person_name);
    j["text"] = f.text;
    j["due"] = detail::or_null<Json>(f.due);
    j["ts"] = f.ts;
    j["status"] = f.status;
    j["quote"] = detail::or_null<Json>(f.quote);
    j["confidence"] = detail::or_null<Json>(f.confidence);
    j["resolvedAt"] = detail::or_null<Json>(f.resolved_at);
    j["resolvedBy"] = detail::or_null<Json>(f.resolved_by);
    j["resolvedQuote"] = detail::or_null<Json>(f.resolved_quote);
    j["reminderId"] = detail::or_null<Json>(f.reminder_id);
}

}  // namespace graph
