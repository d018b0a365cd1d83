// The read-only views of the people graph: the people list, a person's page, the promise list,
// the track record and the promise-quality figures.
//
// Every view runs on the caller's thread and connection (for the commands, a blocking thread
// holding the shared connection's mutex) and only reads. Open promises count only inside the
// view window (`extractor::view_start`). A failing statement ends a view with the store's
// failure (`Db`); nothing partial is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "graph.hpp"
#include "selftest_score.hpp"

namespace db {
class Connection;
}

namespace graph {

// One stored document (a conversation window or a calendar week) shown on a page or a plan.
struct TimelineItem {
    std::string path;
    std::string source;
    std::string heading;  // the document's title
    std::string content;  // the text of its chunk
    std::int64_t ts = 0;  // the document's time
    bool mention = false; // found by a mention or by name, not in the person's own conversations
    bool operator==(const TimelineItem&) const = default;
};

// One person or group conversation in the people list.
struct PersonSummary {
    std::string key;
    std::string name;
    std::string kind;                          // "person" or "group"
    std::vector<std::string> sources;          // distinct source ids of its conversations
    std::optional<std::int64_t> last_contact;  // newest stored document of its conversations
    std::int64_t open_promises = 0;            // open promises inside the view window
    bool operator==(const PersonSummary&) const = default;
};

// Kept and total promises with a person over the last 365 days.
struct Reliability {
    std::int64_t you_kept = 0;
    std::int64_t you_total = 0;
    std::int64_t they_kept = 0;
    std::int64_t they_total = 0;
    bool operator==(const Reliability&) const = default;
};

// One person's page.
struct PersonDetail {
    PersonSummary person;
    std::vector<std::pair<std::string, std::string>> conversations;  // (prefix, source)
    std::vector<TimelineItem> timeline;                              // at most 40, newest first
    std::vector<Fact> promises;                                      // newest first
    std::vector<Fact> decisions;                                     // newest first
    std::vector<TimelineItem> upcoming;                              // at most 5 calendar weeks, soonest first
    std::vector<std::string> groups;                                 // groups the person speaks in
    Reliability reliability;
};

// Promise counters over the last `days` days (promises not dismissed).
struct TrackRecord {
    std::int64_t kept = 0;           // the user's, done
    std::int64_t kept_with_due = 0;  // the user's, done, with a due time
    std::int64_t on_time = 0;        // ... resolved no later than 6 hours after it
    std::int64_t open = 0;           // the user's, open
    std::int64_t overdue = 0;        // the user's, open, due before now
    std::int64_t closed_for_you = 0; // done by the program ("auto" or "reminders"), either direction
    std::int64_t owed_kept = 0;      // other people's, done
    std::int64_t owed_open = 0;      // other people's, open
    std::int64_t days = 0;           // the days asked for
    bool operator==(const TrackRecord&) const = default;
};

// The promise-quality figures shown with the promise list.
struct PromiseQuality {
    bool hiding_unsure = false;              // a confidence floor above 0 is in force
    std::int64_t hidden = 0;                 // open promises in the view window below the floor
    double dismiss_rate = 0.0;               // dismissed ÷ verdicts; 0 without verdicts
    std::int64_t verdicts = 0;               // the user's last verdicts counted, at most 100
    std::optional<selftest::Score> selftest; // the last stored self-test score
    std::optional<std::string> warning;
};

// People and groups with at least one conversation whose key holds the person key of `query`
// (an empty query matches all), most recent contact first (none last), at most `limit`.
Result<std::vector<PersonSummary>> people(db::Connection& conn, std::string_view query, std::int64_t limit);

// The page of the entry with exactly that key among the 10,000 most recently contacted; nothing
// when there is none. `now` bounds the upcoming weeks and the reliability year; open facts are
// shown from `since` on.
Result<std::optional<PersonDetail>> person_detail(db::Connection& conn, std::string_view key, std::int64_t now,
                                                  std::int64_t since);

// Promises, at most 300, latest due (or found) first: open ones from `since` on and at or above
// the confidence floor, with `include_done` also every done one; never dismissed ones.
// `direction` ("me" or "them") filters when given.
Result<std::vector<Fact>> promises(db::Connection& conn, const std::optional<std::string>& direction, bool include_done,
                                   std::int64_t since);

// The counters over promises found since `now` − `days` × 86,400 (saturated).
Result<TrackRecord> track_record(db::Connection& conn, std::int64_t now, std::int64_t days);

// Hidden unsure promises, the user's dismiss rate, the last self-test score and the warning.
Result<PromiseQuality> promise_quality(db::Connection& conn);

// A percentage with no decimals, written as printf's "%.0f" writes `share` × 100.
std::string percent(double share);

// ---------------------------------------------------------------------------------------------
// JSON forms (keys in this order; every key present)
// ---------------------------------------------------------------------------------------------

// {"path", "source", "heading", "content", "ts", "mention"}.
template <class Json>
void to_json(Json& j, const TimelineItem& t) {
    j = Json::object();
    j["path"] = t.path;
    j["source"] = t.source;
    j["heading"] = t.heading;
    j["content"] = t.content;
    j["ts"] = t.ts;
    j["mention"] = t.mention;
}

// {"key", "name", "kind", "sources", "lastContact", "openPromises"}.
template <class Json>
void to_json(Json& j, const PersonSummary& p) {
    j = Json::object();
    j["key"] = p.key;
    j["name"] = p.name;
    j["kind"] = p.kind;
    j["sources"] = p.sources;
    j["lastContact"] = detail::or_null<Json>(p.last_contact);
    j["openPromises"] = p.open_promises;
}

// {"youKept", "youTotal", "theyKept", "theyTotal"}.
template <class Json>
void to_json(Json& j, const Reliability& r) {
    j = Json::object();
    j["youKept"] = r.you_kept;
    j["youTotal"] = r.you_total;
    j["theyKept"] = r.they_kept;
    j["theyTotal"] = r.they_total;
}

// {"person", "conversations" ([prefix, source] pairs), "timeline", "promises", "decisions",
// "upcoming", "groups", "reliability"}.
template <class Json>
void to_json(Json& j, const PersonDetail& d) {
    j = Json::object();
    j["person"] = Json(d.person);
    Json conversations = Json::array();
    for (const auto& [prefix, source] : d.conversations) conversations.push_back(Json::array({prefix, source}));
    j["conversations"] = std::move(conversations);
    Json timeline = Json::array();
    for (const auto& t : d.timeline) timeline.push_back(Json(t));
    j["timeline"] = std::move(timeline);
    Json promises = Json::array();
    for (const auto& f : d.promises) promises.push_back(Json(f));
    j["promises"] = std::move(promises);
    Json decisions = Json::array();
    for (const auto& f : d.decisions) decisions.push_back(Json(f));
    j["decisions"] = std::move(decisions);
    Json upcoming = Json::array();
    for (const auto& t : d.upcoming) upcoming.push_back(Json(t));
    j["upcoming"] = std::move(upcoming);
    j["groups"] = d.groups;
    j["reliability"] = Json(d.reliability);
}

// {"kept", "keptWithDue", "onTime", "open", "overdue", "closedForYou", "owedKept", "owedOpen",
// "days"}.
template <class Json>
void to_json(Json& j, const TrackRecord& t) {
    j = Json::object();
    j["kept"] = t.kept;
    j["keptWithDue"] = t.kept_with_due;
    j["onTime"] = t.on_time;
    j["open"] = t.open;
    j["overdue"] = t.overdue;
    j["closedForYou"] = t.closed_for_you;
    j["owedKept"] = t.owed_kept;
    j["owedOpen"] = t.owed_open;
    j["days"] = t.days;
}

// {"hidingUnsure", "hidden", "dismissRate", "verdicts", "selftest", "warning"}.
template <class Json>
void to_json(Json& j, const PromiseQuality& q) {
    j = Json::object();
    j["hidingUnsure"] = q.hiding_unsure;
    j["hidden"] = q.hidden;
    j["dismissRate"] = q.dismiss_rate;
    j["verdicts"] = q.verdicts;
    j["selftest"] = q.selftest ? Json(*q.selftest) : Json(nullptr);
    j["warning"] = detail::or_null<Json>(q.warning);
}

}  // namespace graph
