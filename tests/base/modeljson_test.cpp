/*
 * Pins how modeljson reads loosely written JSON from a model reply. object finds an object amid
 * prose or code fences and cuts a truncated reply back to its last closed inner value. list picks
 * the first array among given keys and borrows it from the value. text, integer, date, time and
 * strings turn scalars into trimmed text, int64, calendar dates, times of day and short text
 * lists. Null json, std::nullopt or an empty list means nothing readable.
 */
#include "modeljson.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The int64 bounds, expected wherever integer clamps instead of failing.
constexpr auto int64_max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64_min = std::numeric_limits<std::int64_t>::min();

json parsed(const char* text) { return json::parse(text); }

TEST(ModelJsonObject, FindsAndRepairsObjects) {
    struct Case {
        const char* name;
        std::string reply;
        json expected;  // null when no object can be read
    };
    // The expected values follow one pattern. When the text from the first brace does not parse,
    // it is cut after the last closed inner object or array and the open brackets are closed. A
    // flat object with no closed inner value therefore gives null, members after the cut point are
    // lost, and a repair that still fails to parse gives null.
    const Case cases[] = {
        {"empty reply", "", json()},
        {"prose without brace", "I could not find any promises in this message.", json()},
        {"bare object", R"({"a":1})", parsed(R"({"a":1})")},
        {"introduction and closing remark",
         "Here is the JSON you asked for:\n{\"a\": [1, 2]}\nLet me know if you need more.",
         parsed(R"({"a":[1,2]})")},
        {"code fence", "```json\n{\"promises\": []}\n```", parsed(R"({"promises":[]})")},
        {"braces inside strings", R"({"a":"x } y { z","b":"]"})",
         parsed(R"({"a":"x } y { z","b":"]"})")},
        {"cut inside the second list item",
         R"({"promises":[{"what":"send the deck","who":"me"},{"what":"call Ann)",
         parsed(R"({"promises":[{"what":"send the deck","who":"me"}]})")},
        {"cut inside the third list item",
         R"({"plans":[{"t":"a"},{"t":"b"},{"t":"c)",
         parsed(R"({"plans":[{"t":"a"},{"t":"b"}]})")},
        {"cut after a closed inner list, deeper nesting",
         R"({"a":{"b":[1,2],"c":[3)", parsed(R"({"a":{"b":[1,2]}})")},
        {"escaped quote and brace inside a cut-off string",
         R"({"items":[{"t":"say \"}\""},{"t":"x \" } ] {)",
         parsed(R"({"items":[{"t":"say \"}\""}]})")},
        {"escaped backslash ends before the quote",
         R"({"items":[{"t":"a\\"},{"t":"b)", parsed(R"({"items":[{"t":"a\\"}]})")},
        {"cut-off flat object", R"({"a":1,"b":"x)", json()},
        {"cut-off list of plain strings has no closed inner value",
         R"({"tags":["x","y)", json()},
        {"complete flat object then a remark with a closing brace",
         "{\"a\": 1}\nNote: the } above closes it.", json()},
        {"members after the last inner value are lost when a remark has a brace",
         "{\"list\": [1, 2], \"after\": true}\nThat's all }", parsed(R"({"list":[1,2]})")},
        {"repair that does not parse gives null", R"({"a":[1,}2],"b":[)", json()},
        {"a second object spoils the whole reading; the repair keeps the first",
         "{\"a\": [1]} and also {\"b\": 2}", parsed(R"({"a":[1]})")},
        {"opening brace with nothing after it", "Sure: {", json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeljson::object(c.reply), c.expected);
    }
}

TEST(ModelJsonObject, DeepNestingIsUnreadable) {
    // 150,000 levels is far past any depth the readers take. The test expects null both when the
    // object is whole and when repair is needed.
    const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"whole", "Here it is: {\"items\":" + deep + "}"},
        {"cut off, so repaired", "{\"items\":" + deep + ", \"more\": [1, 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(modeljson::object(c.reply).is_null());
    }
    // 100 levels inside the object must still read, so the depth limit sits somewhere above that.
    const std::string ok = "{\"items\":" + std::string(100, '[') + "1" + std::string(100, ']') + "}";
    EXPECT_FALSE(modeljson::object(ok).is_null());
}

