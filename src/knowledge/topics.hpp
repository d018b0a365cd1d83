// Insights: the plans found in recent conversations, kept in the store.
//
// One plan rebuild loads the recent items of the store (`load`), finds candidate groups of them
// by keyword clustering (`cluster`), asks the connected cloud model which groups are plans
// (`plan_request`, read back by `plans_from_reply`), combines parts of one plan (`merge_request`,
// `apply_merge`), applies the user's corrections (`apply_feedback`) and replaces the stored plans
// (`store`). Every structure of a rebuild refers to an item by its index in the rebuild's item
// list. The functions of the first four sections are pure: they touch neither the store nor the
// clock and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/schemas.hpp"
#include "error.hpp"
#include "graph.hpp"
#include "graph/views.hpp"

namespace db {
class Connection;
}

namespace privacy {
struct SharingRules;
}

namespace cloud {
class Cloud;
struct Endpoints;
}

namespace keychain {
class KeyStore;
}

namespace topics {

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

using WordSet = std::unordered_set<std::string>;

// One stored chunk considered for plans.
struct Item {
    std::string path;
    // A note's own path; for every other source the path up to its last "/" (empty without one).
    std::string conversation;
    std::string source;
    std::string title;
    std::string content;
    WordSet words;
    std::int64_t ts = 0;  // the document time, Unix seconds
};

// A plan's next dated step.
struct Next {
    std::int64_t ts = 0;  // Unix seconds of the step's local date and time
    bool all_day = false;  // the reply gave no time of day
    std::string what;

    // {"ts", "allDay", "what"}.
    nlohmann::ordered_json to_json() const;
    bool operator==(const Next&) const = default;
};

// One plan found by the model.
struct Plan {
    std::string title;  // 1 to 70 bytes
    std::optional<std::string> outcome;
    std::string status;  // "planning", "decided" or "done"
    std::vector<std::string> decided;
    std::vector<std::string> open;
    std::optional<Next> next;
    std::vector<std::size_t> items;  // item indexes, each once

    bool operator==(const Plan&) const = default;
};

// One stored correction as a rebuild uses it.
struct Feedback {
    std::string kind;  // "not_plan" or "not_in_plan"
    std::string title;
    WordSet words;
    std::optional<std::string> prefix;

    bool operator==(const Feedback&) const = default;
};

// One candidate group of items that share bursting keywords.
struct Cluster {
    std::vector<std::size_t> items;  // at most 60, most keyword hits first, then newest first
    std::vector<std::string> keywords;  // strongest first
    float score = 0.0f;

    bool operator==(const Cluster&) const = default;
};

// A candidate sent to the model: its 0-based position in the candidate list and the items
// chosen as its excerpts, in prompt order.
struct Group {
    std::size_t candidate = 0;
    std::vector<std::size_t> items;

    bool operator==(const Group&) const = default;
};

// One plan as the plan list shows it.
struct TopicSummary {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> summary;
    std::string status;  // after aging: a plan quiet for 21 days without an upcoming step is "done"
    std::vector<std::string> decided;
    std::vector<std::string> open;  // empty when "done"
    std::optional<Next> next;
    std::int64_t items = 0;  // linked paths whose document is still stored
    std::vector<std::string> sources;
    std::vector<std::pair<std::string, std::string>> people;  // (person key, name)
    std::int64_t first_ts = 0;
    std::int64_t last_ts = 0;

    // {"id", "title", "summary", "status", "decided", "open", "next", "items", "sources", "people",
    // "firstTs", "lastTs"}; absent values are null.
    nlohmann::ordered_json to_json() const;
    bool operator==(const TopicSummary&) const = default;
};

// One plan's page.
struct TopicDetail {
    TopicSummary topic;
    std::vector<graph::TimelineItem> timeline;  // at most 60, newest first
    std::vector<graph::Fact> promises;
    std::vector<graph::Fact> decisions;

