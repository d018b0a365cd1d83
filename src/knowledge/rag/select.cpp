// Passage selection: candidates from several store searches, filtered by scope and distance,
// scored by closeness, recency and how they were found, then ordered for the question's kind.
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "db.hpp"
#include "rag.hpp"
#include "rag/internal.hpp"

namespace rag {
namespace {

using db::SearchHit;
using Hits = std::vector<SearchHit>;

constexpr std::size_t kMaxChats = 6;
constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kPromiseLookback = 30 * kDay;
// Passages of conversations the question does not name survive only when this close.
constexpr double kOtherChatDistance = 0.35;

// k × factor without wrapping; the store clamps what it cannot serve.
std::size_t times(std::size_t k, std::size_t factor) {
    constexpr auto top = std::numeric_limits<std::size_t>::max();
    return k > top / factor ? top : k * factor;
}

bool under(std::string_view path, std::string_view prefix) {
    return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::int64_t minus_saturating(std::int64_t now, std::int64_t span) {
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min();
    return now < bottom + span ? bottom : now - span;
}

// The candidates in order of arrival; a chunk already present keeps its first fields.
class Candidates {
public:
    void merge(Hits hits) {
        for (auto& h : hits) {
            if (index_.emplace(h.chunk_id, list_.size()).second) list_.push_back(std::move(h));
        }
    }
    Hits take() { return std::move(list_); }

private:
    Hits list_;
    std::unordered_map<std::int64_t, std::size_t> index_;
};

struct Context {
    const Intent& intent;
    std::int64_t now;
    std::optional<std::int64_t> since;
    const std::vector<std::string>& chats;
    const std::vector<std::string>& intent_sources;
    const std::unordered_set<std::int64_t>& promise_set;
    const std::unordered_map<std::int64_t, std::size_t>& keyword_rank;

    bool in_selected_chat(const SearchHit& h) const {
        return std::any_of(chats.begin(), chats.end(), [&](const std::string& c) { return under(h.path, c); });
    }

    double recency(const SearchHit& h) const {
        if (!h.timestamp) return 0.0;
        const std::int64_t t = *h.timestamp;
        const double age_days = (static_cast<double>(now) - static_cast<double>(t)) / kDay;
        const double decay = std::exp(-age_days / 7.0);
        if (intent.upcoming) {
            if (t >= now) return 0.35;
            return (intent.latest || in_selected_chat(h)) ? 0.35 * decay : 0.0;
        }
        if (t > now) return 0.0;
        const double w = intent.latest ? 0.35 : 0.05;
        if (!since) return w * decay;
        if (t < *since) return 0.0;
        return 0.2 + w * decay;
    }

    double score(const SearchHit& h) const {
        double s = 1.0 - h.distance;
        s += recency(h);
        if (in_selected_chat(h)) s += 0.1;
        if (contains(intent_sources, h.source)) s += 0.45;
        if (promise_set.contains(h.chunk_id)) s += 0.45;
        if (auto r = keyword_rank.find(h.chunk_id); r != keyword_rank.end()) {
            s += 0.15 / (static_cast<double>(r->second) / 3.0 + 1.0);
        }
        return s;
    }
};

// A passage's place in a time ordering: its class, then its time with the direction the class
// sorts in. Compared without negating, so no time can overflow.
struct TimeKey {
    int first = 0;  // promise membership, or 0
    int group = 0;  // classes of time in the order they are shown
    std::int64_t time = 0;
    bool descending = false;

    bool operator<(const TimeKey& o) const {
        if (first != o.first) return first < o.first;
        if (group != o.group) return group < o.group;
        return descending ? time > o.time : time < o.time;
    }
};

}  // namespace

std::int64_t plans_cutoff(std::int64_t now) {
    constexpr std::int64_t kWeek = 7 * kDay;
    if (const auto today = detail::local_day(now)) {
        // From 05:00 the user thinks of tomorrow as the day ahead.
        const std::int64_t reference = detail::before_five(now) ? *today : *today + 1;
        if (const auto midnight = detail::local_midnight(reference - 6)) return *midnight;
    }
    return minus_saturating(now, kWeek);
}

Result<std::vector<db::SearchHit>> select(db::Connection& conn, std::span<const float> query, const Intent& intent,
                                          std::size_t k, std::int64_t now, const Scope& scope) {
    // Nothing wanted: the latest-state step below would otherwise put one passage back in.
    if (k == 0) return Hits{};
    const bool notes_scope = scope.source && *scope.source == "notes";

    // 1. The conversations the question is about.
    std::vector<std::string> chats;
    if (scope.chat) {
        chats.push_back(*scope.chat);
    } else if (!notes_scope) {
        auto conversations = db::conversations(conn);
        if (!conversations) return conversations.take_error();
        for (const auto& c : *conversations) {
            if (chats.size() == kMaxChats) break;
            if (scope.source && c.source != *scope.source) continue;
            if (intent.names_chat(c.name)) chats.push_back(c.prefix);
        }
    }
    std::vector<std::string> intent_sources;
    if (!scope.chat && !scope.source) intent_sources = intent.sources;

    Candidates candidates;
    const auto merge = [&](Result<Hits> hits) -> Status {
        if (!hits) return hits.take_error();
        candidates.merge(std::move(*hits));
        return {};
    };

    // 2. Nearest neighbours in the whole store.
    if (!scope.chat) QL_TRY(merge(db::search(conn, query, times(k, scope.source ? 12 : 4))));

    // 3. The named conversations: their nearest passages and their newest.
    for (const auto& chat : chats) {
        QL_TRY(merge(db::search_under(conn, query, chat, times(k, 3), false)));
        QL_TRY(merge(db::search_under(conn, query, chat, intent.latest ? 3 : 1, true)));
    }

    // 4. The named sources.
    for (const auto& source : intent_sources) {
        QL_TRY(merge(db::search_source(conn, query, source, times(k, 3), false)));
        if (intent.latest) QL_TRY(merge(db::search_source(conn, query, source, 3, true)));
    }

    // 5. What is still to come.
    if (intent.upcoming && !scope.chat) {
        std::vector<std::string> kinds;
        if (!intent_sources.empty()) {
            kinds = intent_sources;
        } else if (scope.source) {
            kinds.push_back(*scope.source);
        } else {
            kinds = {"calendar", "reminders"};
        }
        QL_TRY(merge(db::upcoming(conn, query, kinds, now, times(k, 2))));
    }

    // 6.
    std::optional<std::int64_t> since;
    if (intent.window) since = intent.window->since(now);

    // 7. Conversations holding promises.
    std::unordered_set<std::int64_t> promise_set;
    if (intent.promises && !notes_scope) {
        auto found = db::promise_windows(conn, query, since.value_or(minus_saturating(now, kPromiseLookback)),
                                         times(k, 3));
        if (!found) return found.take_error();
        Hits kept;
        for (auto& h : *found) {
            if (scope.chat && !under(h.path, *scope.chat)) continue;
            promise_set.insert(h.chunk_id);
            kept.push_back(std::move(h));
        }
        candidates.merge(std::move(kept));
    }

    // 8. Full-text keywords: names, codes and dates that vectors miss.
    std::unordered_map<std::int64_t, std::size_t> keyword_rank;
    const auto words = keyword_words(intent.words);
    std::vector<std::string> terms;
    if (!words.empty()) {
        auto distinctive = db::distinctive_terms(conn, words);
        if (!distinctive) return distinctive.take_error();
        terms = std::move(*distinctive);
    }
    if (!terms.empty()) {
        std::vector<Hits> lists;
        std::optional<std::string_view> prefix;
        if (scope.chat) prefix = *scope.chat;
        auto first = db::keyword_search(conn, query, terms, prefix, times(k, 3));
        if (!first) return first.take_error();
        lists.push_back(std::move(*first));
        if (!scope.chat) {
            for (const auto& chat : chats) {
                auto more = db::keyword_search(conn, query, terms, std::string_view(chat), k);
                if (!more) return more.take_error();
                lists.push_back(std::move(*more));
            }
        }
        for (auto& list : lists) {
            for (std::size_t j = 0; j < list.size(); ++j) {
                auto [it, fresh] = keyword_rank.emplace(list[j].chunk_id, j);
                if (!fresh) it->second = std::min(it->second, j);
            }
            candidates.merge(std::move(list));
        }
    }

    // 9. A latest-state question about nothing in particular: the newest conversations.
    if (chats.empty() && intent_sources.empty() && intent.latest && !notes_scope) {
        QL_TRY(merge(db::newest(conn, query, 5, now)));
    }

    // 10. Filters.
    Hits pool = candidates.take();
    const Context ctx{intent, now, since, chats, intent_sources, promise_set, keyword_rank};
    const auto drop_if = [&](auto&& pred) { std::erase_if(pool, pred); };
    if (!chats.empty()) {
        drop_if([&](const SearchHit& h) {
            return !(h.source == "notes" || ctx.in_selected_chat(h) || h.distance < kOtherChatDistance);
        });
    }
    if (scope.chat) drop_if([&](const SearchHit& h) { return !ctx.in_selected_chat(h); });
    if (scope.source) drop_if([&](const SearchHit& h) { return h.source != *scope.source; });
    if (intent.upcoming && intent.latest) {
        // Tomorrow's plans are made in recent conversations: once there are some, older talk
        // only crowds them out.
        const std::int64_t cutoff = plans_cutoff(now);
        const auto conversation = [](const SearchHit& h) {
            return h.source != "reminders" && h.source != "calendar" && h.source != "notes";
        };
        const bool recent = std::any_of(pool.begin(), pool.end(), [&](const SearchHit& h) {
            return conversation(h) && h.timestamp && *h.timestamp >= cutoff;
        });
        if (recent) {
            drop_if([&](const SearchHit& h) { return conversation(h) && (!h.timestamp || *h.timestamp < cutoff); });
        }
    }

    // 11. Score and keep the best k. Stable, so equal scores keep the order of arrival.
    std::vector<std::pair<double, SearchHit>> scored;
    scored.reserve(pool.size());
    for (auto& h : pool) {
        const double s = ctx.score(h);
        scored.emplace_back(s, std::move(h));
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) > 0; });
    if (scored.size() > k) scored.resize(k);
    Hits kept;
    kept.reserve(scored.size());
    for (auto& [s, h] : scored) kept.push_back(std::move(h));

