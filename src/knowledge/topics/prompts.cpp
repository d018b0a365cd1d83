// The excerpts chosen for the model and the texts of the plan and merge requests.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "privacy.hpp"
#include "timefmt.hpp"
#include "topics.hpp"
#include "unicode.hpp"

namespace topics {
namespace {

// The system message of the plan request. The "group" it asks for is the number in plan_request's
// "## Group n" heading (the candidate's 1-based position). "excerpts" holds E-numbers, which
// PlanRequest::excerpts maps back to item indexes.
constexpr std::string_view plan_text =
    "You find the user's plans in their personal conversations, for a page that lists only what's worth keeping "
    "track of. You get numbered candidate groups of excerpts (E1, E2, \u2026) from their chats, email, notes and "
    "calendar, grouped only because they share some words. Most groups are not plans.\n"
    "A plan takes real arranging and matters for more than a day: a trip, an event or occasion with a date, a "
    "booking, a significant purchase, money lent, owed or split between people, a move, a work or personal "
    "project, an appointment the user has to remember, or a decision still being made.\n"
    "Not plans: everyday errands and small logistics (coffee, meals, pick-ups and drop-offs, gym, haircuts, "
    "deliveries of small items), small talk, jokes, dares, banter, memes, news, opinions, general life updates, "
    "and things that only concern other people.\n"
    "A group may hold one plan, several unrelated plans (split them), or none. Give each plan only the excerpts "
    "that are about it.\n"
    "For each plan:\n"
    "- title: specific, 3-6 words, with the place, object or date when known (\"Japan trip, October 2026\", "
    "\"New sofa from IKEA\").\n"
    "- outcome: one sentence on what is being planned or decided, addressing the user as \"you\".\n"
    "- status: \"done\" if it already happened, was completed or its dates are before today; \"decided\" if it's "
    "settled and still ahead; \"planning\" if it's still being worked out and still ahead.\n"
    "- decided: up to 4 short notes of what's agreed (dates, bookings, prices, amounts, who's going), addressing "
    "the user as \"you\". Only what the excerpts say.\n"
    "- open: up to 3 real questions someone still has to answer or things still to choose (e.g. \"Which hotel in "
    "Osaka\"). Not \"whether it happened\" or \"whether you agreed\". Empty if none, and always empty when done.\n"
    "- next: the next dated step after today, if the excerpts give one: {\"date\": \"YYYY-MM-DD\", \"time\": "
    "\"HH:MM\" or null, \"what\": \"short label\"}; otherwise null.\n"
    "- excerpts: the E-numbers about it.\n"
    "If you can't state a concrete outcome with at least one specific detail (a date, place, amount or booking), "
    "it isn't a plan: leave it out. A few real plans are better than many weak ones.\n"
    "Reply with JSON only: {\"plans\": [{\"group\": 1, \"title\": \"...\", \"outcome\": \"...\", \"status\": "
    "\"planning\", \"decided\": [], \"open\": [], \"next\": null, \"excerpts\": [1, 2]}]}. Write in English.";

// The system message of the merge request; its "ids" are the 1-based positions that merge_request
// writes before each plan.
constexpr std::string_view merge_text =
    "These plans were found in the user's conversations. Combine only the ones that are parts of one specific "
    "plan (e.g. the Japan trip's hotel, sights, food and visa paperwork become \"Japan trip, October 2026\").\n"
    "Never combine plans just because they are the same kind of thing: separate payments, separate meetups, "
    "separate purchases and different trips each stay their own plan. Most plans are not combined with "
    "anything; return those unchanged with their own id.\n"
    "Reply with JSON only: {\"plans\": [{\"title\": \"specific 3-6 word title for the whole\", \"outcome\": "
    "\"one sentence\", \"ids\": [1, 4]}]}. Use every id exactly once.";

// At most this many excerpts go out per group.
constexpr std::size_t max_excerpts = 5;
// At most this many of a cluster's keywords are named in a group's "Shared words" line.
constexpr std::size_t max_shared_words = 8;
// At most this many "not_plan" titles are named in the prompt.
constexpr std::size_t max_not_plan_titles = 15;
// A content of up to 360 bytes goes whole. A longer one keeps at most 359 bytes plus the 3-byte
// "…", so at most 362 bytes are sent.
constexpr std::size_t max_whole_bytes = 360;
constexpr std::size_t cut_bytes = 359;

// An excerpt's date: local, English names; empty when the calendar cannot show the time.
std::string excerpt_date(std::int64_t ts) { return timefmt::format(ts, "%a %-d %b %Y"); }

}  // namespace

// Both return views of constants with static storage, so they stay valid for the whole run.
std::string_view plan_instructions() { return plan_text; }
std::string_view merge_instructions() { return merge_text; }

std::string shortened(std::string_view content) {
    if (content.size() <= max_whole_bytes) return std::string(content);
    std::size_t cut = cut_bytes;
    while (cut > 0 && !unicode::is_char_boundary(content, cut)) --cut;
    std::string out(content.substr(0, cut));
    out += "\u2026";
    return out;
}

std::vector<std::size_t> excerpts_for(const Cluster& candidate, const std::vector<Item>& items,
                                      const privacy::SharingRules& rules,
                                      const std::unordered_set<std::string>& open_fact_paths) {
    std::vector<std::size_t> order;
    for (auto i : candidate.items) {
        // Drops indexes outside `items` and items whose source and path the sharing rules refuse,
        // so nothing unshareable can reach the prompt. The cluster's order (most keyword hits,
        // then newest) is kept.
        if (i < items.size() && rules.allows_path(items[i].source, items[i].path)) order.push_back(i);
    }
    // Items with an open fact move to the front. Within each half the cluster's order is kept.
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t i) { return open_fact_paths.contains(items[i].path); });

    std::vector<std::size_t> taken;
    // Views into `items`, which outlive this function. The first pass takes the first item of each
    // conversation.
    std::unordered_set<std::string_view> conversations;
    for (auto i : order) {
        if (conversations.insert(items[i].conversation).second) taken.push_back(i);
    }
    // One item per conversation can still give more than 5 excerpts; the best 5 stay.
    if (taken.size() > max_excerpts) taken.resize(max_excerpts);
    // Free places are filled from `order` with items not yet taken, so a second item of a
    // conversation comes only after every conversation has one. For example, order a1, a2, b1 (a1
    // and a2 from one conversation) gives a1, b1, a2.
    if (taken.size() < max_excerpts) {
        const std::unordered_set<std::size_t> first(taken.begin(), taken.end());
        for (auto i : order) {
            if (taken.size() >= max_excerpts) break;
            if (!first.contains(i)) taken.push_back(i);
        }
    }
    // A single excerpt gives the model nothing to group, so the candidate is left out (groups_of
    // skips empty results).
    if (taken.size() < 2) taken.clear();
    return taken;
}

