// Reading a reply: the promise filters, decisions and fulfilments.
#include "extractor/parse.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "extractor/phrases.hpp"
#include "modeljson.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace extractor {

namespace {

using nlohmann::json;

// A limit in UTF-8 bytes, not characters, applied to promise and decision texts alike.
constexpr std::size_t kMaxWhatBytes = 200;

// A member read as a text; nothing when the item lacks it or it holds no usable text.
std::optional<std::string> field(const json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end()) return std::nullopt;
    return modeljson::text(*it);
}

// Counts runs of non-white-space code points; "  pay  the rent " gives 3.
std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (const char32_t c : unicode::decode(text)) {
        const bool space = unicode::is_white_space(c);
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

bool negated(std::string_view what) {
    const std::string lower = unicode::lower(what);
    // Each prefix ends in a space, so words like "nothing" or "notify" at the start do not count
    // as negations; only a leading negation is caught.
    static constexpr std::array<std::string_view, 5> starts = {"not ", "never ", "don't ", "do not ", "won't "};
    return std::any_of(starts.begin(), starts.end(), [&](std::string_view s) { return lower.starts_with(s); });
}

// The mail sender: the rest of the first line that begins with "From: ", trimmed.
std::optional<std::string> mail_sender(std::string_view content) {
    std::size_t start = 0;
    // The `<=` bound and the break below let a last line without a trailing newline be read; empty
    // content yields one empty line and no sender.
    while (start <= content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        // Strips the carriage return of CRLF text before the prefix test.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("From: ")) return unicode::trim(line.substr(6));
        if (end == content.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> counterpart_name(const std::optional<std::string>& counterpart) {
    if (!counterpart) return std::nullopt;
    std::string name = unicode::trim(*counterpart);
    if (name.empty()) return std::nullopt;
    const std::string lower = unicode::lower(name);
    // Placeholder words a model may put for an unknown person are compared after trimming and
    // lowercasing, and give no name.
    if (lower == "someone" || lower == "unknown" || lower == "them" || lower == "null" || lower == "they") {
        return std::nullopt;
    }
    return name;
}

// Whether `speaker` is the promiser: the user exactly when the promise is the user's.
bool is_promiser(const std::optional<std::string>& speaker, bool user_promised) {
    // A missing speaker is never the promiser. With `user_promised` true, speaker "me" qualifies;
    // with it false, any speaker that `is_me` rejects qualifies.
    return speaker && is_me(*speaker) == user_promised;
}

std::optional<graph::FoundPromise> read_promise(const json& item, std::string_view content, std::int64_t window_time,
                                                const std::optional<std::string>& chat_person,
                                                const std::vector<std::string>& dismissed, const std::vector<Line>& lines) {
    if (!item.is_object()) return std::nullopt;
    const std::string quote = field(item, "quote").value_or("");
    // The order matters only for cost: each test rejects outright, and all must pass. The quote
    // must appear in the window, carry a cue phrase, and contain no hedge or on-the-way phrase.
    if (!quote_in(quote, content)) return std::nullopt;
    if (!has_any(quote, cue_phrases)) return std::nullopt;
    if (has_any(quote, hedge_phrases)) return std::nullopt;
    if (has_any(quote, on_the_way_phrases)) return std::nullopt;

    const auto from = field(item, "from");
    const auto to = field(item, "to");
    const std::string what = field(item, "what").value_or("");
    if (word_count(what) < 2 || what.size() > kMaxWhatBytes) return std::nullopt;
    if (negated(what)) return std::nullopt;
    for (const auto& d : dismissed) {
        // Two-way overlap: at least 80% of the quote's words are found in a dismissed quote and at
        // least 60% of that quote's words are found in this one.
        if (overlap(quote, d) >= 0.8 && overlap(d, quote) >= 0.6) return std::nullopt;
    }

    const bool me_from = from && is_me(*from);
    const bool me_to = to && is_me(*to);
    // Exactly one side must be the user; both or neither rejects the item.
    if (me_from == me_to) return std::nullopt;
    const bool user_promised = me_from;
    const auto& counterpart = user_promised ? to : from;

    // Confidence starts at 0.7 when the quote cannot be placed on a line with a speaker. It
    // becomes 0.9 when the promiser said it in the first person, or 0.75 when the promiser
    // accepted a request. A plausible due date then adds 0.05; for example, 0.9 becomes 0.95.
    double confidence = 0.7;
    std::optional<std::string> promiser_name;
    const auto at = line_of(quote, lines);
    if (at && lines[*at].speaker) {
        const Line& line = lines[*at];
        if (is_promiser(line.speaker, user_promised)) {
            if (!first_person(quote)) return std::nullopt;
            confidence = 0.9;
            if (!user_promised) promiser_name = line.speaker;
        } else {
            // The other side asked; the promiser must have taken it on within the next three lines.
            if (line.text.find('?') == std::string::npos && !has_any(line.text, request_phrases)) return std::nullopt;
            const Line* answer = nullptr;
            // Only the first promiser line among the three after the request is considered; if
            // that one lacks an acceptance or cue phrase, the item is rejected even when a later
            // line would have accepted.
            for (std::size_t j = *at + 1; j < lines.size() && j <= *at + 3; ++j) {
                if (is_promiser(lines[j].speaker, user_promised)) {
                    answer = &lines[j];
                    break;
                }
            }
            if (answer == nullptr) return std::nullopt;
            if (!has_any(answer->text, acceptance_phrases) && !has_any(answer->text, cue_phrases)) return std::nullopt;
            confidence = 0.75;
            if (!user_promised) promiser_name = answer->speaker;
        }
        // Carried out later in the same window.
        for (std::size_t j = *at + 1; j < lines.size(); ++j) {
            // The scan starts right after the quoted line and so can include the accepting answer
            // itself: "ok, sent" holds a delivered phrase and no cue, which rejects the promise.
            if (is_promiser(lines[j].speaker, user_promised) && has_any(lines[j].text, delivered_phrases) &&
                !has_any(lines[j].text, cue_phrases)) {
                return std::nullopt;
            }
        }
    }

    graph::FoundPromise p;
    p.direction = user_promised ? "me" : "them";
    // Person priority: the conversation's owner, then the named speaker who promised (only when
    // the other side is the promiser), then the model's counterpart unless it is a placeholder.
    if (chat_person) {
        p.person = chat_person;
    } else if (promiser_name) {
        p.person = promiser_name;
    } else {
        p.person = counterpart_name(counterpart);
    }
    p.text = what;
    if (auto due_it = item.find("due"); due_it != item.end()) {
        if (const auto date = modeljson::date(*due_it)) {
            const auto candidate = timefmt::from_local(date->year, date->month, date->day, 18, 0, 0);
            // A date that does not convert, or that falls more than 86 400 seconds before the
            // window's time, is ignored and adds no confidence.
            if (candidate && *candidate >= window_time - 86'400) {
                p.due = *candidate;
                confidence += 0.05;
            }
        }
    }
    p.quote = quote;
    p.confidence = std::min(confidence, 1.0);
    return p;
}

}  // namespace

std::optional<std::size_t> line_of(std::string_view quote, const std::vector<Line>& lines) {
    // An empty quote would match the first line, since every string holds the empty one;
    // `read_promise` only calls this after `quote_in` has required two words.
    const std::string q = normalize(quote);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (normalize(lines[i].text).find(q) != std::string::npos) return i;
    }
    std::optional<std::size_t> best;
    double best_overlap = 0.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // `overlap` here is the share of the quote's words found in the line, not the other way
        // round.
        const double o = overlap(quote, lines[i].text);
        if (o >= 0.6 && (!best || o >= best_overlap)) {
            best = i;
            best_overlap = o;
        }
    }
    return best;
}

graph::Found parse(std::string_view reply, std::string_view content, std::int64_t window_time,
                   const std::optional<std::string>& chat_person, const std::vector<graph::OpenPromise>& open_promises,
                   const std::vector<std::string>& dismissed_quotes) {
    graph::Found found;
    const json obj = modeljson::object(reply);
    // A reply with no readable object gives an empty result.
    if (obj.is_null()) return found;
    const auto lines_of_window = lines(content, mail_sender(content));

    for (const auto& item : modeljson::list(obj, {"promises", "commitments"})) {
        if (auto p = read_promise(item, content, window_time, chat_person, dismissed_quotes, lines_of_window)) {
            found.promises.push_back(std::move(*p));
        }
    }
    for (const auto& item : modeljson::list(obj, {"decisions"})) {
        // Decisions keep only their text; the quote is checked against the window but not stored.
        if (!item.is_object()) continue;
        const std::string what = field(item, "what").value_or("");
        if (what.empty() || what.size() > kMaxWhatBytes) continue;
        if (!quote_in(field(item, "quote").value_or(""), content)) continue;
        found.decisions.push_back(what);
    }
    for (const auto& item : modeljson::list(obj, {"fulfilled", "done"})) {
        if (!item.is_object()) continue;
        auto id_it = item.find("id");
        if (id_it == item.end()) continue;
        const auto id = modeljson::integer(*id_it);
        if (!id) continue;
        // A fulfilment must name the id of a promise passed in as open; ids the model invents are
        // dropped.
        const bool known = std::any_of(open_promises.begin(), open_promises.end(),
                                       [&](const graph::OpenPromise& o) { return o.id == *id; });
        if (!known) continue;
        const std::string quote = field(item, "quote").value_or("");
        if (!quote_in(quote, content)) continue;
        // Quotes that end in a question mark or that hedge do not count as fulfilment. Repeated
        // ids are not merged.
        if (quote.ends_with('?')) continue;
        if (has_any(quote, hedge_phrases)) continue;
        found.fulfilled.emplace_back(*id, quote);
    }
    return found;
}

}  // namespace extractor