TEST(ModelJsonList, PicksTheArray) {
    // Shared value for the key-order cases: promises is an empty array, commitments a real one,
    // plans a string and topics another array.
    json value = parsed(R"({"promises":[],"commitments":[1,2],"plans":"no","topics":[3]})");
    struct Case {
        const char* name;
        json value;
        std::vector<std::string_view> keys;
        json expected;  // an array of the elements
    };
    const Case cases[] = {
        {"the value itself is an array", parsed("[1,2,3]"), {"promises"}, parsed("[1,2,3]")},
        {"first key holding an empty array wins", value, {"promises", "commitments"},
         json::array()},
        {"keys are tried in the order given", value, {"commitments", "promises"},
         parsed("[1,2]")},
        {"missing and non-array members are passed over", value,
         {"missing", "plans", "topics"}, parsed("[3]")},
        {"no key holds an array", value, {"plans", "missing"}, json::array()},
        {"null", json(), {"promises"}, json::array()},
        {"a string", json("x"), {"promises"}, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::span<const json> got;
        // list takes its keys as a braced list, so each case's key count picks a call written out
        // by hand. The default branch reads three keys.
        switch (c.keys.size()) {
        case 1: got = modeljson::list(c.value, {c.keys[0]}); break;
        case 2: got = modeljson::list(c.value, {c.keys[0], c.keys[1]}); break;
        default: got = modeljson::list(c.value, {c.keys[0], c.keys[1], c.keys[2]}); break;
        }
        // The span is copied into a json array to compare with the expected value; an empty span
        // equals json::array().
        EXPECT_EQ(json(std::vector<json>(got.begin(), got.end())), c.expected);
    }
}

TEST(ModelJsonList, BorrowsFromTheValue) {
    json value = parsed(R"({"plans":[{"t":"a"}]})");
    auto got = modeljson::list(value, {"plans"});
    ASSERT_EQ(got.size(), 1u);
    // Equal addresses mean list returns a view into value's own array, so the span stays usable
    // only while value lives unchanged.
    EXPECT_EQ(&got[0], &value["plans"][0]);
}

TEST(ModelJsonText, ReadsScalars) {
    struct Case {
        const char* name;
        json value;
        std::optional<std::string> expected;
    };
    // text trims ASCII and Unicode white space and keeps letter case. It treats empty text and the
    // words null, None and N/A, in any case, as nothing, but a word that only starts with none is
    // kept. Numbers and booleans become their JSON text, with floats in shortest form, and null,
    // arrays and objects give nothing.
    const Case cases[] = {
        {"string is trimmed", json("  Send the deck \n"), "Send the deck"},
        {"Unicode white space is trimmed", json("\u00a0Caf\u00e9\u2003"), "Caf\u00e9"},
        {"letter case is kept", json("MixedCase"), "MixedCase"},
        {"empty string", json(""), std::nullopt},
        {"white space only", json(" \t\n "), std::nullopt},
        {"the word null", json("null"), std::nullopt},
        {"None, trimmed", json("  None "), std::nullopt},
        {"N/A", json("N/A"), std::nullopt},
        {"nULL in odd case", json("nULL"), std::nullopt},
        {"a word that merely starts with none", json("nonexistent"), "nonexistent"},
        {"false", json(false), "false"},
        {"true", json(true), "true"},
        {"zero", json(0), "0"},
        {"negative integer", json(-42), "-42"},
        {"large unsigned", json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {"float, shortest form", json(0.1), "0.1"},
        {"float without fraction", parsed("7.0"), "7.0"},
        {"large float", parsed("1e300"), "1e+300"},
        {"null", json(), std::nullopt},
        {"array", parsed(R"(["a"])"), std::nullopt},
        {"object", parsed(R"({"text":"a"})"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeljson::text(c.value), c.expected);
    }
}

TEST(ModelJsonInteger, ReadsNumbersAndNumericStrings) {
    struct Case {
        const char* name;
        json value;
        std::optional<std::int64_t> expected;
    };
    // Numbers past the int64 range saturate to its bounds, but a digit string above int64 max
    // gives nothing, and so do a float with a fraction and NaN. In a string the first digit run is
    // read, ignoring a minus and stopping at a decimal point. After trimming, that run must start
    // by index 6: abcdef9 reads 9, while approx 5, with its digit at index 7, gives nothing.
    const Case cases[] = {
        {"integer", json(42), 42},
        {"negative integer", json(-42), -42},
        {"signed maximum", json(int64_max), int64_max},
        {"signed minimum", json(int64_min), int64_min},
        {"unsigned above the signed maximum", parsed("18446744073709551615"), int64_max},
        {"unsigned at the signed maximum", json(std::uint64_t{9223372036854775807u}), int64_max},
        {"float without fraction", parsed("7.0"), 7},
        {"negative float without fraction", parsed("-7.0"), -7},
        {"float with fraction", parsed("7.5"), std::nullopt},
        {"1e300 saturates", parsed("1e300"), int64_max},
        {"-1e300 saturates", parsed("-1e300"), int64_min},
        {"2^63 as float saturates", parsed("9223372036854775808.0"), int64_max},
        {"NaN", json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {"digit string", json("12"), 12},
        {"string with minus keeps the digits only", json("-5"), 5},
        {"digits after a word", json("about 3"), 3},
        {"digits before a word", json("12 minutes"), 12},
        {"decimal point ends the run", json("3.75"), 3},
        {"leading white space is trimmed first", json("   about 3"), 3},
        {"first digit at byte 6", json("abcdef9"), 9},
        {"first digit at byte 7", json("approx 5"), std::nullopt},
        {"string at the signed maximum", json("9223372036854775807"), int64_max},
        {"string above the signed maximum", json("9223372036854775808"), std::nullopt},
        {"leading zeros", json("0000000000000000000000042"), 42},
        {"string without digits", json("soon"), std::nullopt},
        {"empty string", json(""), std::nullopt},
        {"boolean", json(true), std::nullopt},
        {"null", json(), std::nullopt},
        {"array", parsed("[1]"), std::nullopt},
        {"object", parsed(R"({"n":1})"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeljson::integer(c.value), c.expected);
    }
}

TEST(ModelJsonDate, ReadsTheListedForms) {
    const modeljson::Date pi_day{2025, 3, 14};
    struct Case {
        const char* name;
        json value;
        std::optional<modeljson::Date> expected;
    };
    // Numeric year-month-day may use dashes or slashes and one-digit parts, and anything after it,
    // such as a time, is ignored. Named forms take day-month-year or month-day-year with English
    // month names in any case, optionally after a weekday, and refuse trailing text. A four-digit
    // year is required, the calendar is checked including leap years, and a first ten bytes ending
    // inside a multibyte character is refused.
    const Case cases[] = {
        {"dashes", json("2025-03-14"), pi_day},
        {"slashes", json("2025/03/14"), pi_day},
        {"one-digit month and day", json("2025-3-14"), pi_day},
        {"day, short month", json("14 Mar 2025"), pi_day},
        {"day, long month", json("14 March 2025"), pi_day},
        {"short month, day", json("Mar 14, 2025"), pi_day},
        {"long month, day", json("March 14, 2025"), pi_day},
        {"short weekday", json("Fri 14 Mar 2025"), pi_day},
        {"long weekday", json("Friday 14 March 2025"), pi_day},
        {"names in any case", json("14 MARCH 2025"), pi_day},
        {"date and time", json("2025-03-14 09:30"), pi_day},
        {"ISO date-time", json("2025-03-14T09:30:00Z"), pi_day},
        {"surrounding white space", json("  2025-03-14 "), pi_day},
        {"leap day", json("2024-02-29"), modeljson::Date{2024, 2, 29}},
        {"thirtieth of February", json("2025-02-30"), std::nullopt},
        {"leap day in a common year", json("29 Feb 2025"), std::nullopt},
        {"month 13", json("2025-13-01"), std::nullopt},
        {"day 0", json("2025-03-00"), std::nullopt},
        {"extra text after a named date", json("14 Mar 2025 at noon"), std::nullopt},
        {"two-digit year", json("25-03-14"), std::nullopt},
        {"eleventh byte inside a character", json("2025-03-1\u00e9"), std::nullopt},
        {"tomorrow", json("tomorrow"), std::nullopt},
        {"next Friday", json("next Friday"), std::nullopt},
        {"the word null", json("null"), std::nullopt},
        {"a number", json(20250314), std::nullopt},
        {"null", json(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeljson::date(c.value), c.expected);
    }
}

TEST(ModelJsonTime, ReadsTheListedForms) {
    using T = modeljson::TimeOfDay;
    struct Case {
        const char* name;
        json value;
        std::optional<T> expected;
    };
    // Accepts 24-hour H:MM or H:MM:SS, and 12-hour times with am or pm, spaced or not, where 12 am
    // is hour 0 and 12 pm hour 12. An hour outside 1 to 12 with am or pm is refused, and so is a
    // 24-hour time with pm. After a capital T only the rest is read, so a date-time gives its time
    // and Tue 6pm fails. A zone suffix or fractional seconds fail too.
    const Case cases[] = {
        {"hours and minutes", json("18:30"), T{18, 30, 0}},
        {"with seconds", json("18:30:15"), T{18, 30, 15}},
        {"one-digit hour", json("9:05"), T{9, 5, 0}},
        {"12-hour with space", json("6:30 PM"), T{18, 30, 0}},
        {"12-hour without space", json("6:30pm"), T{18, 30, 0}},
        {"hour only with space", json("6 pm"), T{18, 0, 0}},
        {"hour only without space", json("6pm"), T{18, 0, 0}},
        {"morning", json("6 AM"), T{6, 0, 0}},
        {"noon", json("12 pm"), T{12, 0, 0}},
        {"midnight", json("12:15 am"), T{0, 15, 0}},
        {"date-time", json("2025-03-14T18:30"), T{18, 30, 0}},
        {"surrounding white space", json("  18:30 "), T{18, 30, 0}},
        {"zone suffix", json("18:30:00Z"), std::nullopt},
        {"fractional seconds", json("18:30:00.000"), std::nullopt},
        {"leading capital T cuts the weekday", json("Tue 6pm"), std::nullopt},
        {"lower-case t does not cut", json("at 6pm"), std::nullopt},
        {"hour 24", json("24:00"), std::nullopt},
        {"minute 60", json("18:60"), std::nullopt},
        {"13 pm", json("13 pm"), std::nullopt},
        {"0 am", json("0 am"), std::nullopt},
        {"24-hour time with pm", json("18:30 pm"), std::nullopt},
        {"evening", json("evening"), std::nullopt},
        {"null", json(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeljson::time(c.value), c.expected);
    }
}

TEST(ModelJsonStrings, CollectsShortTexts) {
    // 161 bytes is one past the 160 that limit_text sits at exactly. Longer texts are dropped and
    // do not count toward n.
    const std::string long_text(161, 'x');
    const std::string limit_text(160, 'y');
    struct Case {
        const char* name;
        json value;
        std::size_t n;
        std::vector<std::string> expected;
    };
    // At most n texts are collected, and a lone value counts as a one-element list. Strings read
    // as text does. Objects give their first readable member among text, what, item and note in
    // that order, so a placeholder value falls through. Numbers and booleans give their JSON text,
    // while null, arrays, objects without those members and blank strings are skipped.
    const Case cases[] = {
        {"n of 0", parsed(R"(["a","b"])"), 0, {}},
        {"plain strings in order", parsed(R"(["a"," b ","c"])"), 5, {"a", "b", "c"}},
        {"first n only", parsed(R"(["a","b","c"])"), 2, {"a", "b"}},
        {"objects with what", parsed(R"([{"what":"a"},{"what":"b"}])"), 5, {"a", "b"}},
        {"member order text, what, item, note",
         parsed(R"([{"note":"n","item":"i"},{"what":"w","text":"t"},{"note":"only"}])"), 5,
         {"i", "t", "only"}},
        {"a member reading null falls through to the next",
         parsed(R"([{"text":"N/A","what":"w"}])"), 5, {"w"}},
        {"mixture; numbers and booleans give their text",
         parsed(R"(["a",{"item":"b"},3,false,null,[],{"other":"x"},"  "])"), 9,
         {"a", "b", "3", "false"}},
        {"161 bytes dropped, later texts still taken up to n",
         json::array({"a", long_text, limit_text, "c", "d"}), 3, {"a", limit_text, "c"}},
        {"lone string", json(" solo "), 5, {"solo"}},
        {"lone object with text", parsed(R"({"text":"t"})"), 5, {"t"}},
        {"lone long string", json(long_text), 5, {}},
        {"null", json(), 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modeljson::strings(c.value, c.n), c.expected);
    }
}

}  // namespace