// Each group keeps its candidate's own index, so numbering gaps appear. With candidates 0, 1 and 2
// and candidate 1 unshareable, the prompt shows "Group 1" and "Group 3".
std::vector<Group> groups_of(const std::vector<Cluster>& candidates, const std::vector<Item>& items,
                             const privacy::SharingRules& rules,
                             const std::unordered_set<std::string>& open_fact_paths) {
    std::vector<Group> groups;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        auto chosen = excerpts_for(candidates[c], items, rules, open_fact_paths);
        if (!chosen.empty()) groups.push_back({c, std::move(chosen)});
    }
    return groups;
}

PlanRequest plan_request(std::int64_t now, const std::vector<Feedback>& feedback,
                         const std::vector<Cluster>& candidates, const std::vector<Group>& groups,
                         const std::vector<Item>& items) {
    PlanRequest req;
    std::string& out = req.user;
    // Today's date uses the same format as the excerpts' dates, so the model can compare them.
    out += "Today is " + excerpt_date(now) + ".\n\n";

    std::vector<std::string_view> not_plans;
    // Feedback is newest first, so these are the 15 newest "not_plan" titles; "not_in_plan"
    // entries count toward nothing.
    for (const auto& f : feedback) {
        if (not_plans.size() >= max_not_plan_titles) break;
        if (f.kind == "not_plan") not_plans.push_back(f.title);
    }
    if (!not_plans.empty()) {
        out += "The user said these are NOT plans; leave out anything like them: ";
        for (std::size_t i = 0; i < not_plans.size(); ++i) {
            if (i > 0) out += "; ";
            out += not_plans[i];
        }
        out += ".\n\n";
    }

    for (const auto& g : groups) {
        // A group pointing past the candidate list is skipped whole.
        if (g.candidate >= candidates.size()) continue;
        const Cluster& c = candidates[g.candidate];
        // A group's keywords come from all its items, private ones included: only a word that the
        // excerpts sent below carry themselves may go with them.
        WordSet sent;
        for (auto i : g.items) {
            if (i >= items.size()) continue;
            // Words are taken from exactly the title and shortened content that are sent. The
            // empty names set means no word is removed as a name here.
            sent.merge(words_of(items[i].title + "\n" + shortened(items[i].content), {}));
        }
        // The heading uses the candidate's position plus one, not the group's position, matching
        // what the model answers as "group".
        out += "## Group " + std::to_string(g.candidate + 1) + "\nShared words: ";
        std::size_t written = 0;
        // Keywords stay strongest first; one that no sent excerpt carries is skipped and does not
        // count toward the 8.
        for (const auto& keyword : c.keywords) {
            if (written >= max_shared_words) break;
            if (!sent.contains(keyword)) continue;
            if (written++ > 0) out += ", ";
            out += keyword;
        }
        out += "\n";
        for (auto i : g.items) {
            if (i >= items.size()) continue;
            const Item& it = items[i];
            // E-numbers run on across all groups and never restart. E-number n is the item
            // req.excerpts[n-1], and only in-range items get one.
            req.excerpts.push_back(i);
            out += "\nE" + std::to_string(req.excerpts.size()) + " [" + it.source;
            // Notes go without a date; every other source shows its document date.
            if (it.source != "notes") out += " \u00b7 " + excerpt_date(it.ts);
            out += "] " + it.title + "\n" + shortened(it.content) + "\n";
        }
        out += "\n";
    }
    return req;
}

// Plans are numbered from 1 in list order. A plan without an outcome still gets " — " followed by
// nothing.
std::string merge_request(const std::vector<Plan>& plans) {
    std::string out;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (i > 0) out += "\n";
        out += std::to_string(i + 1) + ". " + plans[i].title + " \u2014 " + plans[i].outcome.value_or("");
    }
    return out;
}

}  // namespace topics
