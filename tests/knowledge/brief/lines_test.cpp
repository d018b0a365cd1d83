// Reading stored chat lines and calendar event lines back, in an ordinary zone and in zones whose
// midnight is skipped in spring and repeated in autumn.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brief.hpp"
#include "jsonutil.hpp"
#include "support/tz.hpp"

namespace {

using testing_support::local;
using testing_support::ScopedTz;

using testing_support::utc;

// Each case gives a stored line and the expected (speaker, text), or nullopt. The cases expect the
// line to start with '[' and the first ']' to be followed by a space. The speaker runs to the
// first ": " after the bracket and the rest is the text, with no trimming on either side.
TEST(ChatLine, SplitsSpeakerAndText) {
    struct Case {
        const char* name;
        const char* line;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"plain", "[09:14] Dovrin: see you at 5", std::pair{"Dovrin", "see you at 5"}},
        {"the user", "[09:14] Me: on my way", std::pair{"Me", "on my way"}},
        {"text keeps a later colon", "[09:14] Dovrin: note: bring: cake", std::pair{"Dovrin", "note: bring: cake"}},
        {"untrimmed", "[x]  Ana :  hi ", std::pair{" Ana ", " hi "}},
        {"anything in the bracket", "[] Ana: hi", std::pair{"Ana", "hi"}},
        {"empty text", "[t] Ana: ", std::pair{"Ana", ""}},
        {"empty", "", std::nullopt},
        {"no bracket first", " [09:14] Ana: hi", std::nullopt},
        {"bracket not followed by a space", "[09:14]Ana: hi", std::nullopt},
        {"no colon and space after the bracket", "[09:14] Ana:hi", std::nullopt},
        {"colon only before the bracket", "[a: b] Ana hi", std::nullopt},
        {"mail header", "From: Me", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = brief::chat_line(c.line);
        // Presence is asserted first, so a wrong result stops the case before its pieces are read.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(std::string(got->first), c.expected->first);
            EXPECT_EQ(std::string(got->second), c.expected->second);
        }
    }
}

// One case: a stored event line and the expected Event, or nullopt when parse_event_line should
// reject it.
struct LineCase {
    const char* name;
    const char* line;
    std::optional<brief::Event> expected;
};

// Events are compared through their JSON dumps, so every serialized field counts, including null
// versus empty place and the calendar name. The expected instants depend on the zone the caller
// has set.
void check_lines(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = brief::parse_event_line(c.line);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
        if (got) {
            nlohmann::ordered_json a = *got, b = *c.expected;
            EXPECT_EQ(jsonutil::dump(a), jsonutil::dump(b));
        }
    }
}

// A timed event with an empty calendar name; place and notes default to absent.
brief::Event timed(std::int64_t start, std::optional<std::int64_t> end, const char* title,
                   std::optional<std::string> place = std::nullopt, std::optional<std::string> notes = std::nullopt) {
    return brief::Event{start, end, false, title, std::move(place), std::move(notes), ""};
}

// An all-day event: no end, no place, no notes, and an empty calendar name.
brief::Event all_day(std::int64_t start, const char* title) {
    return brief::Event{start, std::nullopt, true, title, std::nullopt, std::nullopt, ""};
}

