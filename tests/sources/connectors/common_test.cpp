/*
 * Table-driven tests for the shared connector helpers: byte-limited truncation, trimming and
 * clipping of message text, local-time formatting, date ranges, and the Windower that groups a
 * chat's messages into windows. Each table row has a name that is passed to SCOPED_TRACE, so a
 * failing row is reported by that name. The time tests pin the zone with ZoneScope for the whole
 * test, because fmt_time, date_range and window titles all read the local zone. The Windower tests
 * push messages in row order and then read what finish returns, so every expectation depends on
 * the order of the rows.
 */
#include "connectors.hpp"
#include "support/tz.hpp"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using connectors::Windower;

using ZoneScope = testing_support::ScopedTz;

// Fixed instant that every time case starts from. At UTC it reads 09:12, and each local time
// expected below is an offset from it.
constexpr std::int64_t kMay1At0912 = 1714554720;  // 2024-05-01 09:12:00 UTC
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// UTF-8 byte strings the helpers emit: kEllipsis is the three-byte marker truncate appends, kDash
// separates the two ends of a date range, and kDot separates a window's chat name from its range
// in titles.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kDash = "\xE2\x80\x93";
const std::string kDot = " \xC2\xB7 ";

// truncate keeps at most limit − 1 bytes, backs off to the start of any character that cut falls
// inside, and appends kEllipsis. Text no longer than limit comes back unchanged. For "ab", a
// two-byte character and "z" (5 bytes) with limit 4, the first 3 bytes end inside the character,
// so only "ab" is kept.
TEST(Truncate, CutsOnACharacterBoundary) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string want;
    };
    // The last three rows use two three-byte characters (6 bytes). Limit 4 keeps 3 bytes, one
    // whole character. Limit 5 keeps 4 bytes, which back off to the same 3. Limit 2 keeps 1 byte
    // inside the first character, so only the ellipsis remains.
    const Case cases[] = {
        {"cut inside a character backs off", "ab\xC3\xA9z", 4, "ab" + kEllipsis},
        {"exactly the limit is unchanged", "ab\xC3\xA9z", 5, "ab\xC3\xA9z"},
        {"under the limit is unchanged", "abc", 10, "abc"},
        {"limit 1 leaves the ellipsis alone", "ab\xC3\xA9z", 1, kEllipsis},
        {"limit 0 leaves the ellipsis alone", "abc", 0, kEllipsis},
        {"empty text with limit 0", "", 0, ""},
        {"limit 2 keeps one byte", "abc", 2, "a" + kEllipsis},
        {"cut at a character start keeps it out", "\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC" + kEllipsis},
        {"cut in the middle of a three-byte character", "\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC" + kEllipsis},
        {"only multi-byte characters back off to nothing", "\xE2\x82\xAC\xE2\x82\xAC", 2, kEllipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = connectors::truncate(c.text, c.limit);
        EXPECT_EQ(got, c.want);
        // The ellipsis alone is three bytes, so a limit of 0 still gives three.
        EXPECT_LE(got.size(), std::max<std::size_t>(c.limit, 1) + 2);
    }
}

// A text within the limit comes back as `unicode::trim` gives it; a longer one is cut on a
// character boundary after the limit, its end left as it is, so its line still ends in "…".
TEST(ClipText, TrimsLikeTrimAndCutsOnlyWhatNoWindowShows) {
    // U+FFFC bytes, which clip_text removes only when drop_fffc is true.
    const std::string fffc = "\xEF\xBF\xBC";
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        bool drop_fffc;
        std::string want;
    };
    // Unlike truncate, clip_text counts max from the first non-white-space byte, rounds a cut up
    // to the end of the character it falls in, and adds no ellipsis. In " ab  cd" with max 3, the
    // leading space is skipped and "ab " keeps its trailing space because more text follows. In
    // "abc" plus 5,000 spaces with max 4, only white space follows, so the result trims to "abc".
    const Case cases[] = {
        {"white space at both ends", " \t\xE2\x80\x83 hello there \n\xC2\xA0", 100, false, "hello there"},
        {"only white space", " \n\t\xE2\x80\x83", 100, false, ""},
        {"invalid bytes become U+FFFD", " a\xFF" "b ", 100, false, "a\xEF\xBF\xBD" "b"},
        {"U+FFFC kept unless asked", fffc + " hi " + fffc, 100, false, fffc + " hi " + fffc},
        {"U+FFFC dropped, then trimmed", fffc + " hi " + fffc, 100, true, "hi"},
        {"only U+FFFC", fffc + fffc, 100, true, ""},
        {"white space past the limit is still trimmed", "abc" + std::string(5000, ' '), 4, false, "abc"},
        {"beyond the limit keeps its inner white space", " ab  cd", 3, false, "ab "},
        {"a word after white space past the limit", "abc" + std::string(5000, ' ') + "d", 4, false, "abc "},
        {"cut after a whole character", "a\xE2\x82\xAC\xE2\x82\xAC", 2, false, "a\xE2\x82\xAC"},
        {"leading white space costs nothing", std::string(5000, ' ') + "abcdef", 3, false, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectors::clip_text(c.text, c.max, c.drop_fffc), c.want);
    }
}