    // {"topic", "timeline", "promises", "decisions"}.
    nlohmann::ordered_json to_json() const;
};

// ---------------------------------------------------------------------------------------------
// Words and clustering
// ---------------------------------------------------------------------------------------------

// The distinctive words of `text`: lower-cased alphabetic tokens of at least 4 characters that
// are neither stop words nor in `names`. Chat lines ("[time] Name: text") count only after the
// speaker; "From: " and "To: " header lines count not at all.
WordSet words_of(std::string_view text, const WordSet& names);

// The share of `times` (Unix seconds, any order) that the busiest 14-day span holds; 1 when
// there are none. Single precision.
float burst(std::vector<std::int64_t> times);

// The candidate clusters of `items`, best first. The same items always give the same clusters:
// ties between keywords keep their first-seen order, ties between items their index order, ties
// between clusters the order of their first keyword.
std::vector<Cluster> cluster(const std::vector<Item>& items);

// ---------------------------------------------------------------------------------------------
// Prompts
// ---------------------------------------------------------------------------------------------

// The system message of the plan request.
std::string_view plan_instructions();
// The system message of the merge request.
std::string_view merge_instructions();
// Output token limits of the two requests.
inline constexpr std::uint32_t plan_max_tokens = 32'000;
inline constexpr std::uint32_t merge_max_tokens = 16'000;

// A content as it is sent: whole up to 360 bytes, else its first 359 bytes (back to a character
// boundary) and "…".
std::string shortened(std::string_view content);

// The 2 to 5 items of `candidate` that may be sent (shareable, open-fact items first, one per
// conversation first); empty when fewer than 2 qualify.
std::vector<std::size_t> excerpts_for(const Cluster& candidate, const std::vector<Item>& items,
                                      const privacy::SharingRules& rules,
                                      const std::unordered_set<std::string>& open_fact_paths);

// The groups of `candidates`, in candidate order, leaving out those without 2 excerpts.
std::vector<Group> groups_of(const std::vector<Cluster>& candidates, const std::vector<Item>& items,
                             const privacy::SharingRules& rules,
                             const std::unordered_set<std::string>& open_fact_paths);

struct PlanRequest {
    std::string user;  // the user message
    std::vector<std::size_t> excerpts;  // the item index of E1, E2, …
};

// The user message of the plan request. Dates are local, with English names. `feedback` is
// newest first; the titles of its first 15 "not_plan" corrections are named.
PlanRequest plan_request(std::int64_t now, const std::vector<Feedback>& feedback,
                         const std::vector<Cluster>& candidates, const std::vector<Group>& groups,
                         const std::vector<Item>& items);

// The user message of the merge request: "{n}. {title} — {outcome}" per plan.
std::string merge_request(const std::vector<Plan>& plans);

// ---------------------------------------------------------------------------------------------
// Reading the model's replies
// ---------------------------------------------------------------------------------------------

// Words that never count as plan words.
bool is_generic_plan_word(std::string_view word);

// (plan words, title words) of a plan: the words of its title, outcome and decided notes, and of
// its title alone, without the generic plan words. Person names are not removed.
std::pair<WordSet, WordSet> plan_words(std::string_view title, const std::optional<std::string>& outcome,
                                       const std::vector<std::string>& decided);

// The plan objects of a reply (under "plans" or "topics"), in order; empty when there are none.
std::vector<nlohmann::json> topic_objects(std::string_view reply);

// Why a reply cannot be used, or nothing when it can.
std::optional<std::string> unreadable(std::string_view reply, const std::vector<nlohmann::json>& objects);

// How many loaded items hold a word.
using WordFrequency = std::unordered_map<std::string, std::size_t>;

// Whether `item` is about a plan: it shares two plan words with it, or one title word found in
// fewer than 13 loaded items.
bool about_plan(const Item& item, const WordSet& plan_words, const WordSet& title_words,
                const WordFrequency& frequency);

// The plans of a reply's objects, in object order. Whatever does not read cleanly is skipped;
// every plan's items lie inside `items`.
std::vector<Plan> plans_from_reply(const std::vector<nlohmann::json>& objects, const std::vector<Group>& groups,
                                   const std::vector<std::size_t>& excerpts, const std::vector<Cluster>& candidates,
                                   const std::vector<Item>& items);

// The plans after the merge answer's objects, most items first. `now` is Unix seconds.
std::vector<Plan> apply_merge(std::vector<Plan> plans, const std::vector<nlohmann::json>& objects, std::int64_t now);

// Applies the user's corrections (newest first) in place: drops the plans they call no plan and
// the items of conversations they call no part of one; a plan left without items is dropped.
void apply_feedback(std::vector<Plan>& plans, const std::vector<Feedback>& feedback, const std::vector<Item>& items);

// ---------------------------------------------------------------------------------------------
// The store
//
// Every routine returns the store's failure (`Db`) of its first failing statement or row.
// ---------------------------------------------------------------------------------------------

// Every stored chunk except reminders: notes of any age, others dated `since` or later, in the
// store's row order, with their words (person names left out).
Result<std::vector<Item>> load(db::Connection& conn, std::int64_t since);

// Replaces all stored plans and their links, sets "topics_built" to `now` and "topics_requested"
// to "0", all in one transaction. On failure the previous plans stay whole. A plan item outside
// `items` is refused (`Other`) before anything is written.
Status store(db::Connection& conn, const std::vector<Plan>& plans, const std::vector<Item>& items, std::int64_t now);

// The newest 500 corrections, newest first.
Result<std::vector<Feedback>> load_feedback(db::Connection& conn);

// Records the user's correction of a stored plan and applies it to the stored plans at once:
// "not_plan" removes the plan; "not_in_plan" with `path` removes the plan's links to that
// conversation (to that one note, for a note) and the plan when none is left. A plan that is not
// stored is no error and nothing is recorded. Another kind, or "not_in_plan" without a path, is
// the `Other` failure "unknown correction {kind}". The statements share no transaction.
Status give_feedback(db::Connection& conn, std::int64_t id, std::string_view kind,
                     const std::optional<std::string>& path);

// Every stored plan that still has a document (or only the one with `id`), for the plan list:
// upcoming steps first (soonest first), then the other open plans (latest activity first), then
// the done ones. Aging is shown, never written back.
Result<std::vector<TopicSummary>> summaries(db::Connection& conn, std::optional<std::int64_t> id);

// One plan's page: its summary, its newest 60 excerpts, and the facts of its documents (open
// ones only from `since`, dismissed ones never). Nothing when the plan is not stored or none of
// its documents is left.
Result<std::optional<TopicDetail>> detail(db::Connection& conn, std::int64_t id, std::int64_t since);

// ---------------------------------------------------------------------------------------------
// The rebuild
// ---------------------------------------------------------------------------------------------

// What a rebuild needs to name plans: the connected cloud back-end, the sharing rules and the
// sharing log's path. Built afresh from the settings files for every due rebuild.
class CloudNamer {
public:
    // The namer of the settings in `data_dir` ("cloud.json", "sharing.json"), with the key from
    // `keys` and requests sent to `endpoints`; none when no provider is connected or no back-end
    // can be built from the settings. Blocks on the files and the key store.
    static std::optional<CloudNamer> from_settings(const std::filesystem::path& data_dir, keychain::KeyStore& keys,
                                                   const cloud::Endpoints& endpoints);
    // The same with the system's key store and the providers' own addresses.
    static std::optional<CloudNamer> from_settings(const std::filesystem::path& data_dir);

