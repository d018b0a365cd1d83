// People going quiet: regular two-way contact followed by an unusually long silence.
#include <algorithm>
#include <compare>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "brief.hpp"
#include "brief/internal.hpp"
#include "db/sql.hpp"
#include "jsonutil.hpp"

namespace brief {
namespace {

constexpr std::string_view kDismissedKey = "drift_dismissed";
constexpr std::int64_t kLookback = 15552000;  // 180 days
constexpr std::size_t kKept = 4;

struct Owner {
    std::string key;
    std::string name;
};

struct Tally {
    std::string name;
    std::vector<std::int64_t> days;
    std::set<std::int64_t> me_weeks;
    std::set<std::int64_t> them_weeks;
};

// Weeks since 1970-01-01, truncated toward zero, so they run Thursday to Wednesday.
std::int64_t week_number(std::int64_t day) { return day / 7; }

// Conversation prefix → the person owning it, for the people (not groups) of chat and mail.
Result<std::unordered_map<std::string, Owner>> owners(db::Connection& conn) {
    auto stmt = db::detail::prepare(conn,
                                    "SELECT pc.prefix, p.key, p.name FROM person_conversations pc JOIN persons p ON p.key = pc.person_key\n"
                                    "             WHERE p.kind = 'person' AND pc.source IN ('whatsapp', 'imessage', 'mail')");
    if (!stmt) return stmt.take_error();
    std::unordered_map<std::string, Owner> out;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto prefix = row.text(0);
        if (!prefix) return prefix.take_error();
        auto key = row.text(1);
        if (!key) return key.take_error();
        auto name = row.text(2);
        if (!name) return name.take_error();
        out.insert_or_assign(std::move(*prefix), Owner{std::move(*key), std::move(*name)});
        return {};
    }));
    return out;
}

// Who wrote in a window: the user ("Me" lines and "From: Me"), the other side (other speakers
// and other "From: " lines), or both.
void mark_writers(std::string_view content, bool& me, bool& them) {
    for (const auto line : detail::text_lines(content)) {
        if (line.empty()) continue;
        if (const auto chat = chat_line(line)) {
            (chat->first == "Me" ? me : them) = true;
        } else if (line == "From: Me") {
            me = true;
        } else if (line.starts_with("From: ")) {
            them = true;
        }
    }
}

// The dismissed keys of a stored value; nothing when it is not a JSON array of strings.
std::optional<std::vector<std::string>> dismissed_keys(const std::string& stored) {
    const auto parsed = nlohmann::json::parse(stored, nullptr, false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& item : parsed) {
        if (!item.is_string()) return std::nullopt;
        keys.push_back(item.get<std::string>());
    }
    return keys;
}

}  // namespace

std::optional<std::pair<double, std::int64_t>> drift_of(std::span<const std::int64_t> days,
                                                        std::int64_t two_way_weeks, std::int64_t today) {
    if (two_way_weeks < 8 || days.size() < 2) return std::nullopt;
    const std::int64_t spanned = std::max<std::int64_t>((today - days.front()) / 7, 0) + 1;
    if (static_cast<double>(two_way_weeks) / static_cast<double>(spanned) < 0.4) return std::nullopt;

    std::vector<std::int64_t> gaps;
    gaps.reserve(days.size() - 1);
    for (std::size_t i = 1; i < days.size(); ++i) gaps.push_back(days[i] - days[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    const std::size_t n = gaps.size();
    const std::int64_t usual = std::max<std::int64_t>(gaps[std::min(3 * n / 4, n - 1)], 1);

    const std::int64_t silence = today - days.back();
    if (silence <= gaps.back() || silence > 120 || silence < std::max<std::int64_t>(3 * usual, 10)) {
        return std::nullopt;
    }
    return std::pair{static_cast<double>(usual), silence};
}

std::vector<std::string> db_list(db::Connection& conn) {
    auto stored = db::get_meta(conn, kDismissedKey);
    if (!stored || !*stored) return {};
    return dismissed_keys(**stored).value_or(std::vector<std::string>{});
}

Status dismiss_drift(db::Connection& conn, std::string_view person_key) {
    // A failed read is not an empty list here: writing back only the new key would lose every
    // earlier dismissal. An unreadable value is replaced.
    auto stored = db::get_meta(conn, kDismissedKey);
    if (!stored) return stored.take_error();
    auto keys = *stored ? dismissed_keys(**stored).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    if (std::find(keys.begin(), keys.end(), person_key) == keys.end()) keys.emplace_back(person_key);
    return db::set_meta(conn, kDismissedKey, jsonutil::dump(nlohmann::json(keys)));
}

Result<std::vector<Drift>> going_quiet(db::Connection& conn, std::int64_t now) {
    const auto dismissed_list = db_list(conn);
    const std::set<std::string, std::less<>> dismissed(dismissed_list.begin(), dismissed_list.end());
    auto by_prefix = owners(conn);
    if (!by_prefix) return by_prefix.take_error();

    auto stmt = db::detail::cached(conn,
                                   "SELECT d.path, d.mtime, c.content FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
                                   "         WHERE d.source IN ('whatsapp', 'imessage', 'mail') AND d.mtime >= ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, detail::add_saturating(now, -kLookback));

    // Ordered by person key, so that equal ratios come out in the same order on every call.
    std::map<std::string, Tally> tallies;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto path = row.text(0);
        if (!path) return path.take_error();
        auto mtime = row.int64(1);
        if (!mtime) return mtime.take_error();
        auto content = row.text(2);
        if (!content) return content.take_error();

        std::string_view prefix;
        if (!detail::conversation_key(*path, prefix)) return {};
        const auto owner = by_prefix->find(std::string(prefix));
        if (owner == by_prefix->end() || dismissed.count(owner->second.key) != 0) return {};

        auto& tally = tallies.try_emplace(owner->second.key, Tally{owner->second.name, {}, {}, {}}).first->second;
        const auto day = detail::day_number(*mtime);
        tally.days.push_back(day);
        bool me = false, them = false;
        mark_writers(*content, me, them);
        if (me) tally.me_weeks.insert(week_number(day));
        if (them) tally.them_weeks.insert(week_number(day));
        return {};
    }));

    const std::int64_t today = detail::day_number(now);
    std::vector<Drift> drifts;
    for (auto& [key, tally] : tallies) {
        std::sort(tally.days.begin(), tally.days.end());
        tally.days.erase(std::unique(tally.days.begin(), tally.days.end()), tally.days.end());
        std::int64_t two_way = 0;
        for (const auto week : tally.me_weeks) two_way += static_cast<std::int64_t>(tally.them_weeks.count(week));
        const auto drift = drift_of(tally.days, two_way, today);
        if (!drift) continue;
        drifts.push_back(Drift{key, tally.name, drift->first, drift->second, detail::mul_saturating(tally.days.back(), 86400)});
    }

    // The total order of doubles: the floors keep every ratio finite, but the order stays sound
    // whatever the values.
    auto ratio = [](const Drift& d) { return static_cast<double>(d.since_days) / d.usual_days; };
    std::stable_sort(drifts.begin(), drifts.end(), [&](const Drift& a, const Drift& b) {
        return std::strong_order(ratio(a), ratio(b)) > 0;
    });
    if (drifts.size() > kKept) drifts.resize(kKept);
    return drifts;
}

}  // namespace brief
