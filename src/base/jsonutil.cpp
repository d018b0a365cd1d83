/*
 * Parses and serialises JSON through nlohmann without letting exceptions out: dumps fall back to
 * "null", and parsers turn exceptions into `Other` failures. Every parser first runs
 * `nested_deeper_than` as a bracket count, so deep input is refused before it becomes a value. The
 * strict parsers also reject NUL bytes, and they reject repeated keys through a parser callback
 * that feeds `DuplicateCheck`. Each `read_*` helper looks up one field and reports a type mismatch
 * as false instead of throwing.
 */
#include "jsonutil.hpp"

#include <exception>
#include <limits>
#include <set>
#include <vector>

namespace jsonutil {

namespace {

// nlohmann's messages begin with "[json.exception.parse_error.101] ", which means nothing to a user.
std::string readable(const char* what) {
    std::string text = what;
    // Everything up to and including the first "] " is dropped; a message without that tag passes
    // through whole.
    if (!text.empty() && text[0] == '[') {
        auto end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

template <class Json>
std::string dump_any(const Json& v, int indent) {
    try {
        return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
    } catch (const std::exception&) {
        // With the replacing handler only allocation can still fail; "null" keeps the output valid.
        return "null";
    }
}

// Keys seen in each object that is still open, innermost last. Arrays push nothing, so only
// objects are tracked; the parser reports a key only directly inside an object.
template <class Json>
struct DuplicateCheck {
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;

    // The parser calls this for each event. Returning true every time keeps every value, so the
    // check only records and never alters the parse. The first duplicate found is kept and later
    // ones are ignored.
    bool operator()(int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
        (void)depth;
        using Event = nlohmann::detail::parse_event_t;
        switch (event) {
            case Event::object_start:
                open.emplace_back();
                break;
            case Event::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case Event::key: {
                const auto& key = parsed.template get_ref<const std::string&>();
                // `insert(...).second` is false when the key is already in the innermost open
                // object. Keys of parent or sibling objects sit in other sets, so {"a":{"a":1}} is
                // no duplicate.
                if (!open.empty() && !open.back().insert(key).second && !duplicate) {
                    duplicate = key;
                }
                break;
            }
            default:
                break;
        }
        return true;
    }
};

template <class Json>
Result<Json> parse_any(std::string_view text) {
    // nlohmann's reader takes a NUL byte for the end of the text and ignores whatever follows it;
    // JSON allows that byte nowhere, so a text holding one is refused whole.
    if (text.find('\0') != std::string_view::npos) {
        return error::Error::other("The JSON text is not valid: it holds a NUL byte.");
    }
    if (nested_deeper_than(text)) {
        return error::Error::other("The JSON text is not valid: it nests deeper than " + std::to_string(kMaxDepth) +
                                   " levels.");
    }
    DuplicateCheck<Json> check;
    try {
        Json value = Json::parse(text.begin(), text.end(),
                                 [&check](int depth, nlohmann::detail::parse_event_t event, Json& parsed) {
                                     return check(depth, event, parsed);
                                 });
        // The duplicate is reported only after a full parse, so a syntax error anywhere in the
        // text takes precedence over a repeated key.
        if (check.duplicate) {
            return error::Error::other("The JSON text has the key \"" + *check.duplicate +
                                       "\" twice in one object.");
        }
        return value;
    } catch (const nlohmann::json::exception& e) {
        // nlohmann's exceptions mean malformed text. Any other exception, such as an allocation
        // failure, is reported as unreadable rather than invalid.
        return error::Error::other("The JSON text is not valid: " + readable(e.what()) + ".");
    } catch (const std::exception& e) {
        return error::Error::other(std::string("The JSON text could not be read: ") + e.what());
    }
}

}  // namespace

bool nested_deeper_than(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Only brackets outside strings count. In ["a\"[", 1] the backslash keeps the quote from
    // closing the string, so the inner [ is skipped and the depth peaks at 1.
    for (const char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                // Unmatched closers never take the depth below zero, so in "]]][" the final opener
                // still counts as depth 1.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

std::string dump(const nlohmann::json& v, int indent) { return dump_any(v, indent); }
std::string dump(const nlohmann::ordered_json& v, int indent) { return dump_any(v, indent); }

Result<nlohmann::json> parse_reply(std::string_view text) {
    if (nested_deeper_than(text)) {
        return error::Error::other("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    try {
        // Unlike the strict parsers, there is no NUL check and no duplicate-key callback, so a
        // repeated key keeps its last value.
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return error::Error::other(readable(e.what()));
    } catch (const std::exception& e) {
        return error::Error::other(e.what());
    }
}

Result<nlohmann::json> parse_strict(std::string_view text) { return parse_any<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
    return parse_any<nlohmann::ordered_json>(text);
}

std::optional<std::uint64_t> whole_number(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // `is_number_integer` is also true for unsigned values, so the unsigned case goes first to
    // keep values above the signed range intact. A signed value such as -3 gives nothing.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

bool read_text(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_text(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    // Here null counts as absent and leaves `out` untouched, whereas the plain-string overload
    // above treats null as a wrong type.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool read_texts(const nlohmann::json& obj, const char* key, std::vector<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& item : *it) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

bool read_flag(const nlohmann::json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool read_flag(const nlohmann::json& obj, const char* key, std::optional<bool>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool read_count(const nlohmann::json& obj, const char* key, std::optional<std::uint64_t>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    // `out` is overwritten even when the number is unusable, so -1 or 2.5 leaves it empty and
    // returns false.
    out = whole_number(*it);
    return out.has_value();
}

bool read_number(const nlohmann::json& obj, const char* key, std::optional<double>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

bool read_i64(const nlohmann::json& obj, const char* key, std::int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // An unsigned value above INT64_MAX, such as 9223372036854775808, would wrap to a negative
        // number if cast, so it counts as the wrong type.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}

}  // namespace jsonutil