    const cloud::Cloud& cloud() const { return *cloud_; }
    const privacy::SharingRules& rules() const { return *rules_; }
    // "shared-log.jsonl" in the data folder.
    const std::filesystem::path& log_path() const { return log_path_; }

private:
    std::shared_ptr<const cloud::Cloud> cloud_;
    std::shared_ptr<const privacy::SharingRules> rules_;
    std::filesystem::path log_path_;
};

// Makes the namer of a due rebuild (or none).
using NamerSource = std::function<std::optional<CloudNamer>()>;
// `CloudNamer::from_settings` over `data_dir`, `keys` (which must outlive the source) and
// `endpoints`.
NamerSource namer_source(std::filesystem::path data_dir, keychain::KeyStore& keys, const cloud::Endpoints& endpoints);

// Publishes the extraction status as running with the given paused text ("Finding plans"). The
// caller writes running false and no text once the step has returned.
using StatusWriter = std::function<void(std::string_view paused)>;

// The plan rebuild step of the extractor's idle cycle, on the extractor's own connection: when
// due (asked for by meta "topics_requested" = "1", or more than 12 hours after "topics_built"),
// finds candidates, asks the namer's cloud model which are plans (recording the excerpts in the
// sharing log first) and replaces the stored plans; without a namer it clears them. Blocks while
// the model answers; no transaction is open meanwhile, so other connections keep seeing the
// previous plans. Every failure is logged and swallowed; "topics_requested" is "0" afterwards.
void rebuild(db::Connection& conn, const NamerSource& namer, const StatusWriter& status);

}  // namespace topics
