// The words of an item and the candidate clusters found from bursting shared keywords.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "topics.hpp"
#include "unicode.hpp"

namespace topics {
namespace {

// Words too common in chats (English, and romanised Urdu and Hindi) to tell plans apart. Entries
// shorter than four letters never match; they stay so the table reads as a whole.
constexpr std::string_view stop_word_table[] = {
    "that", "this", "with", "have", "from", "they", "what", "when", "will", "your", "just", "like",
    "there", "were", "been", "then", "them", "than", "about", "would", "could", "should", "also", "into",
    "only", "some", "very", "okay", "yeah", "yes", "haha", "hahaha", "lmao", "lol", "good", "nice",
    "sure", "know", "think", "want", "need", "going", "come", "coming", "make", "made", "take", "time",
    "today", "tomorrow", "yesterday", "night", "morning", "here", "where", "which", "while", "does", "dont",
    "didnt", "cant", "wont", "really", "much", "more", "most", "even", "back", "still", "send", "sent",
    "please", "thanks", "thank", "message", "deleted", "omitted", "image", "sticker", "media", "call",
    "missed", "voice", "video", "audio", "link", "https", "http", "www", "com", "html", "said", "tell",
    "told", "said", "nahi", "nahin", "kya", "mein", "main", "aur", "bhi", "tha", "thi", "hain", "hai",
    "kar", "karo", "karna", "raha", "rahi", "rahe", "gaya", "gayi", "acha", "achha", "theek", "thik",
    "abhi", "phir", "kuch", "sab", "bohat", "bahut", "yaar", "bhai", "tum", "tumhe", "mujhe", "mjhe",
    "hum", "mera", "meri", "mere", "tera", "teri", "tumhara", "apna", "apni", "kal", "aaj", "raat",
    "subah", "kahan", "kaise", "kyun", "kyunki", "lekin", "agar", "wala", "wali", "wale", "hona", "hoga",
    "hogi", "kitna", "kitni", "bata", "batao", "dekh", "dekho", "chal", "chalo", "haan", "nai", "nae",
    "kia", "kiya", "krna", "krdo", "kardo", "jao", "jana", "aana", "aya", "ayi", "liye", "sath", "saath",
    "pehle", "baad", "waise", "waisay", "bilkul", "zaroor", "pakka", "matlab", "mtlb", "inshallah",
    "mashallah", "alhamdulillah",
};
// Pins the entry count, so adding or removing an entry stops compiling until this number is
// changed to match.
static_assert(std::size(stop_word_table) == 191);

bool is_stop_word(std::string_view word) {
    // Built once on first use; its views point into the constexpr table, so no text is copied and
    // each lookup is an exact, case-sensitive byte match.
    static const std::unordered_set<std::string_view> table(std::begin(stop_word_table), std::end(stop_word_table));
    return table.contains(word);
}

// The part of a line whose words count: after the speaker of a chat line, nothing of a mail
// header line, otherwise the whole line.
std::optional<std::string_view> used_part(std::string_view line) {
    // A chat line looks like "[t] speaker: go hiking", which yields "go hiking"; without the "] "
    // or a later ": " the line falls through and counts whole.
    if (line.starts_with('[')) {
        const auto close = line.find("] ", 1);
        if (close != std::string_view::npos) {
            const auto colon = line.find(": ", close + 2);
            if (colon != std::string_view::npos) return line.substr(colon + 2);
        }
    }
    // Header lines give no words at all, while other lines, bracketed ones without a speaker
    // included, are used whole.
    if (line.starts_with("From: ") || line.starts_with("To: ")) return std::nullopt;
    return line;
}

// Keeps a run of alphanumeric code points only if, lowercased, it has at least four code points,
// all letters, and is neither a stop word nor in `names`; since the lowered word is what gets
// compared, only lowercase entries of `names` can match.
void add_words(std::string_view part, const WordSet& names, WordSet& out) {
    const std::u32string chars = unicode::decode(part);
    std::size_t i = 0;
    while (i < chars.size()) {
        if (!unicode::is_alphanumeric(chars[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < chars.size() && unicode::is_alphanumeric(chars[end])) ++end;
        std::string word = unicode::lower(unicode::encode(std::u32string_view(chars).substr(i, end - i)));
        i = end;
        const std::u32string lowered = unicode::decode(word);
        // Counted in code points of the lowered word, not bytes, so a four-letter word with one
        // accented letter passes although it is five bytes.
        if (lowered.size() < 4) continue;
        // Runs are already alphanumeric, so this drops any run holding a digit, such as "abc1" or
        // a bare number.
        if (!std::all_of(lowered.begin(), lowered.end(), [](char32_t c) { return unicode::is_alphabetic(c); })) continue;
        if (is_stop_word(word) || names.contains(word)) continue;
        out.insert(std::move(word));
    }
}

// `later` − `earlier` > `span` for sorted times, without overflowing whatever the stored times.
bool apart_more_than(std::int64_t earlier, std::int64_t later, std::uint64_t span) {
    // Unsigned subtraction wraps modulo 2^64, which gives the exact gap whenever later ≥ earlier:
    // from INT64_MIN to INT64_MAX it is 2^64 − 1, still representable.
    return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier) > span;
}

constexpr std::uint64_t burst_span_s = 1'209'600;  // 14 days
constexpr std::int64_t week_s = 604'800;
constexpr std::size_t max_keywords = 150;
constexpr std::size_t max_cluster_items = 60;

// The view borrows from the item it came from, so a WeekKey must not outlive the items vector.
struct WeekKey {
    std::string_view conversation;
    std::int64_t week;
    bool operator==(const WeekKey&) const = default;
};
struct WeekKeyHash {
    std::size_t operator()(const WeekKey& k) const {
        return std::hash<std::string_view>{}(k.conversation) * 31u ^ std::hash<std::int64_t>{}(k.week);
    }
};
using WeekSet = std::unordered_set<WeekKey, WeekKeyHash>;

// Its word and item list point into the index built in cluster, which stops growing before any
// Keyword is made.
struct Keyword {
    std::string_view word;
    float weight = 0.0f;
    const std::vector<std::size_t>* items = nullptr;  // ascending
};

// The first loop walks to the root; the second repoints each node on the way straight at it, so
// later lookups are short.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t p) {
    std::size_t root = p;
    while (parent[root] != root) root = parent[root];
    while (parent[p] != root) {
        const std::size_t next = parent[p];
        parent[p] = root;
        p = next;
    }
    return root;
}

}  // namespace

// A final line without a line feed keeps any carriage return, which add_words treats as a
// separator anyway; empty text gives an empty set.
WordSet words_of(std::string_view text, const WordSet& names) {
    WordSet out;
    std::size_t pos = 0;
    while (true) {
        const auto nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto part = used_part(line)) add_words(*part, names, out);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

// Fraction of the times inside the densest window at most 14 days wide, found by a two-pointer
// sweep over the sorted times; e.g. days 0, 1, 2 and 30 give 3/4 = 0.75.
float burst(std::vector<std::int64_t> times) {
    if (times.empty()) return 1.0f;
    std::sort(times.begin(), times.end());
    std::size_t best = 0;
    std::size_t front = 0;
    for (std::size_t j = 0; j < times.size(); ++j) {
        while (apart_more_than(times[front], times[j], burst_span_s)) ++front;
        best = std::max(best, j - front + 1);
    }
    return static_cast<float>(best) / static_cast<float>(times.size());
}

std::vector<Cluster> cluster(const std::vector<Item>& items) {
    const float n_items = items.empty() ? 1.0f : static_cast<float>(items.size());

    // The keyword index in first-seen order: items in order, each item's words in byte order.
    std::unordered_map<std::string_view, std::size_t> index_pos;
    std::vector<std::pair<std::string_view, std::vector<std::size_t>>> index;
    std::vector<std::string_view> sorted;
    // Sorting makes the index order independent of hash-set order; each item list comes out
    // ascending without repeats, as items are visited in order.
    for (std::size_t i = 0; i < items.size(); ++i) {
        sorted.assign(items[i].words.begin(), items[i].words.end());
        std::sort(sorted.begin(), sorted.end());
        for (auto w : sorted) {
            auto [it, fresh] = index_pos.try_emplace(w, index.size());
            if (fresh) index.emplace_back(w, std::vector<std::size_t>{});
            index[it->second].second.push_back(i);
        }
    }

    std::vector<Keyword> keywords;
    std::unordered_set<std::string_view> conversations;
    std::vector<std::int64_t> times;
    for (const auto& [word, list] : index) {
        // A keyword must appear in at least three items across two to eight conversations.
        if (list.size() < 3) continue;
        conversations.clear();
        for (auto i : list) conversations.insert(items[i].conversation);
        const std::size_t d = conversations.size();
        if (d < 2 || d > 8) continue;
        times.clear();
        for (auto i : list) {
            // Items from "notes" are left out of the burst test but still count toward items and
            // conversations; a keyword found only in notes gets a burst of 1.
            if (items[i].source != "notes") times.push_back(items[i].ts);
        }
        const float b = burst(times);
        if (!(b >= 0.6f)) continue;
        // weight = burst × min(conversations, 4) × ln(N / items with the word); e.g. N = 100, 5
        // items, 3 conversations, burst 0.8 gives 0.8 × 3 × ln 20 ≈ 7.19, and a word in every item
        // gets weight 0.
        const float weight = b * static_cast<float>(std::min<std::size_t>(d, 4)) *
                             std::log(n_items / static_cast<float>(list.size()));
        keywords.push_back({word, weight, &list});
    }
    // Weights are never NaN (burst > 0, a ≤ N), so ">" is the total order here.
    std::stable_sort(keywords.begin(), keywords.end(),
                     [](const Keyword& a, const Keyword& b) { return a.weight > b.weight; });
    if (keywords.size() > max_keywords) keywords.resize(max_keywords);
    const std::size_t k_count = keywords.size();

    // Each surviving keyword's set of (conversation, week) buckets, the basis of the overlap test
    // below.
    std::vector<WeekSet> weeks(k_count);
    for (std::size_t p = 0; p < k_count; ++p) {
        for (auto i : *keywords[p].items) weeks[p].insert({items[i].conversation, items[i].ts / week_s});
    }

    std::vector<std::size_t> parent(k_count);
    for (std::size_t p = 0; p < k_count; ++p) parent[p] = p;
    // Joins two keywords when the Jaccard overlap of their buckets is at least one half, e.g. 3
    // shared of 5 gives 0.6; joins are transitive, so A and C can meet through B.
    for (std::size_t v = 0; v < k_count; ++v) {
        for (std::size_t i = v + 1; i < k_count; ++i) {
            const WeekSet& small = weeks[v].size() <= weeks[i].size() ? weeks[v] : weeks[i];
            const WeekSet& large = &small == &weeks[v] ? weeks[i] : weeks[v];
            std::size_t inter = 0;
            for (const auto& key : small) inter += large.contains(key) ? 1 : 0;
            std::size_t uni = weeks[v].size() + weeks[i].size() - inter;
            if (uni == 0) uni = 1;
            if (static_cast<float>(inter) / static_cast<float>(uni) >= 0.5f) parent[find_root(parent, v)] = find_root(parent, i);
        }
    }

    // Groups in the order of their first (strongest) keyword, each listing positions ascending.
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::size_t, std::size_t> group_of_root;
    for (std::size_t p = 0; p < k_count; ++p) {
        const std::size_t root = find_root(parent, p);
        auto [it, fresh] = group_of_root.try_emplace(root, groups.size());
        if (fresh) groups.emplace_back();
        groups[it->second].push_back(p);
    }

    std::vector<Cluster> clusters;
    for (const auto& positions : groups) {
        std::vector<std::size_t> members;
        std::unordered_set<std::size_t> seen;
        for (auto p : positions) {
            for (auto i : *keywords[p].items) {
                if (seen.insert(i).second) members.push_back(i);
            }
        }
        std::unordered_map<std::size_t, std::size_t> hits;
        for (auto i : members) {
            std::size_t h = 0;
            // Counts how many of the group's keywords the item holds, the first ranking key.
            for (auto p : positions) h += items[i].words.contains(std::string(keywords[p].word)) ? 1 : 0;
            hits[i] = h;
        }
        // Most hits first, then newest, then lowest item index, which makes the order total and
        // the result repeatable.
        std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
            if (hits[a] != hits[b]) return hits[a] > hits[b];
            if (items[a].ts != items[b].ts) return items[a].ts > items[b].ts;
            return a < b;
        });
        if (members.size() > max_cluster_items) members.resize(max_cluster_items);

        conversations.clear();
        for (auto i : members) conversations.insert(items[i].conversation);
        if (members.size() <= 2 || conversations.size() <= 1) continue;

        Cluster c;
        c.items = std::move(members);
        float sum = -0.0f;
        for (auto p : positions) {
            c.keywords.emplace_back(keywords[p].word);
            sum += keywords[p].weight;
        }
        // score = (ln k + 1) × summed weight for k keywords, so one keyword scores its weight and
        // two weighing 7.19 and 5 score ≈ 1.693 × 12.19 ≈ 20.64.
        c.score = (std::log(static_cast<float>(positions.size())) + 1.0f) * sum;
        clusters.push_back(std::move(c));
    }
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const Cluster& a, const Cluster& b) { return a.score > b.score; });
    return clusters;
}

}  // namespace topics