// fmt_time formats unix seconds with strftime-style patterns, including the unpadded %-d form, in
// the process's local zone. It returns an empty string when the time cannot be converted, as the
// kMax row shows.
TEST(FmtTime, FormatsInTheLocalZone) {
    ZoneScope zone("XST-2");  // two hours east of UTC all year
    struct Case {
        const char* name;
        std::int64_t unix_s;
        const char* pattern;
        std::string want;
    };
    // With the zone two hours east, kMay1At0912 (09:12 UTC) reads 11:12. -86400 is midnight UTC
    // one day before the epoch, which is 02:00 local. Adding 14 hours gives 23:12 UTC, which is
    // 01:12 on the next local day.
    const Case cases[] = {
        {"hours and minutes", kMay1At0912, "%H:%M", "11:12"},
        {"ISO date", kMay1At0912, "%F", "2024-05-01"},
        {"date and time", kMay1At0912, "%Y-%m-%d %H:%M", "2024-05-01 11:12"},
        {"English names without padding", kMay1At0912, "%a %-d %b %Y", "Wed 1 May 2024"},
        {"with time", kMay1At0912, "%a %-d %b %Y %H:%M", "Wed 1 May 2024 11:12"},
        {"day and month", kMay1At0912, "%-d %b", "1 May"},
        {"before 1970", -86400, "%F %H:%M", "1969-12-31 02:00"},
        {"local date differs from UTC", kMay1At0912 + 14 * 3600, "%F %H:%M", "2024-05-02 01:12"},
        {"out of range", kMax, "%F %H:%M", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectors::fmt_time(c.unix_s, c.pattern), c.want);
    }
}

// date_range prints the start as date and time, then kDash, then the end. The end is only a time
// when both fall on the same local day, and a full date and time when they do not. A time that
// cannot be converted leaves just the dash.
TEST(DateRange, ShowsTheEndDateOnlyAcrossDays) {
    ZoneScope zone("XST-2");
    struct Case {
        const char* name;
        std::int64_t start, end;
        std::string want;
    };
    const std::int64_t start = kMay1At0912 - 2 * 3600;  // 09:12 local
    // Offsets from start (09:12 local): 78 minutes gives 10:30, 838 minutes gives 23:10, and 928
    // minutes gives 00:40 on the next day.
    const Case cases[] = {
        {"one day", start, start + 78 * 60, "2024-05-01 09:12" + kDash + "10:30"},
        {"single message", start, start, "2024-05-01 09:12" + kDash + "09:12"},
        // 23:10 and 00:40 local are 21:10 and 22:40 UTC: the local date decides.
        {"across local midnight", start + 838 * 60, start + 928 * 60,
         "2024-05-01 23:10" + kDash + "2024-05-02 00:40"},
        {"out of range", kMax, kMax, kDash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectors::date_range(c.start, c.end), c.want);
    }
}

// The text of one message whose line "[HH:MM] A: …" is `line_bytes` long.
std::string message_for_line(std::size_t line_bytes) { return std::string(line_bytes - 11, 'x'); }

// One row to push into a Windower: message id, unix seconds, the sender shown on the line, and the
// raw text.
struct Msg {
    std::int64_t id;
    std::int64_t unix_s;
    std::string who;
    std::string text;
};

connectors::Group window_up(const std::vector<Msg>& messages) {
    Windower w("imessage://chat/7", "Messages chat with Dovrin");
    for (const auto& m : messages) w.push(m.id, m.unix_s, m.who, m.text);
    return w.finish();
}

// Window ids in the order finish lists them, so whole vectors can be compared.
std::vector<std::string> window_ids(const connectors::Group& g) {
    std::vector<std::string> ids;
    for (const auto& w : g.windows) ids.push_back(w.id);
    return ids;
}

