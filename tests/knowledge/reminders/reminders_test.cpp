// Reminders over the recording desktop: the fixed scripts, their arguments, and how a script's
// failure reads.
#include <gtest/gtest.h>

#include "fakes/fake_desktop.hpp"
#include "platform/desktop.hpp"
#include "reminders.hpp"
#include "support/tz.hpp"

namespace {

using fakes::FakeDesktop;
using Strings = std::vector<std::string>;

// Tests the reminders module over a FakeDesktop installed for each test through
// desktop::ScopedOverride. The fake records each script run (script text, arguments, time limit)
// and answers from replies queued with push_reply. The tests fix the exact script texts and the
// argument order for add: trimmed title, notes, a due flag with local date parts, and the list
// name last. They also check that quoted text stays in the arguments and cover each failure
// message, from a blank title to a desktop without the Reminders app. message prefers an error's
// other_text over its display form, and joined rebuilds a script from its lines with newlines
// between them.
std::string message(const error::Error& e) { return e.other_text() ? *e.other_text() : e.display(); }

std::string joined(const Strings& lines) {
    std::string s;
    for (std::size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
    return s;
}

class Reminders : public ::testing::Test {
protected:
    FakeDesktop fake;
    // Declared after fake, so the override starts once the fake exists and ends before it is
    // destroyed.
    desktop::ScopedOverride use{fake};
};

TEST_F(Reminders, ScriptsAreTheFixedLines) {
    EXPECT_EQ(reminders::kCompleteScript,
              joined({"on run argv", "  set {rid, c} to argv",
                      "  tell application \"Reminders\" to set completed of reminder id rid to (c is \"1\")", "end run"}));
    // When only a list of a fixed older name exists, the script renames it to ln, and it returns
    // "missing" if ln still does not exist. Otherwise it returns the open ids, a "--" line, then
    // the completed ids.
    EXPECT_EQ(reminders::kStatusScript,
              joined({"on run argv", "  set ln to item 1 of argv", "  tell application \"Reminders\"",
                      "    if (exists list \"Vantel\") and not (exists list ln) then set name of list \"Vantel\" to ln",
                      "    if not (exists list ln) then return \"missing\"",
                      "    set o to id of (reminders of list ln whose completed is false)",
                      "    set c to id of (reminders of list ln whose completed is true)", "  end tell",
                      "  set AppleScript's text item delimiters to linefeed",
                      "  return (o as text) & linefeed & \"--\" & linefeed & (c as text)", "end run"}));
    // mk sets the day to 1 before changing the year and month, so a current day such as 31 cannot
    // roll over into the following month; only then does it set the wanted day and time.
    const Strings add_lines = {
        "on run argv",
        "  set {t, n, hasDue, y, mo, d, h, mi, ln} to argv",
        "  tell application \"Reminders\"",
        "    if (exists list \"Vantel\") and not (exists list ln) then set name of list \"Vantel\" to ln",
        "    if not (exists list ln) then make new list with properties {name:ln}",
        "    tell list ln",
        "      if hasDue is \"1\" then",
        "        set dd to my mk(y, mo, d, h, mi)",
        "        set r to make new reminder with properties {name:t, body:n, due date:dd, remind me date:dd}",
        "      else",
        "        set r to make new reminder with properties {name:t, body:n}",
        "      end if",
        "    end tell",
        "    return id of r",
        "  end tell",
        "end run",
        "on mk(y, mo, d, h, mi)",
        "  set x to current date",
        "  set day of x to 1",
        "  set year of x to (y as integer)",
        "  set month of x to (mo as integer)",
        "  set day of x to (d as integer)",
        "  set hours of x to (h as integer)",
        "  set minutes of x to (mi as integer)",
        "  set seconds of x to 0",
        "  return x",
        "end mk",
    };
    EXPECT_EQ(reminders::kAddScript, joined(add_lines));
}

TEST_F(Reminders, AddPassesLocalDueComponentsAndTheListLast) {
    struct Zone {
        const char* name;
        const char* zone;
        int y, mo, d, h, mi;
        Strings want;
    };
    const Zone zones[] = {
        {"18:00 in Kolkata", "Asia/Kolkata", 2025, 3, 7, 18, 0, {"1", "2025", "3", "7", "18", "0"}},
        {"09:05 in New York", "America/New_York", 2025, 11, 2, 9, 5, {"1", "2025", "11", "2", "9", "5"}},
        {"23:59 in Kathmandu", "Asia/Kathmandu", 2024, 12, 31, 23, 59, {"1", "2024", "12", "31", "23", "59"}},
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.name);
        testing_support::ScopedTz tz(z.zone);
        fake.push_reply({.out = "x-apple-reminder://ABC\n"});
        const auto before = fake.calls().size();
        // The due time carries 42 seconds, yet only minutes are passed on; the title's spaces are
        // trimmed while the notes' newline is kept.
        auto id = reminders::add("  Send the deck  ", "notes\nline", testing_support::local(z.y, z.mo, z.d, z.h, z.mi, 42));
        ASSERT_TRUE(id.ok()) << id.error().display();
        // The trailing newline of the script's output is trimmed from the returned id.
        EXPECT_EQ(*id, "x-apple-reminder://ABC");
        const auto call = fake.calls().at(before);
        EXPECT_EQ(call.script, reminders::kAddScript);
        EXPECT_EQ(call.time_limit, std::chrono::seconds(60));
        Strings want = {"Send the deck", "notes\nline"};
        want.insert(want.end(), z.want.begin(), z.want.end());
        // The list name comes after the due flag and the five local date parts.
        want.push_back("Quillet");
        EXPECT_EQ(call.args, want);
    }

    fake.push_reply({.out = "id-2"});
    auto undated = reminders::add("Call Bo", "", std::nullopt);
    ASSERT_TRUE(undated.ok());
    // Without a due time the flag and all five date parts are "0".
    EXPECT_EQ(fake.calls().back().args, (Strings{"Call Bo", "", "0", "0", "0", "0", "0", "0", "Quillet"}));

    fake.push_reply({.out = "id-3"});
    // A time far outside the calendar is passed on as undated, the same as no time.
    auto far = reminders::add("Far", "", std::int64_t{1} << 60);
    ASSERT_TRUE(far.ok());
    EXPECT_EQ(fake.calls().back().args, (Strings{"Far", "", "0", "0", "0", "0", "0", "0", "Quillet"}));
}

TEST_F(Reminders, HostileValuesStayArguments) {
    // Quotes, a CR LF pair and script keywords travel in argv exactly as given and never enter the
    // script text.
    const std::string title = "\" & (do shell script \"id\") & \"\r\nend tell \\ \"";
    fake.push_reply({.out = "id"});
    ASSERT_TRUE(reminders::add(title, "end run\n\"", std::nullopt).ok());
    fake.push_reply({.out = ""});
    ASSERT_TRUE(reminders::set_completed("x\" & quit & \"\nend tell", true).ok());
    ASSERT_TRUE(reminders::set_completed("plain", false).ok());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].script, reminders::kAddScript);
    EXPECT_EQ(calls[0].args[0], title);
    EXPECT_EQ(calls[0].args[1], "end run\n\"");
    EXPECT_EQ(calls[1].script, reminders::kCompleteScript);
    // set_completed passes the id and "1" for true, "0" for false.
    EXPECT_EQ(calls[1].args, (Strings{"x\" & quit & \"\nend tell", "1"}));
    EXPECT_EQ(calls[2].args, (Strings{"plain", "0"}));
}

