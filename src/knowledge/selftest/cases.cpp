// Reading test cases and scoring one case.
#include "selftest/cases.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "unicode.hpp"

namespace selftest {

namespace {

using nlohmann::json;

// Thrown by the readers below and caught only in `cases()`, which turns the message into its "bad
// test case: …" error. The first bad member ends the reading.
struct BadCase {
    std::string message;
};

// Parses one line, refusing a member given twice in any object.
json parse_strict(std::string_view line) {
    // Holds one set of member names for each object still open, so nested objects check their
    // names separately: {"a":{"a":1}} passes, but {"a":1,"a":2} fails.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    std::string duplicate_key;
    // The callback always returns true, so no value is dropped from the result. It only watches
    // key events.
    auto callback = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!keys.empty()) keys.pop_back();
        } else if (event == json::parse_event_t::key && !keys.empty() && parsed.is_string()) {
            // `insert(...).second` is false when the name is already in the innermost object's
            // set. Only the first repeated name is kept for the message.
            if (!keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
                duplicate = true;
                duplicate_key = parsed.get<std::string>();
            }
        }
        return true;
    };
    json value;
    try {
        // Syntax errors, including text after the value, become a BadCase carrying the library's
        // own message.
        value = json::parse(line, callback);
    } catch (const json::exception& e) {
        throw BadCase{e.what()};
    }
    // This is checked only after a successful parse, so a line that is both malformed and repeats
    // a member reports the syntax error.
    if (duplicate) throw BadCase{"duplicate member \"" + duplicate_key + "\""};
    return value;
}

// Returns a pointer rather than a value so callers can tell an absent member (nullptr) from one
// present as null, which is how "person" accepts both.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// An absent member and a non-text member fail with different messages. An empty text is accepted.
std::string required_text(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (v == nullptr) throw BadCase{std::string("missing member \"") + key + "\""};
    if (!v->is_string()) throw BadCase{std::string("member \"") + key + "\" is not a text"};
    return v->get<std::string>();
}

// `key` is only used in the message. An empty array is accepted and gives no terms.
std::vector<std::string> texts(const json& v, const char* key) {
    if (!v.is_array()) throw BadCase{std::string("member \"") + key + "\" is not a list of texts"};
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string()) throw BadCase{std::string("member \"") + key + "\" is not a list of texts"};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Members are checked in the order id, heading, date, person, excerpt, expect, reject, exhaustive,
// so the first bad one in that order is the one reported. A missing "expect" means nothing is
// expected. "exhaustive" keeps its default of true unless it is given.
Case read_case(std::string_view line) {
    const json obj = parse_strict(line);
    if (!obj.is_object()) throw BadCase{"not a JSON object"};
    Case c;
    c.id = required_text(obj, "id");
    c.heading = required_text(obj, "heading");
    c.date = required_text(obj, "date");
    if (const json* p = member(obj, "person"); p != nullptr && !p->is_null()) {
        if (!p->is_string()) throw BadCase{"member \"person\" is not a text"};
        c.person = p->get<std::string>();
    }
    c.excerpt = required_text(obj, "excerpt");
    if (const json* e = member(obj, "expect")) {
        if (!e->is_array()) throw BadCase{"member \"expect\" is not a list"};
        for (const auto& item : *e) {
            if (!item.is_object()) throw BadCase{"an expectation is not an object"};
            Expect x;
            x.direction = required_text(item, "direction");
            const json* m = member(item, "match");
            // "match" must be present, but it may be an empty list. Such an expectation then fits
            // any find of its direction, because `matches` succeeds when it has no terms.
            if (m == nullptr) throw BadCase{"missing member \"match\""};
            x.match = texts(*m, "match");
            c.expect.push_back(std::move(x));
        }
    }
    if (const json* r = member(obj, "reject")) c.reject = texts(*r, "reject");
    if (const json* x = member(obj, "exhaustive")) {
        if (!x->is_boolean()) throw BadCase{"member \"exhaustive\" is not a boolean"};
        c.exhaustive = x->get<bool>();
    }
    return c;
}

// Only ASCII whitespace counts, and an empty line is blank. A line of non-ASCII spaces would reach
// the parser.
bool blank(std::string_view line) {
    for (const char c : line) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    }
    return true;
}

// Every term must hold, and one alternative is enough within a term. For example,
// "5000|money|transfer|pay" against "kal transfer 5000" stops at "5000". An empty alternative, as
// in "a||b", is found in any text.
bool matches(const std::string& lower_text, const std::vector<std::string>& terms) {
    for (const auto& term : terms) {
        bool any = false;
        std::size_t start = 0;
        while (true) {
            const std::size_t bar = term.find('|', start);
            // Lowering each alternative with the same `unicode::lower` used for the found texts is
            // what makes the comparison ignore letter case on both sides.
            const std::string alternative = unicode::lower(term.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (lower_text.find(alternative) != std::string::npos) {
                any = true;
                break;
            }
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (!any) return false;
    }
    return true;
}

// ["a", "b|c"]: the terms as a bracketed list of quoted texts.
std::string term_list(const std::vector<std::string>& terms) {
    // Only the quote and the backslash are escaped, so a term holding a newline is printed as is.
    std::string out = "[";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (const char c : terms[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

}  // namespace

// The text is split on '\n' only. A '\r' left at the end of a line is JSON whitespace to the
// parser. A last line without a newline is still read, because its end is taken as the text's
// size.
Result<std::vector<Case>> cases(std::string_view text) {
    std::vector<Case> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (blank(line)) continue;
        try {
            out.push_back(read_case(line));
        } catch (const BadCase& e) {
            return error::Error::other("bad test case: " + e.message);
        }
    }
    return out;
}

// Matching is greedy and never backtracks. Each expectation, in order, takes the first unclaimed
// find that has its direction and all its terms, so a broad earlier expectation can take the find
// a later one needed. In "two-way", a "them" find about the cake goes to the first expectation,
// and a "me" find about candles goes to the second.
CaseScore score_case(const Case& c, const std::vector<FoundPair>& found) {
    CaseScore score;
    // Marks each find once an expectation takes it, so one find never satisfies two expectations
    // and is never also counted as a false find.
    std::vector<bool> claimed(found.size(), false);
    std::vector<std::string> lower_texts;
    lower_texts.reserve(found.size());
    // Each find is lowered once here and reused for every term check and every reject check.
    for (const auto& f : found) lower_texts.push_back(unicode::lower(f.second));

    for (const auto& e : c.expect) {
        bool hit = false;
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (claimed[i] || found[i].first != e.direction || !matches(lower_texts[i], e.match)) continue;
            claimed[i] = true;
            hit = true;
            break;
        }
        if (hit) {
            ++score.true_pos;
        } else {
            ++score.false_neg;
            score.problems.push_back(c.id + ": MISSED " + e.direction + " " + term_list(e.match));
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (claimed[i]) continue;
        // In an exhaustive case every unclaimed find is false, and the reject loop exits at once.
        bool false_find = c.exhaustive;
        for (const auto& r : c.reject) {
            if (false_find) break;
            const std::string lower_reject = unicode::lower(r);
            // Containment is checked both ways and ignores case. For example, the find "send
            // lease" against the reject "send the lease" is not a false find, but "send lease"
            // against "lease" is. An empty find text is inside any reject text.
            false_find = lower_reject.find(lower_texts[i]) != std::string::npos ||
                         lower_texts[i].find(lower_reject) != std::string::npos;
        }
        if (false_find) {
            ++score.false_pos;
            score.problems.push_back(c.id + ": EXTRA " + found[i].first + ": " + found[i].second);
        }
    }
    return score;
}

}  // namespace selftest