    // 12. The latest state: the named conversation's newest passage always answers.
    if (intent.latest) {
        if (!chats.empty() && !intent.upcoming) {
            auto newest = db::search_under(conn, query, chats.front(), 1, true);
            if (!newest) return newest.take_error();
            if (!newest->empty()) {
                const auto id = newest->front().chunk_id;
                const bool present =
                    std::any_of(kept.begin(), kept.end(), [&](const SearchHit& h) { return h.chunk_id == id; });
                if (!present) {
                    if (!kept.empty()) kept.pop_back();
                    kept.insert(kept.begin(), std::move(newest->front()));
                }
            }
        }
        const auto key = [&](const SearchHit& h) {
            const int promise = promise_set.contains(h.chunk_id) ? 0 : 1;
            if (!h.timestamp) return TimeKey{promise, 2, 0, false};
            if (*h.timestamp <= now) return TimeKey{promise, 0, *h.timestamp, true};
            return TimeKey{promise, 1, *h.timestamp, false};
        };
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const SearchHit& a, const SearchHit& b) { return key(a) < key(b); });
    }

    // 13. What lies ahead: soonest first, then the past newest first. A passage dated exactly now
    // is still ahead.
    if (intent.upcoming) {
        const auto key = [&](const SearchHit& h) {
            if (!h.timestamp) return TimeKey{0, 2, 0, false};
            if (*h.timestamp >= now) return TimeKey{0, 0, *h.timestamp, false};
            return TimeKey{0, 1, *h.timestamp, true};
        };
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const SearchHit& a, const SearchHit& b) { return key(a) < key(b); });
    }
    return kept;
}

}  // namespace rag
