// Prepares a home folder for the interface's tests through the real window: Contacts, Messages,
// Calendar and Reminders databases where the program's readers look, and the data folder's store
// filled by the library's own code — the Messages chats indexed by the real indexer (so the
// program's own sync at start finds nothing changed), the people rebuilt from them, promises
// and a decision stored as the extractor stores what it found (with its read marks, so the
// extractor has nothing left to read), and a plan stored as a plan rebuild stores it. Times are
// relative to now, in the local time zone (TZ). Prints one JSON line describing what it wrote.
//
//   seed-store <home folder> <embedding server URL>
#include <ctime>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar.hpp"
#include "connectors/imessage.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "extractor/thread.hpp"
#include "graph.hpp"
#include "graph/people.hpp"
#include "indexer.hpp"
#include "llm.hpp"
#include "support/app_dbs.hpp"
#include "support/indexer_timings.hpp"
#include "support/waits.hpp"
#include "topics.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::apple_seconds;
using testing_support::Value;

// std::_Exit ends the process without unwinding or flushing stdio. The JSON line is printed only
// at the very end of main, so a failure leaves nothing on stdout. The status is 2, the same as a
// usage error.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "seed-store: %s\n", why.c_str());
    std::_Exit(2);
}

void check(const Status& st, const char* what) {
    if (!st.ok()) fail(std::string(what) + ": " + st.error().display());
}

