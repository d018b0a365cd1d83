/*
 * Pins the behaviour of the jsonutil helpers with table-driven gtest cases. dump must turn any
 * string, even invalid UTF-8, into valid JSON text without throwing. parse_strict and
 * parse_strict_ordered must refuse duplicate keys, NUL bytes, non-standard syntax and nesting past
 * kMaxDepth with an error of Kind::Other. nested_deeper_than, whole_number and the field readers
 * are checked on their own. dump and parse_strict also serve as each other's round trip, so a
 * change to either shows in the other's tests.
 */
#include "jsonutil.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The three-byte UTF-8 form of U+FFFD, the Unicode replacement character, which the dump cases
// expect where bad bytes stood.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(JsonDump, CompactAndSettingsForms) {
    const json v = json::parse(R"({"a":[1,2],"b":"é"})");
    EXPECT_EQ(jsonutil::dump(v), "{\"a\":[1,2],\"b\":\"é\"}");
    EXPECT_EQ(jsonutil::dump(v, 2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"é\"\n}");

    ordered_json ordered;
    ordered["z"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(jsonutil::dump(ordered), "{\"z\":1,\"a\":2}");
}

TEST(JsonDump, InvalidUtf8IsReplacedNeverThrown) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;  // the decoded string, when pinned exactly
    };
    const Case cases[] = {
        {"lone high byte", "a\xFF" "b", "a" + kReplacement + "b"},
        {"lone continuation byte", "\x80", kReplacement},
        {"truncated at the end", "x\xE2\x82", std::nullopt},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"surrogate encoded", "\xED\xA0\x80", std::nullopt},
        {"valid text untouched", "ok ü €", std::string("ok ü €")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad text goes in both as a value and as a key, so replacement must cover object keys
        // too. The ordered_json copy covers the other container type.
        json value = {{"value", c.text}, {c.text, "as key"}};
        ordered_json ordered = {{"value", c.text}};
        std::string out;
        ASSERT_NO_THROW(out = jsonutil::dump(value));
        ASSERT_NO_THROW(jsonutil::dump(value, 2));
        ASSERT_NO_THROW(jsonutil::dump(ordered));

        // The output is always valid UTF-8 JSON again.
        auto back = jsonutil::parse_strict(out);
        ASSERT_TRUE(back.ok()) << back.error().display() << " for " << out;
        // Only the value member is decoded here; the key copy is covered only by the parse
        // succeeding.
        const std::string decoded = (*back)["value"].get<std::string>();
        // The byte 0xFF never occurs in valid UTF-8, so finding it would mean a raw input byte
        // went through unreplaced.
        EXPECT_EQ(decoded.find('\xFF'), std::string::npos);
        // Truncated, overlong and surrogate input only need at least one replacement character
        // somewhere. The other cases are pinned byte for byte, including valid text, which must
        // come back unchanged.
        if (c.expected) EXPECT_EQ(decoded, *c.expected);
        else EXPECT_NE(decoded.find(kReplacement), std::string::npos) << decoded;
    }
}

