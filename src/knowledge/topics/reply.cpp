// Plans read from the model's replies, the merge answer and the user's corrections. The replies
// are untrusted: every number is range-checked before it is used, and anything that does not
// read cleanly is skipped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "jsonutil.hpp"
#include "modeljson.hpp"
#include "timefmt.hpp"
#include "topics.hpp"
#include "unicode.hpp"

namespace topics {
namespace {

using json = nlohmann::json;

// Words dropped from every plan word set by is_generic_plan_word, so common planning vocabulary
// alone never ties an excerpt to a plan. Matching is exact and case-sensitive.
constexpr std::string_view generic_words[] = {
    "group", "groups", "discussing", "discussed", "discussion", "discussions", "plan", "plans", "planning",
    "planned", "focusing", "focus", "around", "between", "their", "user", "users", "whether", "later", "next",
    "week", "weeks", "month", "months", "date", "dates", "after", "before", "other", "people", "friends",
    "family", "members", "sharing", "shared", "talking", "asked", "asking", "decided", "deciding", "agreed",
    "still", "being", "event", "details", "possible", "options", "everyone", "together", "trying", "making",
    "getting",
};
// Pins the list length, so adding or removing a word without updating the count fails to compile.
static_assert(std::size(generic_words) == 52);

// Counted in bytes of the std::string, not characters. A reply title over this drops the whole
// plan in plans_from_reply, while an over-long merge title only leaves the base plan's title in
// place.
constexpr std::size_t max_title_bytes = 70;
// In about_plan, a single shared title word counts only when fewer than this many loaded items
// contain it.
constexpr std::size_t rare_word_limit = 13;
constexpr std::int64_t day_s = 86'400;

// Returns a reference to a static null value when `object` is not an object or lacks `key`, so
// callers can test the type of a missing field without checking presence first.
const json& member(const json& object, const char* key) {
    static const json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The integers of a reference value: the elements of an array that read as integers, or the
// value itself read as one.
std::vector<std::int64_t> references(const json& value) {
    std::vector<std::int64_t> out;
    if (value.is_array()) {
        for (const auto& e : value) {
            // Elements that modeljson::integer rejects are skipped, so one bad entry does not
            // discard the rest of the list.
            if (auto n = modeljson::integer(e)) out.push_back(*n);
        }
    } else if (auto n = modeljson::integer(value)) {
        out.push_back(*n);
    }
    return out;
}

// Position `n` (1-based) of a list of `size` entries, when it lies in it.
std::optional<std::size_t> one_based(std::int64_t n, std::size_t size) {
    // Negatives and zero are rejected before the unsigned cast, so they cannot wrap. With size 3:
    // n=3 gives index 2, and n=4 or n=0 gives nothing.
    if (n < 1) return std::nullopt;
    const auto u = static_cast<std::uint64_t>(n);
    if (u > size) return std::nullopt;
    return static_cast<std::size_t>(u - 1);
}

bool contains(const std::vector<std::size_t>& list, std::size_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Always yields one of "planning", "decided" or "done". A non-string or unknown value falls back
// to "planning", and " Booked " is trimmed and lower-cased to "booked", which gives "decided".
std::string status_of(const json& value) {
    if (!value.is_string()) return "planning";
    const std::string s = unicode::lower(unicode::trim(value.get_ref<const std::string&>()));
    if (s == "done" || s == "decided" || s == "planning") return s;
    if (s == "past" || s == "finished" || s == "completed") return "done";
    if (s == "booked" || s == "settled" || s == "confirmed") return "decided";
    return "planning";
}

// A readable date is required; otherwise there is no next step. The time comes from "time" or from
// the date string itself, and "what" defaults to "Next step".
std::optional<Next> next_of(const json& n) {
    const json& date_value = member(n, "date");
    const auto date = modeljson::date(date_value);
    if (!date) return std::nullopt;
    auto time = modeljson::time(member(n, "time"));
    // The date string is only read for a time when it contains a 'T', as a combined date-time
    // would.
    if (!time && date_value.is_string() && date_value.get_ref<const std::string&>().find('T') != std::string::npos) {
        time = modeljson::time(date_value);
    }
    // Without a time, the default TimeOfDay is used, and the step is marked all-day below.
    const modeljson::TimeOfDay at = time.value_or(modeljson::TimeOfDay{});
    const auto ts = timefmt::from_local(date->year, date->month, date->day, at.hour, at.minute, at.second);
    // A date and time that timefmt::from_local cannot turn into a timestamp drops the next step
    // rather than the plan.
    if (!ts) return std::nullopt;
    return Next{*ts, !time.has_value(), modeljson::text(member(n, "what")).value_or("Next step")};
}

// Reads the environment on every call, so plans_from_reply reads it once and keeps the answer.
bool debug_on() { return std::getenv("VANTEL_DEBUG_TOPICS") != nullptr; }

// Sorted so the debug output does not depend on the set's iteration order.
std::string debug_words(const WordSet& words) {
    std::vector<std::string_view> sorted(words.begin(), words.end());
    std::sort(sorted.begin(), sorted.end());
    std::string out = "{";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ", ";
        out += jsonutil::dump(json(std::string(sorted[i])));
    }
    return out + "}";
}

// Case folding covers ASCII letters only; other bytes must match exactly, so "Book Hall" equals
// "book hall".
bool same_note(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Keeps the first spelling of each note. Because `into` grows inside the loop, repeats within
// `notes` itself are dropped too.
void add_notes(std::vector<std::string>& into, const std::vector<std::string>& notes) {
    for (const auto& n : notes) {
        if (std::none_of(into.begin(), into.end(), [&](const std::string& have) { return same_note(have, n); })) {
            into.push_back(n);
        }
    }
}

// `now` − 86,400 without overflowing at the low end.
std::int64_t day_before(std::int64_t now) {
    // If `now` lies within a day of the minimum, the subtraction would overflow, so the minimum is
    // returned instead.
    return now < std::numeric_limits<std::int64_t>::min() + day_s ? std::numeric_limits<std::int64_t>::min()
                                                                   : now - day_s;
}

}  // namespace

bool is_generic_plan_word(std::string_view word) {
    return std::find(std::begin(generic_words), std::end(generic_words), word) != std::end(generic_words);
}

// Returns all plan words first and title words second, both without generic words. Fields are
// joined with newlines so words from adjacent fields cannot fuse. The name set passed is empty, so
// person names are not removed here, unlike in load.
std::pair<WordSet, WordSet> plan_words(std::string_view title, const std::optional<std::string>& outcome,
                                       const std::vector<std::string>& decided) {
    static const WordSet no_names;
    WordSet title_words = words_of(title, no_names);
    std::erase_if(title_words, [](const std::string& w) { return is_generic_plan_word(w); });
    std::string text(title);
    text += "\n";
    text += outcome.value_or("");
    text += "\n";
    for (std::size_t i = 0; i < decided.size(); ++i) {
        if (i > 0) text += "\n";
        text += decided[i];
    }
    WordSet words = words_of(text, no_names);
    std::erase_if(words, [](const std::string& w) { return is_generic_plan_word(w); });
    return {std::move(words), std::move(title_words)};
}

// A reply that is not a JSON object gives no plans. Otherwise the entries come from the "plans" or
// "topics" list.
std::vector<json> topic_objects(std::string_view reply) {
    const json object = modeljson::object(reply);
    if (!object.is_object()) return {};
    const auto list = modeljson::list(object, {"plans", "topics"});
    return std::vector<json>(list.begin(), list.end());
}

// Returns a reason only when the reply should count as a failed answer. With no objects, a reply
// whose text contains "[]" once whitespace is removed, such as {"plans": [ ]}, is an honest empty
// answer. One or two objects always pass. Three or more fail only when none has an integer excerpt
// reference.
std::optional<std::string> unreadable(std::string_view reply, const std::vector<json>& objects) {
    if (objects.empty()) {
        std::u32string kept;
        for (char32_t c : unicode::decode(reply)) {
            if (!unicode::is_white_space(c)) kept.push_back(c);
        }
        if (kept.find(U"[]") != std::u32string::npos) return std::nullopt;
        return "no plans in the expected format";
    }
    if (objects.size() < 3) return std::nullopt;
    const bool any_readable = std::any_of(objects.begin(), objects.end(),
                                          [](const json& o) { return !references(member(o, "excerpts")).empty(); });
    if (any_readable) return std::nullopt;
    return "plans without readable excerpt references";
}

// An item is about the plan when it shares at least two plan words, or exactly one word that is in
// the title and rare. For example, "venue" in the title counted in 5 items passes, but counted in
// 13 it does not. A word with no count also passes.
bool about_plan(const Item& item, const WordSet& plan_words_, const WordSet& title_words,
                const WordFrequency& frequency) {
    std::size_t shared = 0;
    const std::string* only = nullptr;
    for (const auto& w : plan_words_) {
        if (!item.words.contains(w)) continue;
        // Returns as soon as a second shared word is found, so `only` matters only for the
        // single-word case.
        if (++shared >= 2) return true;
        only = &w;
    }
    // `shared != 1` is tested first, so `only` has been set whenever it is dereferenced.
    if (shared != 1 || !title_words.contains(*only)) return false;
    auto it = frequency.find(*only);
    return it == frequency.end() || it->second < rare_word_limit;
}

// For each reply object, this resolves its group, validates the title, and keeps the referenced
// excerpts that belong to the group and pass about_plan. It then widens the plan with the
// candidate cluster's items from the same conversations. Objects that fail any check are skipped
// whole.
std::vector<Plan> plans_from_reply(const std::vector<json>& objects, const std::vector<Group>& groups,
                                   const std::vector<std::size_t>& excerpts, const std::vector<Cluster>& candidates,
                                   const std::vector<Item>& items) {
    // Shared by all objects in this call: each word's count of containing items is computed once
    // and reused by later plans.
    WordFrequency frequency;
    std::vector<Plan> plans;
    const bool debug = debug_on();
    for (const auto& object : objects) {
        const auto group_number = modeljson::integer(member(object, "group"));
        if (!group_number || *group_number < 1) continue;
        // The reply's 1-based "group" is compared with each Group's `candidate` index, not with
        // the group's position in `groups`.
        const auto position = static_cast<std::uint64_t>(*group_number) - 1;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.candidate == position; });
        // A group pointing past `candidates` is skipped, so the index below stays in range.
        if (group == groups.end() || group->candidate >= candidates.size()) continue;
        const Cluster& candidate = candidates[group->candidate];

        auto title = modeljson::text(member(object, "title"));
        if (!title || title->empty() || title->size() > max_title_bytes) continue;

        Plan plan;
        plan.title = std::move(*title);
        plan.outcome = modeljson::text(member(object, "outcome"));
        // "summary" is accepted when "outcome" is missing.
        if (!plan.outcome) plan.outcome = modeljson::text(member(object, "summary"));
        plan.decided = modeljson::strings(member(object, "decided"), 4);

        const auto [words, title_words] = plan_words(plan.title, plan.outcome, plan.decided);
        for (const auto& w : words) {
            if (frequency.contains(w)) continue;
            std::size_t count = 0;
            for (const auto& it : items) count += it.words.contains(w) ? 1 : 0;
            frequency.emplace(w, count);
        }

        const json& excerpt_value = member(object, "excerpts");
        std::vector<std::size_t> kept;
        // Excerpt numbers are 1-based positions in `excerpts`, which maps them to item indices.
        // Items outside the referenced group are dropped even when they exist.
        for (auto n : references(excerpt_value)) {
            const auto at = one_based(n, excerpts.size());
            if (!at) continue;
            const std::size_t item = excerpts[*at];
            if (item >= items.size() || !contains(group->items, item)) continue;
            if (about_plan(items[item], words, title_words, frequency)) kept.push_back(item);
        }
        if (debug) {
            // Writes to stderr only; it shows each plan's words and how many referenced excerpts
            // survived.
            std::fprintf(stderr, "  %s words %s \u2192 %zu of %s excerpts about it\n",
                         jsonutil::dump(json(plan.title)).c_str(), debug_words(words).c_str(), kept.size(),
                         jsonutil::dump(excerpt_value).c_str());
        }
        // A plan with no referenced excerpt about it is dropped, so every stored plan has at least
        // one item.
        if (kept.empty()) continue;

        // Holds views into `items`' conversation strings, which outlive this set because `items`
        // is a const reference for the whole call.
        std::unordered_set<std::string_view> conversations;
        for (auto i : kept) conversations.insert(items[i].conversation);
        // Candidate items come first, in cluster order. The kept excerpts are appended after them,
        // each only once.
        for (auto i : candidate.items) {
            if (i >= items.size() || !conversations.contains(items[i].conversation)) continue;
            if (contains(plan.items, i)) continue;
            if (about_plan(items[i], words, title_words, frequency)) plan.items.push_back(i);
        }
        for (auto i : kept) {
            if (!contains(plan.items, i)) plan.items.push_back(i);
        }

        plan.status = status_of(member(object, "status"));
        plan.open = modeljson::strings(member(object, "open"), 3);
        plan.next = next_of(member(object, "next"));
        plans.push_back(std::move(plan));
    }
    return plans;
}

// Each merge object lists 1-based plan numbers in "ids". A plan is used by the first object that
// names it, and later objects ignore it. A single id copies the plan unchanged. Plans never named
// are appended unchanged, and the result is ordered by item count, largest first.
std::vector<Plan> apply_merge(std::vector<Plan> plans, const std::vector<json>& objects, std::int64_t now) {
    std::vector<bool> taken(plans.size(), false);
    std::vector<Plan> result;
    for (const auto& object : objects) {
        std::vector<std::size_t> kept;
        for (auto k : references(member(object, "ids"))) {
            const auto at = one_based(k, plans.size());
            // Out-of-range ids and ids already used by an earlier object are dropped, and an
            // object left with none is skipped.
            if (at && !taken[*at]) kept.push_back(*at);
        }
        if (kept.empty()) continue;
        for (auto k : kept) taken[k] = true;
        if (kept.size() == 1) {
            result.push_back(plans[kept.front()]);
            continue;
        }

        // The base is the plan with the most items, and ties go to the later one because of >=.
        // With sizes 3, 5, 5, the third plan wins.
        std::size_t base = kept.front();
        for (auto k : kept) {
            if (plans[k].items.size() >= plans[base].items.size()) base = k;
        }
        // Only the title and outcome come from the base; every other field is rebuilt below.
        Plan merged;
        merged.title = plans[base].title;
        merged.outcome = plans[base].outcome;
        // The reply's title replaces the base title only if it is non-empty after trimming and at
        // most max_title_bytes; the outcome only needs to be non-empty.
        const json& title = member(object, "title");
        if (title.is_string()) {
            std::string t = unicode::trim(title.get_ref<const std::string&>());
            if (!t.empty() && t.size() <= max_title_bytes) merged.title = std::move(t);
        }
        const json& outcome = member(object, "outcome");
        if (outcome.is_string()) {
            std::string o = unicode::trim(outcome.get_ref<const std::string&>());
            if (!o.empty()) merged.outcome = std::move(o);
        }
        auto any_status = [&](std::string_view s) {
            return std::any_of(kept.begin(), kept.end(), [&](std::size_t k) { return plans[k].status == s; });
        };
        // "planning" wins if any plan is still planning, then "decided", then "done". The last
        // fallback covers statuses outside these three.
        merged.status = any_status("planning") ? "planning"
                        : any_status("decided") ? "decided"
                        : any_status("done")    ? "done"
                                                : "planning";
        // Notes and items are unioned in `kept` order. Notes are deduplicated case-insensitively,
        // and items keep their first-seen order.
        for (auto k : kept) {
            add_notes(merged.decided, plans[k].decided);
            add_notes(merged.open, plans[k].open);
            for (auto i : plans[k].items) {
                if (!contains(merged.items, i)) merged.items.push_back(i);
            }
        }
        // The caps keep the earliest notes, that is, those from plans listed first in "ids".
        if (merged.decided.size() > 5) merged.decided.resize(5);
        if (merged.open.size() > 4) merged.open.resize(4);

        // The next step chosen is the soonest one no more than a day old. If none is that recent,
        // the latest one is used. With now=1,000,000 and steps at 900,000 and 2,000,000, the
        // cutoff is 913,600, so 2,000,000 is chosen.
        const std::int64_t recent = day_before(now);
        const Next* soonest = nullptr;
        const Next* latest = nullptr;
        for (auto k : kept) {
            if (!plans[k].next) continue;
            const Next& n = *plans[k].next;
            if (n.ts >= recent && (soonest == nullptr || n.ts < soonest->ts)) soonest = &n;
            if (latest == nullptr || n.ts >= latest->ts) latest = &n;
        }
        if (const Next* chosen = soonest != nullptr ? soonest : latest) merged.next.emplace(*chosen);
        result.push_back(std::move(merged));
    }
    // `plans` is taken by value, so unused plans can be moved out; merged plans were copied from
    // it earlier.
    for (std::size_t k = 0; k < plans.size(); ++k) {
        if (!taken[k]) result.push_back(std::move(plans[k]));
    }
    // The stable sort keeps merge results in object order ahead of leftover plans of equal size.
    std::stable_sort(result.begin(), result.end(),
                     [](const Plan& a, const Plan& b) { return a.items.size() > b.items.size(); });
    return result;
}

// Feedback applies to a plan when they share at least two words and the shared count divided by
// the union size is at least 0.3. With 6 plan words, 4 feedback words and 2 shared, the ratio is
// 2/8 = 0.25, so it is ignored; with 3 shared it is 3/7, so it applies. The plan is erased when
// "not_plan" applies or when it is left without items.
void apply_feedback(std::vector<Plan>& plans, const std::vector<Feedback>& feedback, const std::vector<Item>& items) {
    std::erase_if(plans, [&](Plan& plan) {
        const WordSet words = plan_words(plan.title, plan.outcome, plan.decided).first;
        for (const auto& f : feedback) {
            std::size_t shared = 0;
            for (const auto& w : f.words) shared += words.contains(w) ? 1 : 0;
            if (shared < 2) continue;
            // Keeps the divisor at least 1.
            const std::size_t uni = std::max<std::size_t>(1, words.size() + f.words.size() - shared);
            if (!(static_cast<float>(shared) / static_cast<float>(uni) >= 0.3f)) continue;
            if (f.kind == "not_plan") return true;
            if (f.kind == "not_in_plan" && f.prefix) {
                // Compares against the item's conversation, which conversation_of in store.cpp
                // builds the same way give_feedback builds the prefix: a note's full path,
                // otherwise its folder.
                std::erase_if(plan.items, [&](std::size_t i) { return i < items.size() && items[i].conversation == *f.prefix; });
            }
        }
        return plan.items.empty();
    });
}

}  // namespace topics