// A line is pieces joined by " · " with spaces: the when part, the title, then optional pieces,
// where the first starting with "at " is the place and any other becomes notes. The when part is a
// weekday, day, English month name, four-digit year, and an optional time or start–end pair.
// Without a time, or with "(all day)" anywhere in it, the event is all day.
TEST(EventLine, ReadsTheConnectorsShapes) {
    // The zone holds for the whole test; the daylight-saving cases spell their instants out in
    // UTC.
    ScopedTz zone("Europe/Berlin");
    // A malformed end (10.30) or 24:00 drops only the end. An end earlier than the start falls on
    // the next date, so 23:00–01:00 on 9 June ends 01:00 on 10 June and 31 December 22:00–00:30
    // ends in 2027. An equal end stays on the same day.
    const std::vector<LineCase> cases = {
        {"all day", "Tue 3 Mar 2026 (all day) \u00b7 Holiday", all_day(local(2026, 3, 3), "Holiday")},
        {"no time part is all day", "Tue 3 Mar 2026 \u00b7 Holiday", all_day(local(2026, 3, 3), "Holiday")},
        {"all day anywhere in the time part", "Tue 3 Mar 2026 whole (all day) thing \u00b7 Off",
         all_day(local(2026, 3, 3), "Off")},
        {"start, end, place and notes",
         "Tue 9 Jun 2026 14:00\u201315:00 \u00b7 Dentist \u00b7 at Main Street Clinic \u00b7 Bring the forms",
         timed(local(2026, 6, 9, 14), local(2026, 6, 9, 15), "Dentist", "Main Street Clinic", "Bring the forms")},
        {"no en dash: no end", "Tue 9 Jun 2026 14:00 \u00b7 Call", timed(local(2026, 6, 9, 14), std::nullopt, "Call")},
        {"start 9.30 is no event", "Tue 9 Jun 2026 9.30 \u00b7 Call", std::nullopt},
        {"end 10.30 keeps the start", "Tue 9 Jun 2026 09:30\u201310.30 \u00b7 Call",
         timed(local(2026, 6, 9, 9, 30), std::nullopt, "Call")},
        {"end 24:00 is no end", "Tue 9 Jun 2026 09:30\u201324:00 \u00b7 Call",
         timed(local(2026, 6, 9, 9, 30), std::nullopt, "Call")},
        {"pieces after the second time ignored", "Tue 9 Jun 2026 09:30\u201310:00\u201311:00 \u00b7 Call",
         timed(local(2026, 6, 9, 9, 30), local(2026, 6, 9, 10), "Call")},
        {"end past midnight is on the next date", "Tue 9 Jun 2026 23:00\u201301:00 \u00b7 Late show",
         timed(local(2026, 6, 9, 23), local(2026, 6, 10, 1), "Late show")},
        {"end past midnight at the year's end", "Thu 31 Dec 2026 22:00\u201300:30 \u00b7 Party",
         timed(local(2026, 12, 31, 22), local(2027, 1, 1, 0, 30), "Party")},
        {"end equal to the start", "Tue 9 Jun 2026 14:00\u201314:00 \u00b7 Blip",
         timed(local(2026, 6, 9, 14), local(2026, 6, 9, 14), "Blip")},
        {"two at pieces: place, then notes", "Tue 9 Jun 2026 12:00 \u00b7 Lunch \u00b7 at Cafe Lune \u00b7 at home after",
         timed(local(2026, 6, 9, 12), std::nullopt, "Lunch", "Cafe Lune", "at home after")},
        {"a later notes piece wins", "Tue 9 Jun 2026 12:00 \u00b7 Lunch \u00b7 first \u00b7 second",
         timed(local(2026, 6, 9, 12), std::nullopt, "Lunch", std::nullopt, "second")},
        {"notes before the place", "Tue 9 Jun 2026 12:00 \u00b7 Lunch \u00b7 bring cake \u00b7 at Cafe",
         timed(local(2026, 6, 9, 12), std::nullopt, "Lunch", "Cafe", "bring cake")},
        {"empty place", "Tue 9 Jun 2026 12:00 \u00b7 Lunch \u00b7 at ",
         timed(local(2026, 6, 9, 12), std::nullopt, "Lunch", "", std::nullopt)},
        {"title, place and notes trimmed", "Tue 9 Jun 2026 12:00 \u00b7   Lunch\t \u00b7 at  Cafe  \u00b7  cake ",
         timed(local(2026, 6, 9, 12), std::nullopt, "Lunch", "Cafe", "cake")},
        {"day without a leading zero, one-digit hour", "Tue 9 Jun 2026 9:05 \u00b7 Early",
         timed(local(2026, 6, 9, 9, 5), std::nullopt, "Early")},
        {"day with a leading zero, two-digit hour", "Tue 09 Jun 2026 09:05 \u00b7 Early",
         timed(local(2026, 6, 9, 9, 5), std::nullopt, "Early")},
        {"weekday is not checked", "Fri 9 Jun 2026 09:05 \u00b7 Early", timed(local(2026, 6, 9, 9, 5), std::nullopt, "Early")},
        {"month in another case", "Tue 9 JUN 2026 09:05 \u00b7 Early", timed(local(2026, 6, 9, 9, 5), std::nullopt, "Early")},
        {"29 February of a leap year", "Sat 29 Feb 2028 \u00b7 Leap", all_day(local(2028, 2, 29), "Leap")},
        {"29 February of another year", "Sun 29 Feb 2026 \u00b7 Leap", std::nullopt},
        {"31 February", "Tue 31 Feb 2026 \u00b7 Nope", std::nullopt},
        {"day 0", "Tue 0 Jun 2026 \u00b7 Nope", std::nullopt},
        {"24:00", "Tue 9 Jun 2026 24:00 \u00b7 Nope", std::nullopt},
        {"minute 60", "Tue 9 Jun 2026 10:60 \u00b7 Nope", std::nullopt},
        {"trailing text after the time", "Tue 9 Jun 2026 10:30pm \u00b7 Nope", std::nullopt},
        {"three words in the when part", "Tue 9 Jun \u00b7 Nope", std::nullopt},
        {"no weekday", "9 Jun 2026 10:00 \u00b7 Nope", std::nullopt},
        {"two-digit year", "Tue 9 Jun 26 10:00 \u00b7 Nope", std::nullopt},
        {"month name of another language", "Tue 9 Juni 2026 10:00 \u00b7 Nope", std::nullopt},
        {"no title piece", "Tue 9 Jun 2026 10:00", std::nullopt},
        {"middle dot without spaces", "Tue 9 Jun 2026 10:00\u00b7Nope", std::nullopt},
        {"empty", "", std::nullopt},
        // Berlin's clocks skip 02:00-03:00 on 29 March and repeat it on 25 October.
        {"a start in the spring gap", "Sun 29 Mar 2026 02:30 \u00b7 Nope", std::nullopt},
        {"an end in the spring gap", "Sun 29 Mar 2026 01:30\u201302:30 \u00b7 Short", timed(utc(2026, 3, 29, 0, 30), std::nullopt, "Short")},
        {"a repeated autumn hour", "Sun 25 Oct 2026 02:30\u201302:45 \u00b7 Twice",
         timed(utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 0, 45), "Twice")},
    };
    // In Berlin, 01:30 on 29 March is still UTC+1, so the start is 00:30 UTC, and the 02:30 end
    // inside the skipped hour is dropped. The repeated 02:30 in October is taken at UTC+2, the
    // earlier instant, giving 00:30 UTC.
    check_lines(cases);
}