TEST(JsonParseStrict, AcceptsAndRejects) {
    struct Case {
        const char* name;
        const char* text;
        const char* error_part;  // nullptr when the text must be accepted
    };
    const Case cases[] = {
        {"flat object", R"({"a":1,"b":2})", nullptr},
        {"same key at two depths", R"({"a":{"a":{"a":1}}})", nullptr},
        {"same keys in sibling objects", R"({"a":{"x":1},"b":{"x":1}})", nullptr},
        {"same keys in array elements", R"([{"k":1},{"k":2}])", nullptr},
        {"scalar document", "42", nullptr},
        {"surrounding white space", " \n{ } \t", nullptr},
        {"duplicate at top", R"({"a":1,"a":2})", "\"a\""},
        {"duplicate nested", R"({"x":{"k":1,"y":[],"k":2}})", "\"k\""},
        {"duplicate inside array", R"([1,{"k":1,"k":1}])", "\"k\""},
        {"duplicate after nested object closed", R"({"a":{"b":1},"a":2})", "\"a\""},
        {"duplicate after escape decoding", R"({"\u0061":1,"a":2})", "\"a\""},
        {"duplicate empty key", R"({"":1,"":2})", "\"\""},
        {"empty text", "", "not valid"},
        {"unclosed object", "{", "not valid"},
        {"missing value", R"({"a":})", "not valid"},
        {"trailing comma", "[1,]", "not valid"},
        {"trailing garbage", "{} x", "not valid"},
        {"comment", "// note\n{}", "not valid"},
        {"single quotes", "{'a':1}", "not valid"},
        {"invalid UTF-8 in string", "[\"\xFF\"]", "not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = jsonutil::parse_strict(c.text);
        auto ordered = jsonutil::parse_strict_ordered(c.text);
        if (c.error_part == nullptr) {
            ASSERT_TRUE(plain.ok()) << plain.error().display();
            ASSERT_TRUE(ordered.ok()) << ordered.error().display();
            EXPECT_EQ(*plain, json::parse(c.text));
            continue;
        }
        ASSERT_FALSE(plain.ok());
        ASSERT_FALSE(ordered.ok());
        for (const error::Error* e : {&plain.error(), &ordered.error()}) {
            EXPECT_TRUE(e->is(error::Kind::Other)) << e->debug();
            EXPECT_NE(e->display().find(c.error_part), std::string::npos) << e->display();
            // nlohmann's internal exception tag means nothing to a user.
            EXPECT_EQ(e->display().find("json.exception"), std::string::npos) << e->display();
        }
    }
}

// JSON allows a NUL byte nowhere; the reader underneath would stop at one and take the value
// before it, whatever follows.
TEST(JsonParseStrict, ANulByteAnywhereIsRefused) {
    using namespace std::string_literals;
    // The NUL sits after a whole value, between two values, before one, inside an array and inside
    // a string. Each place must fail with the same sentence.
    for (const std::string& text : {"{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0\xFF\xFE junk"s, "\0{\"a\":1}"s,
                                   "[1,\0 2]"s, "\"a\0b\""s}) {
        // The trace text is dumped with the replace handler, so the invalid bytes in one case
        // cannot make the trace itself throw.
        SCOPED_TRACE(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
        auto plain = jsonutil::parse_strict(text);
        auto ordered = jsonutil::parse_strict_ordered(text);
        ASSERT_FALSE(plain.ok());
        ASSERT_FALSE(ordered.ok());
        EXPECT_TRUE(plain.error().is(error::Kind::Other));
        EXPECT_NE(plain.error().display().find("The JSON text is not valid"), std::string::npos) << plain.error().display();
    }
    // An escaped NUL inside a string is JSON and stays readable.
    auto escaped = jsonutil::parse_strict(R"({"a":"x\u0000y"})");
    ASSERT_TRUE(escaped.ok());
    // The length 3 makes the std::string keep the NUL and the y after it instead of stopping at x.
    EXPECT_EQ((*escaped)["a"].get<std::string>(), std::string("x\0y", 3));
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    // nested_deeper_than only scans brackets and string quotes, so these texts need not be valid
    // JSON. Exactly kMaxDepth levels pass and kMaxDepth+1 fail, closed or not.
    const std::size_t max = jsonutil::kMaxDepth;
    struct Case {
        const char* name;
        std::string text;
        bool too_deep;
    };
    const Case cases[] = {
        {"flat", R"({"a":[1,2,{"b":3}]})", false},
        {"arrays at the limit", std::string(max, '[') + std::string(max, ']'), false},
        {"arrays one past it", std::string(max + 1, '[') + std::string(max + 1, ']'), true},
        {"objects one past it, never closed", std::string(max + 1, '{'), true},
        {"siblings do not add up", [&] {
             std::string t = "[";
             // Each sibling is max-1 deep inside the outer array, so the depth peaks at exactly
             // max. The expected false holds only if every closing bracket lowers the count, so a
             // thousand siblings never add up.
             for (int i = 0; i < 1000; ++i) t += std::string(max - 1, '[') + std::string(max - 1, ']') + ",";
             return t + "1]";
         }(),
         false},
        {"brackets in a string", "[\"" + std::string(1000, '[') + "\"]", false},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", false},
        {"an escaped backslash closes it", "[\"\\\\\"" + std::string(1000, '{'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonutil::nested_deeper_than(c.text), c.too_deep);
    }
}

TEST(JsonParseStrict, DeepNestingIsRefusedWithASentence) {
    // The expected sentence names 128 levels while the other checks use kMaxDepth, so changing the
    // limit means changing this string as well.
    const std::string deep = "{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
    for (const auto& result : {jsonutil::parse_strict(deep).ok(), jsonutil::parse_strict_ordered(deep).ok()}) {
        EXPECT_FALSE(result);
    }
    auto refused = jsonutil::parse_strict(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "The JSON text is not valid: it nests deeper than 128 levels.");

    const std::string limit = std::string(jsonutil::kMaxDepth, '[') + std::string(jsonutil::kMaxDepth, ']');
    auto kept = jsonutil::parse_strict(limit);
    ASSERT_TRUE(kept.ok()) << kept.error().display();
    // Dumping the kept value gives back the very text, so the deepest allowed nesting survives
    // both parse and dump.
    EXPECT_EQ(jsonutil::dump(*kept), limit);
}

TEST(JsonParseStrict, OrderedKeepsTheWrittenOrder) {
    // Order is kept at every depth, including inside m, where a plain json would sort b before y.
    auto v = jsonutil::parse_strict_ordered(R"({"z":1,"m":{"y":1,"b":2},"a":3})");
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(v->dump(), R"({"z":1,"m":{"y":1,"b":2},"a":3})");
}

// A value is expected only for JSON integers from 0 to 2^64-1. Floats are refused even when whole,
// as with 1.0 and 1e3. So is 2^64, which nlohmann stores as a float.
TEST(JsonWholeNumber, OnlyNonNegativeIntegers) {
    struct Case {
        const char* name;
        json value;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"zero", json::parse("0"), 0},
        {"small", json::parse("42"), 42},
        {"signed non-negative", json(std::int64_t{7}), 7},
        {"largest unsigned", json::parse("18446744073709551615"),
         std::numeric_limits<std::uint64_t>::max()},
        {"largest signed", json(std::numeric_limits<std::int64_t>::max()),
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
        {"negative", json::parse("-1"), std::nullopt},
        {"most negative", json(std::numeric_limits<std::int64_t>::min()), std::nullopt},
        {"fraction", json::parse("1.5"), std::nullopt},
        {"whole written with point", json::parse("1.0"), std::nullopt},
        {"exponent", json::parse("1e3"), std::nullopt},
        {"beyond 64 bits", json::parse("18446744073709551616"), std::nullopt},
        {"string", json("5"), std::nullopt},
        {"bool", json(true), std::nullopt},
        {"null", json(nullptr), std::nullopt},
        {"array", json::array({1}), std::nullopt},
        {"object", json::object({{"n", 1}}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonutil::whole_number(c.value), c.expected);
    }
}

// What a field reader answered, and what its output held afterwards, written as JSON ("unset" for
// an empty optional). Every output starts as a marker value, so "left as it was" shows.
struct Read {
    bool ok;
    std::string out;
};

// Formats a value as compact JSON, so each case compares plain strings whatever the output type.
template <class T>
std::string shown(const T& v) {
    return jsonutil::dump(json(v));
}
// An empty optional shows as unset, which no JSON text can be, so it never clashes with a written
// value.
template <class T>
std::string shown(const std::optional<T>& v) {
    return v ? shown(*v) : "unset";
}

// Calls reader for key k with out primed to the given marker, and returns both the result and the
// output afterwards. The function-pointer type picks the jsonutil overload for T.
template <class T>
Read read_with(bool (*reader)(const json&, const char*, T&), T out, const json& obj) {
    const bool ok = reader(obj, "k", out);
    return {ok, shown(out)};
}

TEST(JsonFieldReaders, AbsentNullAndOtherTypes) {
    using Reader = std::function<Read(const json&)>;
    // Each reader starts from its own marker (was, empty, [was], false, 9 or -9), so any write by
    // the reader shows in the result.
    const Reader text = [](const json& o) { return read_with<std::string>(jsonutil::read_text, "was", o); };
    const Reader maybe_text = [](const json& o) {
        return read_with<std::optional<std::string>>(jsonutil::read_text, std::nullopt, o);
    };
    const Reader texts = [](const json& o) {
        return read_with<std::vector<std::string>>(jsonutil::read_texts, {"was"}, o);
    };
    const Reader flag = [](const json& o) { return read_with<bool>(jsonutil::read_flag, false, o); };
    const Reader maybe_flag = [](const json& o) {
        return read_with<std::optional<bool>>(jsonutil::read_flag, std::nullopt, o);
    };
    const Reader count = [](const json& o) {
        return read_with<std::optional<std::uint64_t>>(jsonutil::read_count, 9, o);
    };
    const Reader number = [](const json& o) {
        return read_with<std::optional<double>>(jsonutil::read_number, std::nullopt, o);
    };
    const Reader i64 = [](const json& o) { return read_with<std::int64_t>(jsonutil::read_i64, -9, o); };

    struct Case {
        const char* name;
        const Reader& read;
        const char* object;
        bool ok;
        std::string out;
    };
    // An absent key succeeds and leaves the output alone. Null succeeds only for optional outputs,
    // and count then keeps its 9. A wrong type returns false: plain outputs keep their marker, but
    // count is emptied. read_texts appends and keeps what it took before a non-string. An integer
    // read as a number becomes a double, so -3 shows as -3.0. A number past int64 max refuses i64.
    const Case cases[] = {
        {"text", text, R"({"k":"hé"})", true, R"("hé")"},
        {"text absent", text, R"({"other":"x"})", true, R"("was")"},
        {"text null is another type", text, R"({"k":null})", false, R"("was")"},
        {"text from a number", text, R"({"k":3})", false, R"("was")"},
        {"optional text", maybe_text, R"({"k":"x"})", true, R"("x")"},
        {"optional text null", maybe_text, R"({"k":null})", true, "unset"},
        {"optional text from a bool", maybe_text, R"({"k":false})", false, "unset"},
        {"texts appended", texts, R"({"k":["a","b"]})", true, R"(["was","a","b"])"},
        {"texts absent", texts, R"({})", true, R"(["was"])"},
        {"texts keep those before a non-string", texts, R"({"k":["a",1,"b"]})", false, R"(["was","a"])"},
        {"texts from a string", texts, R"({"k":"a"})", false, R"(["was"])"},
        {"flag", flag, R"({"k":true})", true, "true"},
        {"flag null is another type", flag, R"({"k":null})", false, "false"},
        {"flag from a number", flag, R"({"k":1})", false, "false"},
        {"optional flag null", maybe_flag, R"({"k":null})", true, "unset"},
        {"optional flag", maybe_flag, R"({"k":false})", true, "false"},
        {"optional flag from a string", maybe_flag, R"({"k":"true"})", false, "unset"},
        {"count", count, R"({"k":18446744073709551615})", true, "18446744073709551615"},
        {"count absent", count, R"({})", true, "9"},
        {"count null", count, R"({"k":null})", true, "9"},
        {"count negative empties it", count, R"({"k":-1})", false, "unset"},
        {"count fraction empties it", count, R"({"k":2.5})", false, "unset"},
        {"number from an integer", number, R"({"k":-3})", true, "-3.0"},
        {"number", number, R"({"k":2.5})", true, "2.5"},
        {"number null", number, R"({"k":null})", true, "unset"},
        {"number from a string", number, R"({"k":"2.5"})", false, "unset"},
        {"i64 negative", i64, R"({"k":-5})", true, "-5"},
        {"i64 largest", i64, R"({"k":9223372036854775807})", true, "9223372036854775807"},
        {"i64 beyond", i64, R"({"k":9223372036854775808})", false, "-9"},
        {"i64 float", i64, R"({"k":1.0})", false, "-9"},
        {"i64 null is another type", i64, R"({"k":null})", false, "-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = c.read(json::parse(c.object));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
