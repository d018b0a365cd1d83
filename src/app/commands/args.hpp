// The command layer's inside: reading a command's arguments from the JSON text the window sends,
// strictly and in the table's order. Used by the command table and the command bodies; nothing
// outside src/app/commands includes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "error.hpp"

namespace commands::args {

// A value as argument errors name it: "null", "boolean `true`", "integer `-1`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& v);
// "invalid type: {describe(v)}, expected {expected}".
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

// JSON text read with its duplicate keys seen: `duplicate` is the first key given twice in one
// object at any depth.
struct Checked {
    nlohmann::json value;
    std::optional<std::string> duplicate;
};
// Fails (`Other`, the description) for text that is not UTF-8 or not JSON. Never throws.
Result<Checked> parse_checked(std::string_view text);

// The arguments of one invocation. The payload is read at the first argument asked for, so a
// command without arguments never looks at it. Each reader fails with the frame's text
// "invalid args `{key}` for command `{command}`: {description}". Not thread-safe; one per call.
class Reader {
public:
    Reader(std::string command, std::string payload, ChannelLookup lookup = {});

    const std::string& command() const { return command_; }

    Result<std::string> text(std::string_view key);
    Result<std::optional<std::string>> opt_text(std::string_view key);
    Result<bool> boolean(std::string_view key);
    Result<std::optional<bool>> opt_boolean(std::string_view key);
    // A whole number within signed 64 bits.
    Result<std::int64_t> integer(std::string_view key);
    Result<std::optional<std::int64_t>> opt_integer(std::string_view key);
    // A whole, non-negative number (counts and request numbers).
    Result<std::uint64_t> count(std::string_view key);
    Result<std::optional<std::uint64_t>> opt_count(std::string_view key);
    Result<std::vector<std::string>> text_list(std::string_view key);
    Result<std::optional<std::vector<std::string>>> opt_text_list(std::string_view key);
    // Any object, passed on unchanged.
    Result<nlohmann::json> object(std::string_view key);
    // Any value, null included, passed on unchanged; required to be present.
    Result<nlohmann::json> value(std::string_view key);
    // The channel that the value names, through the lookup.
    Result<EventSender> channel(std::string_view key);

    // A record read by `reader`, whose failure's text is the description.
    template <class F>
    auto record(std::string_view key, F reader) -> decltype(reader(std::declval<const nlohmann::json&>())) {
        auto member = present(key);
        if (!member) return member.take_error();
        auto out = reader(**member);
        if (!out) return fail(key, out.error().display());
        return out;
    }
    template <class F>
    auto opt_record(std::string_view key, F reader)
        -> Result<std::optional<std::decay_t<decltype(*reader(std::declval<const nlohmann::json&>()))>>> {
        using T = std::decay_t<decltype(*reader(std::declval<const nlohmann::json&>()))>;
        auto member = find(key);
        if (!member) return member.take_error();
        if (*member == nullptr || (*member)->is_null()) return std::optional<T>();
        auto out = reader(**member);
        if (!out) return fail(key, out.error().display());
        return std::optional<T>(std::move(*out));
    }

    error::Error fail(std::string_view key, std::string_view description) const;

private:
    // The member, null when absent; fails for a payload that does not read or a duplicate.
    Result<const nlohmann::json*> find(std::string_view key);
    // The member; fails also when it is absent.
    Result<const nlohmann::json*> present(std::string_view key);
    void parse();

    std::string command_;
    std::string payload_;
    ChannelLookup lookup_;
    bool parsed_ = false;
    std::optional<std::string> payload_error_;
    nlohmann::json object_;
    // Top-level key → the first key given twice in it (the key itself when it is given twice).
    std::map<std::string, std::string, std::less<>> duplicates_;
};

}  // namespace commands::args

// Declares `var` from a `Result` expression, or returns its failure from the enclosing function.
#define QL_ARG(var, expr)                                  \
    auto var##_result_ = (expr);                           \
    if (!var##_result_.ok()) return var##_result_.take_error(); \
    [[maybe_unused]] auto var = std::move(*var##_result_)
