// Adding calendar events over the recording desktop: the script and its arguments, the
// iCalendar fallback, the dates, and the dialog's draft.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <libical/ical.h>

#include "actions.hpp"
#include "clocks.hpp"
#include "fakes/fake_desktop.hpp"
#include "platform/desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/tz.hpp"
#include "unicode.hpp"

namespace {

namespace fs = std::filesystem;
using fakes::FakeDesktop;
using Strings = std::vector<std::string>;

// Reads in binary mode, so the CRLF line ends of the event file come back unchanged.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The expected messages below are matched against the error's other text when it has one,
// otherwise against its display form.
std::string message(const error::Error& e) { return e.other_text() ? *e.other_text() : e.display(); }

// Each test gets a recording fake desktop, a fixed clock, Berlin as local zone and a fresh folder;
// each override is declared after the object it points to, so it is built after it and destroyed
// before it.
class Calendar : public ::testing::Test {
protected:
    FakeDesktop fake;
    desktop::ScopedOverride use_fake{fake};
    // 2025-03-01 12:34:56 UTC.
    clocks::FakeClock clock{1'740'832'496'789};
    clocks::ScopedOverride use_clock{clock};
    testing_support::ScopedTz tz{"Europe/Berlin"};
    testing_support::TempDir dir;
};

TEST_F(Calendar, ScriptsAreTheFixedTexts) {
    // Pins the exact length, line count and framing of both scripts, so any edit to their text
    // shows up here.
    EXPECT_EQ(actions::kAddEventScript.size(), 798u);
    EXPECT_EQ(actions::kCalendarsScript.size(), 155u);
    EXPECT_EQ(std::count(actions::kCalendarsScript.begin(), actions::kCalendarsScript.end(), '\n'), 2);
    EXPECT_NE(actions::kAddEventScript.back(), '\n');
    // The add-event script takes fourteen arguments in this order: title, notes, calendar, then
    // the start's year, month, day, hour and minute, the end's five, and the all-day flag.
    EXPECT_TRUE(actions::kAddEventScript.starts_with("on run argv\n  set {t, n, cal, sY, sM, sD, sH, sMi, eY, eM, eD, eH, eMi, ad} to argv\n"));
    EXPECT_TRUE(actions::kAddEventScript.ends_with("  set seconds of x to 0\n  return x\nend mk"));
}

TEST_F(Calendar, ScriptGetsFourteenArguments) {
    struct Case {
        const char* name;
        actions::EventDraft draft;
        Strings want;  // the twelve dates' numbers and the all-day flag, after title, notes, calendar
    };
    // All-day ends are exclusive: 7 to 9 March gives an end on the 10th, and a missing, empty or
    // earlier end gives the next day. Timed events without a usable end last one hour, so
    // 2025-12-31T23:30 ends at 2026-01-01 00:30.
    const Case cases[] = {
        {"all-day without an end", {"Trip", "2025-03-07", std::nullopt, true},
         {"2025", "3", "7", "0", "0", "2025", "3", "8", "0", "0", "1"}},
        {"all-day ending the day before starts", {"Trip", "2025-03-07", "2025-03-05", true},
         {"2025", "3", "7", "0", "0", "2025", "3", "8", "0", "0", "1"}},
        {"all-day over three days", {"Trip", "2025-03-07", "2025-03-09", true},
         {"2025", "3", "7", "0", "0", "2025", "3", "10", "0", "0", "1"}},
        {"all-day on a leap day", {"Trip", "2024-02-28", "", true},
         {"2024", "2", "28", "0", "0", "2024", "2", "29", "0", "0", "1"}},
        {"timed without an end rolls into the next day", {"Late", "2025-03-07T23:30"},
         {"2025", "3", "7", "23", "30", "2025", "3", "8", "0", "30", "0"}},
        {"timed at year end", {"Late", "2025-12-31T23:30", "  "},
         {"2025", "12", "31", "23", "30", "2026", "1", "1", "0", "30", "0"}},
        {"end equal to start", {"Call", "2025-03-07T09:00", "2025-03-07T09:00"},
         {"2025", "3", "7", "9", "0", "2025", "3", "7", "10", "0", "0"}},
        {"end before start", {"Call", "2025-03-07T09:00", "2025-03-07T08:00"},
         {"2025", "3", "7", "9", "0", "2025", "3", "7", "10", "0", "0"}},
        {"an end after the start stays", {"Call", "2025-03-07T09:00", "2025-03-07T09:45"},
         {"2025", "3", "7", "9", "0", "2025", "3", "7", "9", "45", "0"}},
        {"seconds are ignored", {"Call", "2025-03-07T09:15:42"},
         {"2025", "3", "7", "9", "15", "2025", "3", "7", "10", "15", "0"}},
        {"a ten-byte start is a date at midnight", {"Call", "2025-03-07", std::nullopt, false},
         {"2025", "3", "7", "0", "0", "2025", "3", "7", "1", "0", "0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One queued reply per case: success, with the calendar name that add_event trims from "
        // Work\n" to Work.
        fake.push_reply({.status = 0, .out = "  Work\n"});
        // Counting from before the call lets each case check only the one script run it caused.
        const auto before = fake.calls().size();
        auto added = actions::add_event(c.draft, dir / "tmp");
        ASSERT_TRUE(added.ok()) << added.error().display();
        EXPECT_EQ(added->via, "calendar");
        EXPECT_EQ(added->calendar, "Work");
        const auto calls = fake.calls();
        ASSERT_EQ(calls.size(), before + 1);
        const auto& call = calls.back();
        EXPECT_EQ(call.kind, FakeDesktop::Kind::Script);
        EXPECT_EQ(call.script, actions::kAddEventScript);
        EXPECT_EQ(call.time_limit, std::chrono::seconds(60));
        // The drafts carry no notes or calendar, so both arguments are empty strings rather than
        // left out.
        Strings want = {c.draft.title, "", ""};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(call.args, want);
    }
    // The temporary folder is never created when the script succeeds.
    EXPECT_FALSE(fs::exists(dir / "tmp"));
}

TEST_F(Calendar, HostileValuesAreSeparateUnchangedArguments) {
    // Title, notes and calendar hold quotes, backslashes, CR and LF and script words; each must
    // reach the script as its own argument, byte for byte.
    const std::string title = "\" & (do shell script \"id\") & \"\nend tell\r\\\"x\\";
    const std::string notes = "end run\r\n\" & quit & \"\\";
    const std::string calendar = "Home\" \nend tell";
    // Draft fields in order: title, start, end, all-day, notes, calendar; the spaces around the
    // title are trimmed before it is passed.
    auto added = actions::add_event({"  " + title + "  ", "2025-03-07T10:00", std::nullopt, false, notes, calendar},
                                    dir / "tmp");
    ASSERT_TRUE(added.ok());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].script, actions::kAddEventScript);
    // Still exactly fourteen arguments: nothing in the values splits or merges them.
    ASSERT_EQ(calls[0].args.size(), 14u);
    EXPECT_EQ(calls[0].args[0], title);
    EXPECT_EQ(calls[0].args[1], notes);
    EXPECT_EQ(calls[0].args[2], calendar);
}

TEST_F(Calendar, RefusedInputRunsNothing) {
    struct Case {
        const char* name;
        actions::EventDraft draft;
        const char* message;
    };
    // Starts and ends must read as YYYY-MM-DD or YYYY-MM-DDTHH:MM with optional in-range :SS;
    // surrounding spaces are trimmed, as the month-13 message shows. Zones, fractions and trailing
    // text are refused, an impossible time is refused even on an all-day date, and an end past
    // 9999 gets its own message.
    const Case cases[] = {
        {"blank title", {" \t\n ", "2025-03-07"}, "The event needs a title."},
        {"30 February", {"x", "2025-02-30"}, "not a date: 2025-02-30"},
        {"month 13", {"x", " 2025-13-01 "}, "not a date: 2025-13-01"},
        {"hour 24", {"x", "2025-03-07T24:00"}, "not a date: 2025-03-07T24:00"},
        {"minute 60", {"x", "2025-03-07T10:60"}, "not a date: 2025-03-07T10:60"},
        {"too short for a time", {"x", "2025-03-07T10"}, "not a date: 2025-03-07T10"},
        {"too short for a date", {"x", "2025-3-7", std::nullopt, true}, "not a date: 2025-3-7"},
        {"another form", {"x", "07/03/2025"}, "not a date: 07/03/2025"},
        {"words", {"x", "tomorrow at ten"}, "not a date: tomorrow at ten"},
        {"empty start", {"x", ""}, "not a date: "},
        {"bad end", {"x", "2025-03-07T10:00", "2025-03-07T99:00"}, "not a date: 2025-03-07T99:00"},
        {"bad all-day end", {"x", "2025-03-07", "2025-02-29", true}, "not a date: 2025-02-29"},
        {"seconds out of range and words after", {"x", "2026-07-01T12:00:99Zjunk"}, "not a date: 2026-07-01T12:00:99Zjunk"},
        {"seconds out of range", {"x", "2026-07-01T12:00:99"}, "not a date: 2026-07-01T12:00:99"},
        {"a zone it would read as local time", {"x", "2026-07-01T12:00Z"}, "not a date: 2026-07-01T12:00Z"},
        {"seconds with a zone", {"x", "2026-07-01T12:00:30Z"}, "not a date: 2026-07-01T12:00:30Z"},
        {"a fraction of a second", {"x", "2026-07-01T12:00:30.000"}, "not a date: 2026-07-01T12:00:30.000"},
        {"words after an all-day date", {"x", "2026-07-01junk", std::nullopt, true}, "not a date: 2026-07-01junk"},
        {"an impossible time on an all-day date", {"x", "2026-07-01T25:00", std::nullopt, true}, "not a date: 2026-07-01T25:00"},
        {"an all-day event on the last day of 9999", {"x", "9999-12-31", std::nullopt, true},
         "The event would end after the year 9999; choose an earlier date."},
        {"an hour from the last half hour of 9999", {"x", "9999-12-31T23:30"},
         "The event would end after the year 9999; choose an earlier date."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = actions::add_event(c.draft, dir / "tmp");
        ASSERT_FALSE(added.ok());
        EXPECT_EQ(message(added.error()), c.message);
    }
    // Every refusal happens before anything runs: no script call and no temporary folder.
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fs::exists(dir / "tmp"));
}

TEST_F(Calendar, ParseLocalReadsBothForms) {
    struct Case {
        const char* text;
        bool all_day;
        actions::LocalTime want;
    };
    // With all-day set, a valid time part is dropped to midnight; seconds are read but discarded,
    // and the year 0999 reads as 999.
    const Case cases[] = {
        {"2025-03-07", false, {2025, 3, 7, 0, 0}},
        {"2025-03-07T09:15", true, {2025, 3, 7, 0, 0}},
        {" 2025-03-07T09:15:42 ", false, {2025, 3, 7, 9, 15}},
        {"2025-03-07T09:15:59", true, {2025, 3, 7, 0, 0}},
        {"2024-02-29T23:59", false, {2024, 2, 29, 23, 59}},
        {"0999-01-01T10:00", false, {999, 1, 1, 10, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = actions::parse_local(c.text, c.all_day);
        ASSERT_TRUE(t.ok()) << t.error().display();
        EXPECT_EQ(*t, c.want);
    }
}

TEST_F(Calendar, FallbackWritesTheEventFileAndOpensIt) {
    // The calendar script exits with status 1; add_event then writes an event file and opens it,
    // still reporting success.
    fake.push_reply({.status = 1, .err = "execution error: Not authorized to send Apple events to Calendar. (-1743)\n"});
    // The folder two levels down does not exist yet, so writing the file creates its parents.
    const auto tmp = dir / "data" / "tmp";
    auto added = actions::add_event({" a;b,c\\d ", "2025-03-07T09:15", std::nullopt, false, "first\nsecond, third"},
                                    tmp);
    ASSERT_TRUE(added.ok()) << added.error().display();
    EXPECT_EQ(added->via, "file");
    EXPECT_EQ(added->calendar, std::nullopt);
    const auto file = tmp / "Quillet event.ics";
    EXPECT_EQ(added->file, file.string());
    // The JSON keeps the key order via, calendar, file and writes the missing calendar as null.
    EXPECT_EQ(added->to_json().dump(), nlohmann::ordered_json({{"via", "file"}, {"calendar", nullptr}, {"file", file.string()}}).dump());

    // Lines end in CRLF. The UID is the clock's milliseconds times a million, DTSTAMP is the clock
    // in UTC, and DTSTART and DTEND are local times without a zone, with the one-hour default end;
    // the title is trimmed and both texts are escaped.
    EXPECT_EQ(read_file(file),
              "BEGIN:VCALENDAR\r\n"
              "VERSION:2.0\r\n"
              "PRODID:-//Quillet//EN\r\n"
              "BEGIN:VEVENT\r\n"
              "UID:1740832496789000000@app.quillet.Quillet\r\n"
              "DTSTAMP:20250301T123456Z\r\n"
              "DTSTART:20250307T091500\r\n"
              "DTEND:20250307T101500\r\n"
              "SUMMARY:a\\;b\\,c\\\\d\r\n"
              "DESCRIPTION:first\\nsecond\\, third\r\n"
              "END:VEVENT\r\n"
              "END:VCALENDAR\r\n");
    // Only the owner may read and write the event file.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto calls = fake.calls();
    // Two calls: the refused script, then opening the file with Calendar.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, FakeDesktop::Kind::OpenApp);
    EXPECT_EQ(calls[1].app, "Calendar");
    EXPECT_EQ(calls[1].file, file);
}

TEST_F(Calendar, FallbackAllDayBlankNotesAndAnInjectedLine) {
    // osascript itself missing leads to the file too.
    fake.push_reply({.start_failure = true});
    // The lone CR in the title becomes an escaped line break inside SUMMARY, so the ATTENDEE text
    // never starts a line of its own; blank notes leave DESCRIPTION out.
    auto added = actions::add_event({"Trip\rATTENDEE:mailto:x@evil.org", "2025-03-07", std::nullopt, true, " \n "},
                                    dir / "tmp");
    ASSERT_TRUE(added.ok()) << added.error().display();
    EXPECT_EQ(added->via, "file");
    EXPECT_EQ(fake.calls()[0].args[1], " \n ");  // the script still gets the notes
    EXPECT_EQ(read_file(dir / "tmp" / "Quillet event.ics"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillet//EN\r\nBEGIN:VEVENT\r\n"
              "UID:1740832496789000000@app.quillet.Quillet\r\nDTSTAMP:20250301T123456Z\r\n"
              "DTSTART;VALUE=DATE:20250307\r\nDTEND;VALUE=DATE:20250308\r\n"
              "SUMMARY:Trip\\nATTENDEE:mailto:x@evil.org\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST_F(Calendar, FallbackFailuresAreReported) {
    // Every script run fails from here on, so each add_event below falls back to the file.
    fake.set_default_reply({.status = 1, .err = "Calendar got an error"});
    // A plain file where a folder is needed makes the folder impossible to create, which must
    // surface as an Io error.
    std::ofstream(dir / "blocker") << "a file where the folder should be";
    auto blocked = actions::add_event({"x", "2025-03-07"}, dir / "blocker" / "tmp");
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().is(error::Kind::Io)) << blocked.error().debug();

    // The file was written: a failed opener says so and names it, so it can be opened by hand.
    fake.fail_open(error::IoFailure::from_errno(ENOENT));
    auto unopened = actions::add_event({"x", "2025-03-07"}, dir / "tmp");
    ASSERT_FALSE(unopened.ok());
    const auto file = dir / "tmp" / "Quillet event.ics";
    EXPECT_EQ(unopened.error().display(), "The event is saved as " + file.string() +
                                              ", but it couldn't be opened (io: No such file or directory). Open "
                                              "that file in your calendar to add it.");
    EXPECT_TRUE(std::filesystem::exists(file));
}

// The dates of the event file at the edges of the four-digit years.
TEST_F(Calendar, EventFileDatesHaveFourDigitYears) {
    struct Case {
        const char* name;
        actions::EventDraft draft;
        const char* dates;  // the DTSTART and DTEND lines
    };
    // Years are padded to four digits. An all-day event starting 9999-12-30 ends on the 31st, the
    // last end allowed; one starting on the 31st is refused in RefusedInputRunsNothing.
    const Case cases[] = {
        {"a year below 1000", {"x", "0999-01-01T10:00"}, "DTSTART:09990101T100000\r\nDTEND:09990101T110000\r\n"},
        {"the first year, all day", {"x", "0001-01-01", std::nullopt, true},
         "DTSTART;VALUE=DATE:00010101\r\nDTEND;VALUE=DATE:00010102\r\n"},
        {"an all-day event ending on the last day of 9999", {"x", "9999-12-30", std::nullopt, true},
         "DTSTART;VALUE=DATE:99991230\r\nDTEND;VALUE=DATE:99991231\r\n"},
        {"a timed event to the last minute of 9999", {"x", "9999-12-31T22:00", "9999-12-31T23:59"},
         "DTSTART:99991231T220000\r\nDTEND:99991231T235900\r\n"},
    };
    fake.set_default_reply({.status = 1, .err = "Calendar got an error"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = actions::add_event(c.draft, dir / "tmp");
        ASSERT_TRUE(added.ok()) << added.error().display();
        const std::string file = read_file(dir / "tmp" / "Quillet event.ics");
        // The search runs from DTSTAMP through SUMMARY, so both date lines must sit directly
        // between them, in this order.
        EXPECT_NE(file.find("\r\nDTSTAMP:20250301T123456Z\r\n" + std::string(c.dates) + "SUMMARY:x\r\n"),
                  std::string::npos)
            << file;
    }
}

TEST_F(Calendar, LongLinesFoldAt75OctetsBetweenCharacters) {
    struct Case {
        const char* name;
        std::string line;
        std::string want;
    };
    const std::string a74(74, 'a'), a75(75, 'a'), b74(74, 'b');
    // A fold puts CRLF and a space after 75 octets, so each continuation carries 74 octets of
    // content. A multi-byte character that would cross the edge moves whole to the next line, one
    // that ends exactly on it stays, and bytes that start no character are cut at the limit, as
    // with 70 letters and ten 0x80 bytes split 75 and 5.
    const Case cases[] = {
        {"short", "SUMMARY:x", "SUMMARY:x\r\n"},
        {"exactly 75 octets", a75, a75 + "\r\n"},
        {"76 octets", a75 + "b", a75 + "\r\n b\r\n"},
        {"continuations hold 74 octets after their space", a75 + b74 + "c", a75 + "\r\n " + b74 + "\r\n c\r\n"},
        {"a two-byte character across the edge moves down", a74 + "é", a74 + "\r\n é\r\n"},
        {"a four-byte character across the edge moves down", std::string(73, 'a') + "🙂", std::string(73, 'a') + "\r\n 🙂\r\n"},
        {"a character that ends on the edge stays", std::string(73, 'a') + "é" + "z", std::string(73, 'a') + "é\r\n z\r\n"},
        {"stray continuation bytes are cut where they fall", std::string(70, 'a') + std::string(10, '\x80'),
         std::string(70, 'a') + std::string(5, '\x80') + "\r\n " + std::string(5, '\x80') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(actions::ics_fold(c.line), c.want);
    }
}

// The written file read back by libical, which unfolds and unescapes it: long, escaped and
// multi-byte values come back whole.
TEST_F(Calendar, FoldedEventFileReadsBackWhole) {
    // The title mixes commas, semicolons, quotes and multi-byte text, grown past 300 bytes and
    // then cut at 300.
    std::string title = "Dinner with Zoë, Ana; and \"the others\" at the harbour — ";
    while (title.size() < 300) title += "Grüße 🙂 ";
    title = title.substr(0, 300);
    while (!title.empty() && (static_cast<unsigned char>(title.back()) & 0x80) != 0) title.pop_back();
    title += "end";
    std::string notes;
    // Forty lines of notes with commas, semicolons and Japanese text, each ending in a line feed
    // that must come back unescaped.
    for (int i = 0; i < 40; ++i) notes += "Zeile " + std::to_string(i) + ": 日本語のテキスト, mit Kommas; und Semikolons\n";
    fake.set_default_reply({.status = 1, .err = "Calendar got an error"});
    // The failing default reply sends this event to the file; the year 999 is checked after
    // parsing.
    auto added = actions::add_event({title, "0999-07-01T12:00", std::nullopt, false, notes}, dir / "tmp");
    ASSERT_TRUE(added.ok()) << added.error().display();
    const std::string file = read_file(dir / "tmp" / "Quillet event.ics");

    // Every line within 75 octets, none beginning inside a character.
    std::size_t from = 0, lines = 0;
    // Each line must end in CRLF; a missing one fails the assertion instead of reading past the
    // last line.
    while (from < file.size()) {
        const auto end = file.find("\r\n", from);
        ASSERT_NE(end, std::string::npos);
        const std::string_view l(file.data() + from, end - from);
        EXPECT_LE(l.size(), 75u) << l;
        EXPECT_TRUE(unicode::is_valid_utf8(l)) << l;
        from = end + 2;
        ++lines;
    }
    // Unfolded, SUMMARY and DESCRIPTION would be one line each, so more than forty lines shows the
    // long values were folded.
    EXPECT_GT(lines, 40u);

    // libical undoes the folding and escaping; the parsed tree is freed at the end of the test.
    icalcomponent* calendar = icalparser_parse_string(file.c_str());
    ASSERT_NE(calendar, nullptr);
    icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(std::string(icalcomponent_get_summary(event)), title);
    EXPECT_EQ(std::string(icalcomponent_get_description(event)), notes);
    const icaltimetype start = icalcomponent_get_dtstart(event);
    EXPECT_EQ(start.year, 999);
    EXPECT_EQ(start.month, 7);
    EXPECT_EQ(start.hour, 12);
    icalcomponent_free(calendar);
}

TEST_F(Calendar, IcsTextEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // Backslash, semicolon and comma each get a backslash; CRLF and a lone CR become the same \n
    // escape as LF, and control characters other than tab, DEL among them, are dropped.
    const Case cases[] = {
        {"the order of escapes", "a;b,c\\d", "a\\;b\\,c\\\\d"},
        {"line feed", "a\nb", "a\\nb"},
        {"CRLF is one break", "a\r\nb", "a\\nb"},
        {"a lone CR is a break", "a\rATTENDEE:x", "a\\nATTENDEE:x"},
        {"other controls dropped, tab kept", std::string("a\x01\tb\x1b\x7f", 6) + "c", "a\tbc"},
        {"text unchanged", "Grüße 🙂", "Grüße 🙂"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(actions::ics_text(c.in), c.want);
    }
}

TEST_F(Calendar, WritableCalendars) {
    // The output is split into lines, each trimmed, and blank lines dropped, so CRLF and
    // surrounding spaces disappear.
    fake.push_reply({.out = "Home\n\n  Work \r\nFamily\n\n"});
    auto names = actions::calendars();
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (Strings{"Home", "Work", "Family"}));
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0].script, actions::kCalendarsScript);
    EXPECT_TRUE(fake.calls()[0].args.empty());

    // A failing run turns stderr into the message: trimmed, with the invalid byte replaced by
    // U+FFFD.
    fake.push_reply({.status = 1, .err = "  Not authorized to send Apple events to Calendar. \xff\n"});
    auto refused = actions::calendars();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message(refused.error()), "Not authorized to send Apple events to Calendar. \uFFFD");

    // When the script runner cannot start at all, the error is of kind Io.
    fake.push_reply({.start_failure = true});
    auto missing = actions::calendars();
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(error::Kind::Io));
}

TEST_F(Calendar, OnThisSystemTheEventOpensAsAFile) {
    // With the Linux desktop, listing calendars fails with a plain message, yet adding an event
    // still succeeds through the file, opened here with /bin/true in place of xdg-open.
    desktop::LinuxDesktop linux_desktop({.xdg_open = "/bin/true"});
    desktop::ScopedOverride use_linux(linux_desktop);
    auto names = actions::calendars();
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(message(names.error()), "Calendar isn't available on this system.");
    auto added = actions::add_event({"x", "2025-03-07"}, dir / "tmp");
    ASSERT_TRUE(added.ok()) << added.error().display();
    EXPECT_EQ(added->via, "file");
    EXPECT_TRUE(fs::exists(dir / "tmp" / "Quillet event.ics"));
}

TEST_F(Calendar, DraftReadsAsObjectOrArray) {
    // A draft reads from an object with the camelCase key allDay, unknown keys ignored, or from an
    // array of its fields in order; null gives nullopt.
    auto obj = actions::EventDraft::from_json_text(
        R"({"title":"Lunch","start":"2025-03-07T12:00","end":null,"allDay":false,"notes":"n","calendar":"Home","extra":1})");
    ASSERT_TRUE(obj.ok()) << obj.error().display();
    EXPECT_EQ(obj->title, "Lunch");
    EXPECT_EQ(obj->start, "2025-03-07T12:00");
    EXPECT_EQ(obj->end, std::nullopt);
    EXPECT_FALSE(obj->all_day);
    EXPECT_EQ(obj->notes, "n");
    EXPECT_EQ(obj->calendar, "Home");

    auto arr = actions::EventDraft::from_json_text(R"(["Trip","2025-03-07","2025-03-09",true,null,"Work"])");
    ASSERT_TRUE(arr.ok()) << arr.error().display();
    EXPECT_EQ(arr->title, "Trip");
    EXPECT_EQ(arr->end, "2025-03-09");
    EXPECT_TRUE(arr->all_day);
    EXPECT_EQ(arr->notes, std::nullopt);
    EXPECT_EQ(arr->calendar, "Work");

    auto minimal = actions::EventDraft::from_json_text(R"({"title":"x","start":"2025-03-07"})");
    ASSERT_TRUE(minimal.ok());
    // allDay defaults to false when absent.
    EXPECT_FALSE(minimal->all_day);

    struct Case {
        const char* text;
        const char* message;
    };
    // Errors name the missing field, a wrong type with the expected one, an array length outside 2
    // to 6, or input that is neither object nor array.
    const Case bad[] = {
        {R"({"start":"2025-03-07"})", "missing field `title`, expected struct EventDraft"},
        {R"({"title":"x"})", "missing field `start`, expected struct EventDraft"},
        {R"({"title":1,"start":"2025-03-07"})", "invalid type: number for field `title` (a string), expected struct EventDraft"},
        {R"({"title":"x","start":"2025-03-07","allDay":"yes"})", "invalid type: string for field `allDay` (a boolean), expected struct EventDraft"},
        {R"(["x"])", "invalid length 1 (2 to 6 elements), expected struct EventDraft"},
        {R"("x")", "invalid type: string, expected struct EventDraft"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        auto d = actions::EventDraft::from_json_text(c.text);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(message(d.error()), c.message);
    }
    // A repeated key is refused, and the message names it.
    auto dup = actions::EventDraft::from_json_text(R"({"title":"x","title":"y","start":"2025-03-07"})");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(message(dup.error()).find("title"), std::string::npos);

    // An Added built from via and calendar alone writes file as null.
    EXPECT_EQ((actions::Added{"calendar", "Home"}.to_json().dump()), R"({"via":"calendar","calendar":"Home","file":null})");
}

}  // namespace
