// Reading a command's arguments from the window's JSON text: duplicate keys are seen before any
// merging, every number is checked for its kind and range, and every failure names the argument.
#include "commands/args.hpp"

#include <exception>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "jsonutil.hpp"
#include "unicode.hpp"

namespace commands::args {
namespace {

using nlohmann::json;

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest is the reason.
std::string parse_reason(const std::exception& e) {
    std::string what = e.what();
    // Everything up to and including the first "] " is dropped, so the two characters skipped are
    // the bracket and the space; a message without that marker is returned whole.
    const auto close = what.find("] ");
    return close == std::string::npos ? what : what.substr(close + 2);
}

// State the parser callback fills while one text is parsed; the stack of key sets grows and
// shrinks with the objects, so its size is the current nesting depth.
struct Scan {
    std::vector<std::set<std::string>> objects;  // the keys seen in each open object
    std::string top;                             // the top-level key being read
    // Maps each top-level argument to the first key found repeated anywhere inside it; try_emplace
    // keeps only the first repeat per argument, and the transparent comparator lets lookups use a
    // string_view.
    std::map<std::string, std::string, std::less<>> duplicates;
    // The first repeated key in the whole text, at any depth, kept for parse_checked.
    std::optional<std::string> first;
};

Result<json> parse_scanning(std::string_view text, Scan& scan) {
    if (!unicode::is_valid_utf8(text)) return error::Error::other("the arguments are not valid UTF-8");
    // Depth is checked on the raw text before parsing begins, so over-nested input fails with a
    // depth message rather than a parser message.
    if (jsonutil::nested_deeper_than(text)) {
        return error::Error::other("the arguments are not JSON: they nest deeper than " +
                                   std::to_string(jsonutil::kMaxDepth) + " levels");
    }
    try {
        json::parser_callback_t cb = [&scan](int, json::parse_event_t event, json& parsed) {
            switch (event) {
                case json::parse_event_t::object_start:
                    scan.objects.emplace_back();
                    break;
                case json::parse_event_t::object_end:
                    if (!scan.objects.empty()) scan.objects.pop_back();
                    break;
                case json::parse_event_t::key: {
                    std::string key = parsed.is_string() ? parsed.get<std::string>() : std::string();
                    // A key read while exactly one object is open belongs to the top-level map, so
                    // later repeats inside nested objects are charged to that argument; for
                    // {"a":{"x":1,"x":2}} this gives duplicates["a"] = "x" and first = "x".
                    if (scan.objects.size() == 1) scan.top = key;
                    // insert reports false when the key is already in the innermost open object,
                    // which is how a repeat is detected; repeats in different objects are not
                    // counted.
                    if (!scan.objects.empty() && !scan.objects.back().insert(key).second) {
                        scan.duplicates.try_emplace(scan.top, key);
                        if (!scan.first) scan.first = key;
                    }
                    break;
                }
                default:
                    break;
            }
            // Returning true keeps every element, so the scan only observes and the parsed value
            // is the same as without the callback.
            return true;
        };
        return json::parse(text.begin(), text.end(), cb);
    } catch (const std::exception& e) {
        return error::Error::other("the arguments are not JSON: " + parse_reason(e));
    }
}

}  // namespace

// Renders a value for error messages in the form "integer `5`" or "string \"a\"", with arrays and
// objects named only by kind.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer `" + jsonutil::dump(v) + "`";
        case json::value_t::number_float:
            return "floating point `" + jsonutil::dump(v) + "`";
        case json::value_t::string:
            return "string " + jsonutil::dump(v);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "a value of another kind";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Duplicates are reported rather than rejected here: the value comes back together with the first
// repeated key, and the caller decides what to do with it.
Result<Checked> parse_checked(std::string_view text) {
    Scan scan;
    auto value = parse_scanning(text, scan);
    if (!value) return value.take_error();
    return Checked{std::move(*value), std::move(scan.first)};
}

Reader::Reader(std::string command, std::string payload, ChannelLookup lookup)
    : command_(std::move(command)), payload_(std::move(payload)), lookup_(std::move(lookup)) {}

error::Error Reader::fail(std::string_view key, std::string_view description) const {
    return error::Error::other("invalid args `" + std::string(key) + "` for command `" + command_ +
                               "`: " + std::string(description));
}

// Runs lazily on the first lookup; parsed_ is set first so a failure is not retried, and the
// stored message is then reported for every key asked for, as is a payload that is valid JSON but
// not a map.
void Reader::parse() {
    parsed_ = true;
    Scan scan;
    auto value = parse_scanning(payload_, scan);
    if (!value) {
        payload_error_ = value.error().display();
        return;
    }
    if (!value->is_object()) {
        payload_error_ = invalid_type(*value, "a map of arguments");
        return;
    }
    object_ = std::move(*value);
    duplicates_ = std::move(scan.duplicates);
}

// Checks in order: a payload failure, then a repeat charged to this argument, then the lookup
// itself; for {"k":1,"k":2}, find("k") fails with "duplicate field `k`" even though a value
// exists. An absent key yields a null pointer, not an error.
Result<const json*> Reader::find(std::string_view key) {
    if (!parsed_) parse();
    if (payload_error_) return fail(key, *payload_error_);
    if (const auto dup = duplicates_.find(key); dup != duplicates_.end()) {
        return fail(key, "duplicate field `" + dup->second + "`");
    }
    const auto it = object_.find(key);
    if (it == object_.end()) return static_cast<const json*>(nullptr);
    return &*it;
}

// Turns the null pointer that find returns for an absent key into a "missing required key"
// failure.
Result<const json*> Reader::present(std::string_view key) {
    auto member = find(key);
    if (!member) return member.take_error();
    if (*member == nullptr) {
        return fail(key, "command " + command_ + " missing required key " + std::string(key));
    }
    return *member;
}

Result<std::string> Reader::text(std::string_view key) {
    QL_ARG(v, present(key));
    if (!v->is_string()) return fail(key, invalid_type(*v, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> Reader::opt_text(std::string_view key) {
    QL_ARG(v, find(key));
    // Absent and explicit null both read as an empty optional, but a value of the wrong kind still
    // fails.
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(key, invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Reader::boolean(std::string_view key) {
    QL_ARG(v, present(key));
    if (!v->is_boolean()) return fail(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

Result<std::optional<bool>> Reader::opt_boolean(std::string_view key) {
    QL_ARG(v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return fail(key, invalid_type(*v, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

namespace {

// The integer in `v`, or the description of why it is none.
std::variant<std::int64_t, std::string> read_integer(const json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // An unsigned value above the int64 maximum, such as 2^63, is rejected as an invalid value
        // instead of being narrowed by the cast.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return "invalid value: " + describe(v) + ", expected i64";
        }
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return invalid_type(v, "i64");
}

std::variant<std::uint64_t, std::string> read_count(const json& v) {
    if (auto n = jsonutil::whole_number(v)) return *n;
    // When whole_number yields nothing, a signed integer such as -1 is reported as an out-of-range
    // value; anything else is reported as the wrong type.
    if (v.is_number_integer()) return "invalid value: " + describe(v) + ", expected u64";
    return invalid_type(v, "u64");
}

}  // namespace

Result<std::int64_t> Reader::integer(std::string_view key) {
    QL_ARG(v, present(key));
    auto n = read_integer(*v);
    if (auto* why = std::get_if<std::string>(&n)) return fail(key, *why);
    return std::get<std::int64_t>(n);
}

Result<std::optional<std::int64_t>> Reader::opt_integer(std::string_view key) {
    QL_ARG(v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
    auto n = read_integer(*v);
    if (auto* why = std::get_if<std::string>(&n)) return fail(key, *why);
    return std::optional<std::int64_t>(std::get<std::int64_t>(n));
}

Result<std::uint64_t> Reader::count(std::string_view key) {
    QL_ARG(v, present(key));
    auto n = read_count(*v);
    if (auto* why = std::get_if<std::string>(&n)) return fail(key, *why);
    return std::get<std::uint64_t>(n);
}

Result<std::optional<std::uint64_t>> Reader::opt_count(std::string_view key) {
    QL_ARG(v, find(key));
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    auto n = read_count(*v);
    if (auto* why = std::get_if<std::string>(&n)) return fail(key, *why);
    return std::optional<std::uint64_t>(std::get<std::uint64_t>(n));
}

namespace {

// Stops at the first element that is not a string; its message names the element's kind but not
// the argument, which is left to the caller.
Result<std::vector<std::string>> read_texts(const json& v) {
    if (!v.is_array()) return error::Error::other(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string()) return error::Error::other(invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> Reader::text_list(std::string_view key) { return record(key, read_texts); }

Result<std::optional<std::vector<std::string>>> Reader::opt_text_list(std::string_view key) {
    return opt_record(key, read_texts);
}

Result<json> Reader::object(std::string_view key) {
    QL_ARG(v, present(key));
    if (!v->is_object()) return fail(key, invalid_type(*v, "a map"));
    // Returns a copy of the nested map, so later edits to it do not touch the parsed payload.
    return *v;
}

Result<json> Reader::value(std::string_view key) {
    QL_ARG(v, present(key));
    return *v;
}

Result<EventSender> Reader::channel(std::string_view key) {
    QL_ARG(v, present(key));
    std::optional<EventSender> sender;
    // The value is turned into a sender only through the lookup given at construction; with no
    // lookup, or when it yields nothing, the argument fails as not being a channel.
    if (lookup_) sender = lookup_(*v);
    if (!sender) return fail(key, invalid_type(*v, "a channel"));
    return std::move(*sender);
}

}  // namespace commands::args