// A message more than 3,600 seconds after the last kept one starts a new window, and so does a
// line that would push the window past its byte limit. Windows with fewer than 20 characters of
// message text are dropped when they close. message_for_line subtracts the 11 bytes of "[09:12] A:
// ", so lines of 1,000 and 599 bytes fit together while 1,000 and 600 do not.
TEST(Windower, StartsNewWindowsOnGapsAndSize) {
    ZoneScope zone("UTC0");
    const std::string twenty = "twenty characters ok";
    const std::int64_t t = kMay1At0912;
    struct Case {
        const char* name;
        std::vector<Msg> messages;
        std::vector<std::string> ids;
    };
    // The extreme-time rows check the gap arithmetic. From the smallest to the largest int64 the
    // difference overflows, yet it must still count as a gap. A message older than the previous
    // one always joins, however far back it is.
    const Case cases[] = {
        {"3,600 seconds apart stay together", {{1, t, "A", twenty}, {2, t + 3600, "A", twenty}}, {"imessage://chat/7/1"}},
        {"3,601 seconds apart split",
         {{1, t, "A", twenty}, {2, t + 3601, "A", twenty}},
         {"imessage://chat/7/1", "imessage://chat/7/2"}},
        {"an earlier message joins", {{1, t, "A", twenty}, {2, t - 86400, "A", twenty}}, {"imessage://chat/7/1"}},
        {"1,000 + 599 bytes fit", {{1, t, "A", message_for_line(1000)}, {2, t, "A", message_for_line(599)}},
         {"imessage://chat/7/1"}},
        {"1,000 + 600 bytes split",
         {{1, t, "A", message_for_line(1000)}, {2, t, "A", message_for_line(600)}},
         {"imessage://chat/7/1", "imessage://chat/7/2"}},
        {"a gap counts from the last message", {{1, t, "A", twenty}, {2, t + 3000, "A", "hi"}, {3, t + 6000, "A", "yo"}},
         {"imessage://chat/7/1"}},
        {"short windows are dropped", {{1, t, "A", "ok"}, {2, t + 7200, "A", twenty}}, {"imessage://chat/7/2"}},
        {"ok and a thumbs-up make no window", {{1, t, "Me", "ok"}, {2, t + 5, "A", "\xF0\x9F\x91\x8D"}}, {}},
        {"no messages", {}, {}},
        {"smallest then largest time: a gap, without overflow",
         {{1, std::numeric_limits<std::int64_t>::min(), "A", twenty}, {2, kMax, "A", twenty}},
         {"imessage://chat/7/1", "imessage://chat/7/2"}},
        {"largest then smallest time: older, so it joins",
         {{1, kMax, "A", twenty}, {2, std::numeric_limits<std::int64_t>::min(), "A", twenty}},
         {"imessage://chat/7/1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto group = window_up(c.messages);
        EXPECT_EQ(group.key, "imessage://chat/7");
        EXPECT_EQ(window_ids(group), c.ids);
    }
}

// A window's title is the chat name, kDot, and the date_range of its first and last kept messages.
// Its text joins one "[HH:MM] sender: trimmed text" line per kept message with newlines. ts is the
// last kept message's time, and count is the number of kept messages, here 3 of 4.
TEST(Windower, BuildsTitleTextTimeAndCount) {
    ZoneScope zone("UTC0");
    const std::int64_t t = kMay1At0912;
    const auto group = window_up({
        {10, t, "Me", "  Are we still on for lunch?  "},
        {11, t + 60, "Dovrin", "\t \n"},  // skipped: neither a line nor a time
        {12, t + 40 * 60, "Dovrin", "Yes"},
        {13, t + 78 * 60, "Dovrin", "See you at one."},
    });
    ASSERT_EQ(group.windows.size(), 1u);
    const auto& w = group.windows[0];
    EXPECT_EQ(w.id, "imessage://chat/7/10");
    EXPECT_EQ(w.title, "Messages chat with Dovrin" + kDot + "2024-05-01 09:12" + kDash + "10:30");
    EXPECT_EQ(w.text, "[09:12] Me: Are we still on for lunch?\n[09:52] Dovrin: Yes\n[10:30] Dovrin: See you at one.");
    EXPECT_EQ(w.ts, t + 78 * 60);
    EXPECT_EQ(w.count, 3u);
}

TEST(Windower, WhiteSpaceMessageDoesNotMoveTheLastTime) {
    ZoneScope zone("UTC0");
    const std::int64_t t = kMay1At0912;
    // Were the blank message counted, the third would be 3,000 seconds after it and join.
    const auto group = window_up({
        {1, t, "A", "twenty characters ok"},
        {2, t + 3000, "A", "   "},
        {3, t + 6000, "A", "twenty characters ok"},
    });
    // Message 3 is 6,000 seconds after message 1, the last kept message, so it opens window /3,
    // and window /1 keeps ts t.
    EXPECT_EQ(window_ids(group), (std::vector<std::string>{"imessage://chat/7/1", "imessage://chat/7/3"}));
    EXPECT_EQ(group.windows[0].ts, t);
}

// The 20-character minimum counts code points of trimmed message texts, summed over the window.
// Sender names, times and line markup add nothing. Twenty four-byte emoji are 80 bytes but only 20
// characters, so they pass, and nineteen fall short.
TEST(Windower, CountsCharactersOfMessageTextsOnly) {
    ZoneScope zone("UTC0");
    std::string emoji19, emoji20;
    for (int i = 0; i < 19; ++i) emoji19 += "\xF0\x9F\x98\x80";
    emoji20 = emoji19 + "\xF0\x9F\x98\x80";
    struct Case {
        const char* name;
        std::vector<Msg> messages;
        std::size_t windows;
    };
    const Case cases[] = {
        {"20 emoji count 20", {{1, kMay1At0912, "A", emoji20}}, 1},
        {"19 emoji are too few", {{1, kMay1At0912, "A", emoji19}}, 0},
        {"names and times do not count", {{1, kMay1At0912, "A very long sender name", "short"}}, 0},
        {"trimmed text is counted", {{1, kMay1At0912, "A", "      nineteen chars ok     "}}, 0},
        {"across messages", {{1, kMay1At0912, "A", "ten chars!"}, {2, kMay1At0912, "B", "ten chars!"}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window_up(c.messages).windows.size(), c.windows);
    }
}

// A 5,000-byte message cannot share the first window, so it opens window /2 alone. Its line is cut
// to the window limit, and the line prefix is kept.
TEST(Windower, CutsAnOverlongMessage) {
    ZoneScope zone("UTC0");
    std::string text = "start ";
    while (text.size() < 5000) text += "\xC3\xA9";  // two bytes each, so a cut may fall inside one
    const auto group = window_up({
        {1, kMay1At0912, "A", "twenty characters ok"},
        {2, kMay1At0912 + 60, "A", text},
    });
    ASSERT_EQ(group.windows.size(), 2u);
    const auto& cut = group.windows[1];
    EXPECT_EQ(cut.id, "imessage://chat/7/2");
    // The text is between 1,600 and 1,602 bytes: the cut keeps at most 1,599 bytes, backs off by
    // at most one byte of a two-byte character, and adds the three-byte ellipsis.
    EXPECT_LE(cut.text.size(), 1602u);
    EXPECT_GE(cut.text.size(), 1600u);
    ASSERT_GE(cut.text.size(), kEllipsis.size());
    EXPECT_EQ(cut.text.substr(cut.text.size() - kEllipsis.size()), kEllipsis);
    EXPECT_EQ(cut.text.rfind("[09:13] A: start ", 0), 0u);
    // Running truncate again with 1,600 on the text before the ellipsis changes nothing. That
    // proves this part is no longer than the limit and ends on a character boundary.
    EXPECT_EQ(connectors::truncate(cut.text.substr(0, cut.text.size() - kEllipsis.size()), 1600),
              cut.text.substr(0, cut.text.size() - kEllipsis.size()));
}

TEST(Windower, TitleSpansMidnightWithTwoDates) {
    ZoneScope zone("UTC0");
    // At UTC0 this is 23:10. The last message, 90 minutes later, is 00:40 on the next day, so the
    // title shows both dates.
    const std::int64_t late = kMay1At0912 + 838 * 60;  // 23:10
    const auto group = window_up({
        {1, late, "A", "twenty characters ok"},
        {2, late + 40 * 60, "A", "still up?"},
        {3, late + 90 * 60, "A", "good night"},
    });
    ASSERT_EQ(group.windows.size(), 1u);
    EXPECT_EQ(group.windows[0].title,
              "Messages chat with Dovrin" + kDot + "2024-05-01 23:10" + kDash + "2024-05-02 00:40");
}

// flush closes the open window at once, so the next push starts a new window even one second
// later. A second flush with nothing open changes nothing.
TEST(Windower, FlushClosesTheOpenWindow) {
    ZoneScope zone("UTC0");
    Windower w("whatsapp://chat/3", "WhatsApp chat with Tamsin");
    w.push(1, kMay1At0912, "A", "twenty characters ok");
    w.flush();
    w.flush();  // nothing open: harmless
    w.push(2, kMay1At0912 + 1, "A", "twenty characters ok");
    const auto group = w.finish();
    EXPECT_EQ(window_ids(group), (std::vector<std::string>{"whatsapp://chat/3/1", "whatsapp://chat/3/2"}));
}

}  // namespace