// Zones that skip midnight on 8 March 2026 and repeat it on 1 November 2026: Havana's rule and
// the same rule written in POSIX form.
TEST(EventLine, MidnightSkippedAndRepeated) {
    // The named zone and its POSIX-rule spelling run the same cases and must give the same
    // instants.
    for (const char* name : {"America/Havana", "XST5XDT,M3.2.0/0,M11.1.0/1"}) {
        SCOPED_TRACE(name);
        // Set per iteration, so each zone's scope ends before the next zone is set.
        ScopedTz zone(name);
        // The zone is UTC-5 before the jump and UTC-4 after it. So 23:00 on 7 March is 04:00 UTC
        // and 01:30 on 8 March is 05:30 UTC. 00:30 on 8 March doesn't exist, so it is rejected as
        // a start and dropped as an end. June is UTC-4, making its midnight 04:00 UTC.
        const std::vector<LineCase> cases = {
            // The day starts when the clocks jump to 01:00 (05:00 UTC).
            {"all day on the gap day starts at the gap's end", "Sun 8 Mar 2026 (all day) \u00b7 Gap day",
             all_day(utc(2026, 3, 8, 5), "Gap day")},
            {"a start in the gap is no event", "Sun 8 Mar 2026 00:30 \u00b7 In the gap", std::nullopt},
            {"a start after the gap", "Sun 8 Mar 2026 01:30\u201302:00 \u00b7 After",
             timed(utc(2026, 3, 8, 5, 30), utc(2026, 3, 8, 6), "After")},
            {"an end in the gap is no end", "Sat 7 Mar 2026 23:00\u201300:30 \u00b7 Into the gap",
             timed(utc(2026, 3, 8, 4), std::nullopt, "Into the gap")},
            {"the end of a gap-crossing event", "Sat 7 Mar 2026 23:00\u201301:30 \u00b7 Across",
             timed(utc(2026, 3, 8, 4), utc(2026, 3, 8, 5, 30), "Across")},
            // 00:00-00:59 happens twice, first at UTC-4, then at UTC-5: the earlier instant.
            {"all day on the repeated midnight", "Sun 1 Nov 2026 (all day) \u00b7 Back",
             all_day(utc(2026, 11, 1, 4), "Back")},
            {"a repeated time is its earlier instant", "Sun 1 Nov 2026 00:30\u201300:45 \u00b7 Twice",
             timed(utc(2026, 11, 1, 4, 30), utc(2026, 11, 1, 4, 45), "Twice")},
            {"an ordinary day", "Tue 9 Jun 2026 (all day) \u00b7 Plain", all_day(utc(2026, 6, 9, 4), "Plain")},
        };
        check_lines(cases);
    }
}

// The JSON forms use camelCase keys in field order and write absent optionals as null.
TEST(EventLine, JsonForm) {
    // Fields in order: start, end, all-day flag, title, place, notes, calendar.
    const brief::Event e{100, std::nullopt, true, "T", std::nullopt, "n", "Work"};
    nlohmann::ordered_json j = e;
    EXPECT_EQ(jsonutil::dump(j),
              R"({"start":100,"end":null,"allDay":true,"title":"T","place":null,"notes":"n","calendar":"Work"})");
    // The event is nested under "event", with each person given as key, name, open items, last
    // message, and last timestamp.
    const brief::BriefEvent be{e, {brief::PersonContext{"ana", "Ana", {"You promised: x"}, std::nullopt, 5}}};
    j = be;
    EXPECT_EQ(jsonutil::dump(j),
              R"({"event":{"start":100,"end":null,"allDay":true,"title":"T","place":null,"notes":"n","calendar":"Work"},)"
              R"("people":[{"key":"ana","name":"Ana","open":["You promised: x"],"lastMessage":null,"lastTs":5}]})");
    // The text holds a byte that isn't valid UTF-8; the dump is expected to write it as the UTF-8
    // replacement character.
    const brief::Unreplied u{"ana", "Ana", "whatsapp", "bad \xff", 7, true};
    j = u;
    EXPECT_EQ(jsonutil::dump(j),
              "{\"key\":\"ana\",\"name\":\"Ana\",\"source\":\"whatsapp\",\"text\":\"bad \xef\xbf\xbd\",\"ts\":7,\"question\":true}");
}

}  // namespace