// Unix seconds of `hour`:`minute` local time, `days` calendar days from today.
std::int64_t local_at(int days, int hour, int minute = 0) {
    // mktime normalizes fields that are out of range. For example, day 31 plus 1 becomes the 1st
    // of the next month, and a negative offset goes back across a month boundary. Setting tm_isdst
    // to -1 lets mktime work out daylight saving time for the target date itself, so 14:00 stays
    // 14:00 local time even across a clock change.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_mday += days;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// Both helpers convert Unix seconds with apple_seconds. apple_ns then scales the result to
// nanoseconds, so a result of 5 becomes 5'000'000'000.
Value apple(std::int64_t unix_s) { return apple_seconds(unix_s); }
// Messages keeps its dates in nanoseconds.
Value apple_ns(std::int64_t unix_s) { return apple_seconds(unix_s) * 1'000'000'000; }

// Three people: two with a phone number written with spaces and one with an email address. The
// Messages handles below use the same digits without spaces.
void write_contacts(const fs::path& home) {
    testing_support::AddressBookDb contacts(testing_support::AddressBookDb::main_path(home));
    contacts.add_phone(contacts.add_person(std::string("Maren"), std::string("Holt")), std::string("+49 151 0000001"));
    contacts.add_email(contacts.add_person(std::string("Jonas"), std::string("Berg")), std::string("jonas@example.org"));
    contacts.add_phone(contacts.add_person(std::string("Priya"), std::string("Nair")), std::string("+49 151 0000003"));
}

// Builds two one-to-one chats, each identified by its handle, and one named group chat with all
// three handles. said adds a message from a handle; mine adds one with handle 0 and is_from_me
// set. Each message comes a few minutes after the one before, on day -2 or day -1.
void write_messages(const fs::path& home) {
    testing_support::MessagesDb db(home);
    const auto maren = db.add_handle(std::string("+491510000001"));
    const auto jonas = db.add_handle(std::string("jonas@example.org"));
    const auto priya = db.add_handle(std::string("+491510000003"));
    using Message = testing_support::MessagesDb::Message;
    auto said = [&](std::int64_t chat, std::int64_t who, std::int64_t at, const char* text) {
        db.add_message(chat, Message{.text = std::string(text), .handle_id = who, .date = apple_ns(at)});
    };
    auto mine = [&](std::int64_t chat, std::int64_t at, const char* text) {
        db.add_message(chat, Message{.text = std::string(text), .handle_id = std::int64_t{0}, .date = apple_ns(at),
                                     .is_from_me = std::int64_t{1}});
    };

    const auto with_maren = db.add_chat(std::string("+491510000001"));
    db.add_member(with_maren, maren);
    said(with_maren, maren, local_at(-2, 18, 5), "Could you send me the cabin booking link before the weekend?");
    mine(with_maren, local_at(-2, 18, 7), "Sure, I'll send it to you tomorrow evening.");
    said(with_maren, maren, local_at(-2, 18, 9), "Perfect, thank you!");

    const auto with_jonas = db.add_chat(std::string("jonas@example.org"));
    db.add_member(with_jonas, jonas);
    said(with_jonas, jonas, local_at(-1, 9, 30), "I'll bring the tent and the camping stove on Saturday.");
    mine(with_jonas, local_at(-1, 9, 34), "Great, thanks. I'll pack the lanterns.");

    // Unlike the one-to-one chats, this one has its own identifier, a display name and the group
    // style.
    const auto lake = db.add_chat(std::string("chat-lake"), std::string("Lake trip"),
                                  testing_support::MessagesDb::kGroupStyle);
    for (auto h : {maren, jonas, priya}) db.add_member(lake, h);
    said(lake, priya, local_at(-1, 20, 0), "Lake cabin weekend: shall we take the Saturday morning ferry?");
    said(lake, maren, local_at(-1, 20, 3), "Yes, the 9:10 ferry works for me. The cabin has space for four.");
    mine(lake, local_at(-1, 20, 6), "Agreed, we take the 9:10 ferry on Saturday. Who books the cabin?");
    said(lake, priya, local_at(-1, 20, 8), "I can book the cabin tomorrow morning.");
}

// Three events in one calendar: a timed event today at a location, an all-day event running from
// midnight tomorrow to midnight the day after, and a timed event three days from now.
void write_calendar(const fs::path& home) {
    testing_support::CalendarDb db(testing_support::CalendarDb::group_path(home));
    const auto personal = db.add_calendar(std::string("Personal"), std::string("#2E7D5B"));
    const auto clinic = db.add_location(std::string("Main Street Clinic"), std::string("1 Main Street"));
    db.add_event({.summary = std::string("Dentist"), .start = apple(local_at(0, 14)), .end = apple(local_at(0, 15)),
                  .calendar_id = personal, .location_id = clinic});
    db.add_event({.summary = std::string("Pack for the lake"), .start = apple(local_at(1, 0)),
                  .end = apple(local_at(2, 0)), .all_day = std::int64_t{1}, .calendar_id = personal});
    db.add_event({.summary = std::string("Ferry to the lake"), .start = apple(local_at(3, 9, 10)),
                  .end = apple(local_at(3, 10, 0)), .calendar_id = personal});
}

// One list with three reminders: one flagged and due today, one overdue since yesterday noon, and
// one already completed this morning.
void write_reminders(const fs::path& home) {
    testing_support::RemindersDb db(home, "Data-A.sqlite");
    const auto errands = db.add_list(std::string("Errands"));
    db.add_reminder({.title = std::string("Buy sunscreen"), .due = apple(local_at(0, 18)), .list = errands,
                     .flagged = std::int64_t{1}, .priority = std::int64_t{1}});
    db.add_reminder({.title = std::string("Return the library books"), .due = apple(local_at(-1, 12)), .list = errands,
                     .priority = std::int64_t{5}});
    db.add_reminder({.title = std::string("Water the plants"), .due = apple(local_at(0, 8)),
                     .completed = std::int64_t{1}, .completion_date = apple(local_at(0, 8, 30)), .list = errands});
}

// Indexes the enabled sources into the store with the real indexer, as the program would.
void index(const fs::path& store, const fs::path& home, const std::string& embed_url) {
    // The same URL is passed for both client endpoints.
    auto llm = std::make_shared<llm::LlmClient>(embed_url, embed_url);
    indexer::IndexerConfig config;
    config.connectors.push_back(std::make_unique<imessage::MessagesConnector>(home / "Library/Messages/chat.db"));
    config.connectors.push_back(std::make_unique<calendar::CalendarConnector>(calendar::CalendarConnector::default_paths()));
    config.connectors.push_back(std::make_unique<calendar::RemindersConnector>(
        home / "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores"));
    support::use_quick_timings(config);
    // This is set after use_quick_timings, so this interval wins whatever that call sets.
    config.poll_interval = 3'600'000ms;
    auto handle = indexer::spawn(store, llm, {}, std::move(config));
    if (!handle) fail("indexer: " + handle.error().display());
    // Each source is switched on by id. The barrier is queued after these jobs, and finished.get()
    // blocks until the indexer fulfils its promise.
    for (const char* id : {"imessage", "calendar", "reminders"}) {
        check(handle->send(indexer::Job::SetSourceEnabled{id, true}), "send");
    }
    std::promise<void> done;
    auto finished = done.get_future();
    check(handle->send(indexer::Job::Barrier{std::move(done)}), "send");
    finished.get();
    const auto status = handle->status();
    // A source that failed would otherwise pass unnoticed, so both the overall error and the error
    // of each source abort the run.
    if (status.last_error) fail("indexer: " + *status.last_error);
    for (const auto& s : status.sources) {
        if (s.error) fail("source " + s.id + ": " + *s.error);
    }
    if (!handle->shutdown(testing_support::kHang)) fail("indexer: did not stop");
}

// One stored document row, holding the fields the extractor's read marks are stored with.
struct Window {
    std::string path, source, title, hash;
    std::int64_t ts = 0;
};

// The stored Messages windows with what the extractor reads of each.
std::vector<Window> message_windows(db::Connection& conn) {
    // Ordering by path keeps the fact-storing order and the printed report stable from run to run.
    auto stmt = db::detail::cached(
        conn, "SELECT path, source, title, hash, mtime FROM documents WHERE source = 'imessage' ORDER BY path");
    if (!stmt) fail(stmt.error().display());
    std::vector<Window> out;
    // A failed step aborts. A step that gives no row ends the loop.
    for (;;) {
        auto row = stmt->step();
        if (!row) fail(row.error().display());
        if (!*row) break;
        Window w;
        w.path = stmt->text(0).value();
        w.source = stmt->text(1).value();
        w.title = stmt->text(2).value();
        w.hash = stmt->text(3).value();
        w.ts = stmt->int64(4).value();
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Both arguments are required. Any other count exits with 2 before anything is written.
    if (argc != 3) {
        std::fprintf(stderr, "usage: seed-store <home folder> <embedding server URL>\n");
        return 2;
    }
    const fs::path home = argv[1];
    const std::string embed_url = argv[2];
    // HOME is set before the writers and the indexer run; CalendarConnector::default_paths() below
    // is given no home argument. tzset makes local_at follow TZ.
    if (setenv("HOME", home.c_str(), 1) != 0) fail("HOME");
    tzset();

    write_contacts(home);
    write_messages(home);
    write_calendar(home);
    write_reminders(home);

    const fs::path data = home / "Library/Application Support/app.quillet.Quillet";
    fs::create_directories(data);
    // replace sets the folder to exactly owner read, write and execute, whatever it was before.
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path store = data / "vantel.db";

    index(store, home, embed_url);

    // The store is reopened only after the indexer has shut down.
    auto opened = db::open(store);
    if (!opened) fail("store: " + opened.error().display());
    db::Connection conn = std::move(*opened);
    // The extractor's rules are current and its first pass is over, so nothing stored here is
    // forgotten or read again, and the views show the days read.
    check(extractor::apply_version(conn), "version");
    check(db::set_meta(conn, "extraction_first_pass", "1"), "meta");
    check(db::set_meta(conn, "extraction_shown_days", "5"), "meta");
    for (const char* id : {"imessage", "calendar", "reminders"}) {
        // These keys are written for the same three ids the indexer enabled.
        check(db::set_meta(conn, std::string(id) + "_enabled", "1"), "meta");
    }
    // People are rebuilt from the chats that have just been indexed.
    if (auto people = graph::rebuild_people(conn); !people) fail("people: " + people.error().display());

    const auto windows = message_windows(conn);
    nlohmann::ordered_json report;
    report["windows"] = nlohmann::json::array();
    for (const auto& w : windows) {
        graph::Found found;
        // Titles are matched by substring. The else-if order decides which branch wins when a
        // title contains more than one name. A window that matches none still goes through
        // store_found with an empty Found.
        const bool maren = w.title.find("Maren Holt") != std::string::npos && w.title.find("chat with") != std::string::npos;
        const bool jonas = w.title.find("Jonas Berg") != std::string::npos && w.title.find("chat with") != std::string::npos;
        const bool lake = w.title.find("Lake trip") != std::string::npos;
        if (maren) {
            // This promise is due at 20:00 yesterday, so it is already past. The tent promise is
            // due at 09:00 four days out. The lanterns promise has no due time.
            found.promises.push_back({"me", std::string("Maren Holt"), "Send Maren the cabin booking link",
                                      local_at(-1, 20), "Sure, I'll send it to you tomorrow evening.", 0.92});
            found.mentions.push_back("Maren Holt");
        } else if (jonas) {
            found.promises.push_back({"them", std::string("Jonas Berg"), "Bring the tent and the camping stove",
                                      local_at(4, 9), "I'll bring the tent and the camping stove on Saturday.", 0.88});
            found.promises.push_back({"me", std::string("Jonas Berg"), "Pack the lanterns", std::nullopt,
                                      "I'll pack the lanterns.", 0.7});
        } else if (lake) {
            found.promises.push_back({"them", std::string("Priya Nair"), "Book the lake cabin", local_at(1, 10),
                                      "I can book the cabin tomorrow morning.", 0.9});
            found.decisions.push_back("Take the 9:10 ferry on Saturday");
            found.mentions = {"Maren Holt", "Priya Nair"};
        }
        // The window's hash and timestamp are stored with its facts, as the extractor would store
        // them.
        check(graph::store_found(conn, w.path, w.source, w.hash, w.ts, found), "facts");
        report["windows"].push_back({{"path", w.path}, {"title", w.title}});
    }

    // One plan over the lake chat and Maren's chat, with a next step tomorrow morning.
    auto items = topics::load(conn, local_at(-30, 0));
    if (!items) fail("plan items: " + items.error().display());
    topics::Plan plan;
    plan.title = "Lake cabin weekend";
    plan.outcome = "A weekend at the lake cabin with Maren, Jonas and Priya";
    plan.status = "planning";
    plan.decided = {"Take the 9:10 ferry on Saturday"};
    plan.open = {"Who brings the food"};
    // The next step is tomorrow at 10:00.
    plan.next = topics::Next{local_at(1, 10), false, "Book the cabin"};
    // The loop picks the Messages items whose titles name either the group chat or the first
    // contact.
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& title = (*items)[i].title;
        if ((*items)[i].source == "imessage" && (title.find("Lake trip") != std::string::npos ||
                                                 title.find("Maren Holt") != std::string::npos)) {
            plan.items.push_back(i);
        }
    }
    // An empty plan would mean the indexed titles did not match, so the run stops here.
    if (plan.items.empty()) fail("no Messages items for the plan");
    // The plan is stored with the current Unix time.
    check(topics::store(conn, {plan}, *items, static_cast<std::int64_t>(std::time(nullptr))), "plan");

    // ordered_json keeps keys in the order they were inserted. The flush makes sure the one line
    // is written before the process exits.
    std::printf("%s\n", report.dump().c_str());
    std::fflush(stdout);
    return 0;
}