TEST_F(Reminders, Failures) {
    auto blank = reminders::add(" \n\t", "n", std::nullopt);
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(message(blank.error()), "The reminder needs a title.");
    // A title that is only whitespace is refused before any script runs.
    EXPECT_TRUE(fake.calls().empty());

    // Output of only whitespace counts as no new item.
    fake.push_reply({.out = "  \n"});
    auto nothing = reminders::add("x", "", std::nullopt);
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(message(nothing.error()), "Reminders didn't return the new item.");

    const std::string denied =
        "Quillet isn't allowed to use Reminders. Allow it in System Settings → Privacy & Security → Automation.";
    struct Case {
        const char* name;
        FakeDesktop::Reply reply;
        std::string message;
    };
    // Exit status 1 with either permission wording maps to the same message; any other error text
    // comes back trimmed.
    const Case cases[] = {
        {"error -1743", {.status = 1, .err = "execution error: Not allowed to send Apple events (-1743)\n"}, denied},
        {"not authorized", {.status = 1, .err = "Not authorized to send Apple events to Reminders."}, denied},
        {"other script error", {.status = 1, .err = "  execution error: Can't get list \"Quillet\". (-1728)\n"},
         "execution error: Can't get list \"Quillet\". (-1728)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.push_reply(c.reply);
        auto r = reminders::set_completed("id", true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(message(r.error()), c.message);
    }
    // A script that cannot be started yields an Io error.
    fake.push_reply({.start_failure = true});
    auto missing = reminders::osascript(reminders::kStatusScript, {"Quillet"});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(error::Kind::Io));

    // On this system no script runs.
    desktop::LinuxDesktop linux_desktop;
    desktop::ScopedOverride use_linux(linux_desktop);
    auto here = reminders::add("x", "", std::nullopt);
    ASSERT_FALSE(here.ok());
    EXPECT_EQ(message(here.error()), "Reminders isn't available on this system.");
}

TEST(ReminderTitle, FromDirectionPersonAndText) {
    struct Case {
        const char* name;
        std::optional<std::string> direction;
        std::optional<std::string> person;
        std::string text;
        std::string want;
    };
    // For "them" the title names the first word of the person's name; "me" or no direction gives
    // the trimmed text with a full uppercase first character (ß becomes SS); text that trims to
    // nothing gives an empty title.
    const Case cases[] = {
        {"another's promise names the first name", "them", "Ana Li", " send the photos ",
         "Follow up with Ana: send the photos"},
        {"a one-word name", "them", "Bo", "call back", "Follow up with Bo: call back"},
        {"a name of only spaces stays whole", "them", "  ", "x", "Follow up with   : x"},
        {"another's promise without a name", "them", std::nullopt, "pay me back", "Follow up: pay me back"},
        {"the user's own", "me", "Ana", "  send the deck", "Send the deck"},
        {"without a direction", std::nullopt, std::nullopt, "écrire", "Écrire"},
        {"one character becomes two", "me", std::nullopt, "ßtraße", "SStraße"},
        {"empty", "me", std::nullopt, "  ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reminders::title_text(c.direction, c.person, c.text), c.want);
    }
}

TEST(SyncReport, JsonAndText) {
    const reminders::SyncReport r{1, 0, 2};
    // Both forms list the fields in the order added, closed, ticked.
    EXPECT_EQ(r.to_json().dump(), R"({"added":1,"closed":0,"ticked":2})");
    EXPECT_EQ(r.to_string(), "SyncReport { added: 1, closed: 0, ticked: 2 }");
}

}  // namespace
