// The Messages reader's speed on a large generated chat.db: about 200,000 messages in about 2,000
// chats, a few of them very large, a third of the texts only in attributedBody, some tapbacks,
// and chat_message_join keyed on (chat_id, message_id) as in the application.
//
//   connectors_bench [--messages N] [--chats N] [--dir FOLDER]
//
// It times the change marker, a collect when nothing changed, a collect after one new message in
// the largest chat, and a full collect (messages and windows per second). The database and a
// temporary HOME go to FOLDER (default: a new folder under the temporary folder, removed
// afterwards). Figures go to standard output, one per line.
//
//   connectors_bench --hostile [--dir FOLDER] [--limit-mb N] [--case NAME]
//
// Hostile rows instead: one 100 MB attributedBody, one 50 MB WhatsApp text, a chat of 10,000
// messages one of which has a NULL date, a daily event from 2010 without Calendar's occurrence
// cache; a daily event begun a year ago with a 1 MB title and 1 MB notes, the occurrence cache
// holding 20,000 rows of one event with a 64 KB title, the page's calendar range over 400 days of
// that daily event (asked twice), a Reminders list named with 1 MB holding 1,000 reminders, and
// one contact with a 1 MB name, 1,000 phone numbers and 1,000 addresses (looked up by a Messages
// collect of a chat with one of them). Each case is collected by a fresh process, whose address
// space is limited to --limit-mb (default 6,000), so a case cannot take the machine with it; the
// bench prints its peak memory, its time and the windows it collected (each window is one stored
// document) with what is stored of the huge texts. The aim is no case above 400 MB or a few
// seconds, and a range reply under 10 MB.
//
// Huge names: a Messages chat named by a 30 MB handle and a WhatsApp chat with a 30 MB partner
// name, each of 2,000 messages, and 1,000 mails with 1 MB subjects, summaries and senders; each
// beside the same messages or mails under short texts. These cases also store their windows as
// the indexer does (a fixed vector in place of the model's) and give the store's size: a
// conversation's windows should not multiply with its name's length.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_store.hpp"
#include "calendar.hpp"
#include "clocks.hpp"
#include "db.hpp"
#include "hash.hpp"
#include "connectors/imessage.hpp"
#include "connectors/mail.hpp"
#include "connectors/whatsapp.hpp"
#include "connectors/people.hpp"
#include "support/app_dbs.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

using bench::die;
using bench::need;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::MessagesDb;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string sentence(std::mt19937_64& rng) {
    static const char* words[] = {"see",  "you", "at",     "the",     "office", "tomorrow", "I'll", "send",
                                  "it",   "by",  "Friday", "thanks",  "great",  "dinner",   "plan", "call",
                                  "when", "are", "we",     "meeting", "soon",   "ok",       "sure", "contract"};
    std::uniform_int_distribution<int> length(2, 24);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    std::string s;
    for (int i = length(rng); i > 0; --i) {
        if (!s.empty()) s += ' ';
        s += words[pick(rng)];
    }
    return s;
}

std::size_t count_windows(const std::vector<connectors::Group>& groups) {
    std::size_t n = 0;
    for (const auto& g : groups) n += g.windows.size();
    return n;
}


// ---------------------------------------------------------------------------------------------
// Hostile rows
// ---------------------------------------------------------------------------------------------

struct HostileCase {
    const char* name;
    const char* what;
};

const HostileCase kHostileCases[] = {
    {"messages-body", "one 100 MB attributedBody among 20 messages"},
    {"whatsapp-text", "one 50 MB WhatsApp text among 20 messages"},
    {"messages-null", "10,000 messages, one with a NULL date"},
    {"calendar-2010", "a daily event from 2010, no occurrence cache"},
    {"calendar-huge", "a daily event a year old, 1 MB title and notes"},
    {"calendar-cache", "20,000 cached occurrences, 64 KB title"},
    {"calendar-range", "the page's range, 400 days of the daily event"},
    {"reminders-list", "a 1 MB list name, 1,000 reminders"},
    {"contacts-name", "a 1 MB name, 1,000 numbers and addresses"},
    {"messages-name", "a chat named by a 30 MB handle, 2,000 messages"},
    {"messages-short", "the same 2,000 messages, a short handle"},
    {"whatsapp-name", "a 30 MB partner name, 2,000 messages"},
    {"whatsapp-short", "the same 2,000 messages, a short name"},
    {"mail-huge", "1,000 mails, 1 MB subjects, summaries, senders"},
    {"mail-short", "the same 1,000 mails, short texts"},
};

bool stores_windows(const std::string& name) {
    return name == "messages-name" || name == "messages-short" || name == "whatsapp-name" || name == "whatsapp-short" ||
           name == "mail-huge" || name == "mail-short";
}

// The longest window title and text of a collect, for what is stored of a huge text.
std::string stored_sizes(const std::vector<connectors::Group>& groups) {
    std::size_t title = 0, text = 0;
    for (const auto& g : groups) {
        for (const auto& w : g.windows) {
            title = std::max(title, w.title.size());
            text = std::max(text, w.text.size());
        }
    }
    return "longest title " + std::to_string(title) + " B, text " + std::to_string(text) + " B";
}

// About `bytes` of words, so the text is what a pasted document would be.
std::string huge_text(std::size_t bytes) {
    static const std::string words = "the contract draft with every clause we talked about on Friday ";
    std::string text;
    text.reserve(bytes + words.size());
    while (text.size() < bytes) text += words;
    text.resize(bytes);
    return text;
}

// The `i`th message of a chat from `handle`, one a minute from `start_apple`.
MessagesDb::Message nth_message(int i, std::int64_t handle, std::int64_t start_apple) {
    MessagesDb::Message m;
    m.text = "message " + std::to_string(i) + " about the contract and the meeting on Friday";
    m.handle_id = handle;
    m.date = (start_apple + i * 60) * std::int64_t{1'000'000'000};
    return m;
}

void build_case(const std::string& name, const fs::path& home) {
    const std::int64_t now = clocks::get().now_s();
    const std::int64_t start_apple = testing_support::apple_seconds(now - 30 * 86'400);
    if (name == "messages-name" || name == "messages-short") {
        MessagesDb db(home);
        db.begin();
        const std::string handle_id = name == "messages-name" ? huge_text(30u << 20) : "+44 7700 900123";
        const auto handle = db.add_handle(handle_id);
        const auto chat = db.add_chat(handle_id);
        db.add_member(chat, handle);
        for (int i = 0; i < 2000; ++i) db.add_message(chat, nth_message(i, handle, start_apple));
        db.commit();
    } else if (name == "whatsapp-name" || name == "whatsapp-short") {
        testing_support::WhatsAppDb db(home);
        db.begin();
        const auto chat = db.add_chat(name == "whatsapp-name" ? huge_text(30u << 20) : std::string("Dovrin"),
                                      std::string("447700900123@s.whatsapp.net"));
        for (int i = 0; i < 2000; ++i) {
            testing_support::WhatsAppDb::Message m;
            m.date = double(start_apple + i * 60);
            m.text = "message " + std::to_string(i) + " about the contract and the meeting on Friday";
            db.add_message(chat, m);
        }
        db.commit();
    } else if (name == "mail-huge" || name == "mail-short") {
        const bool huge = name == "mail-huge";
        const std::string long_text = huge_text(1u << 20);
        testing_support::MailDb db(home);
        db.begin();
        const auto inbox = db.add_mailbox(std::string("imap://me@imap.example.org/INBOX"));
        for (int i = 0; i < 1000; ++i) {
            const std::string n = std::to_string(i);
            testing_support::MailDb::Email e;
            e.sender = db.add_address("person" + n + "@example.org", huge ? long_text : "Person " + n);
            e.subject = huge ? long_text : "About the contract " + n;
            e.summary = huge ? long_text : "the contract draft with every clause we talked about on Friday " + n;
            e.date_received = now - 86'400 - i * 60;
            e.mailbox = inbox;
            db.add_email(e);
        }
        db.commit();
    } else if (name == "messages-body" || name == "messages-null") {
        MessagesDb db(home);
        db.begin();
        const auto handle = db.add_handle(std::string("+44 7700 900123"));
        const auto chat = db.add_chat(std::string("+44 7700 900123"));
        db.add_member(chat, handle);
        const int count = name == "messages-body" ? 20 : 10'000;
        for (int i = 0; i < count; ++i) {
            MessagesDb::Message m = nth_message(i, handle, start_apple);
            if (name == "messages-null" && i == count / 2) m.date = testing_support::kNull;
            if (name == "messages-body" && i == count / 2) {
                m.text = testing_support::kNull;
                m.attributed_body = MessagesDb::attributed_body(huge_text(100u << 20));
            }
            db.add_message(chat, m);
        }
        db.commit();
    } else if (name == "whatsapp-text") {
        testing_support::WhatsAppDb db(home);
        db.begin();
        const auto chat = db.add_chat(std::string("Dovrin"), std::string("447700900123@s.whatsapp.net"));
        for (int i = 0; i < 20; ++i) {
            testing_support::WhatsAppDb::Message m;
            m.date = double(start_apple + i * 60);
            m.text = i == 10 ? huge_text(50u << 20) : "message " + std::to_string(i) + " about the contract";
            db.add_message(chat, m);
        }
        db.commit();
    } else if (name == "calendar-huge" || name == "calendar-range" || name == "calendar-cache") {
        const bool cache = name == "calendar-cache";
        testing_support::CalendarLayout layout;
        if (!cache) layout.occurrence_date_column.clear();
        testing_support::CalendarDb db(testing_support::CalendarDb::group_path(home), layout);
        db.begin();
        const auto calendar = db.add_calendar(std::string("Work"));
        testing_support::CalendarDb::Event event;
        event.summary = cache ? huge_text(64u << 10) : huge_text(1u << 20);
        if (!cache) event.description = huge_text(1u << 20);
        const std::int64_t first = (now - 365 * 86'400) / 86'400 * 86'400 + 9 * 3600;
        event.start = testing_support::apple_seconds(first);
        event.end = testing_support::apple_seconds(first + 3600);
        event.calendar_id = calendar;
        const auto id = db.add_event(event);
        if (cache) {
            // Every half hour from ten months ago: all 20,000 within the collect's window.
            for (std::int64_t i = 0; i < 20'000; ++i) {
                db.add_occurrence(id, testing_support::apple_seconds(now - 300 * 86'400 + i * 1800));
            }
        } else {
            db.add_rule(id, std::int64_t{1});
        }
        db.commit();
    } else if (name == "reminders-list") {
        testing_support::RemindersDb db(home, "Data-A.sqlite");
        db.begin();
        const auto list = db.add_list(huge_text(1u << 20));
        for (int i = 0; i < 1000; ++i) {
            testing_support::RemindersDb::Reminder r;
            r.title = "reminder " + std::to_string(i) + " about the contract";
            r.list = list;
            db.add_reminder(r);
        }
        db.commit();
    } else if (name == "contacts-name") {
        {
            testing_support::AddressBookDb contacts(testing_support::AddressBookDb::main_path(home));
            contacts.begin();
            const auto person = contacts.add_person(huge_text(1u << 20));
            for (int i = 0; i < 1000; ++i) {
                contacts.add_phone(person, "+44 7700 9" + std::to_string(10000 + i));
                contacts.add_email(person, "name" + std::to_string(i) + "@example.com");
            }
            contacts.commit();
        }
        MessagesDb db(home);
        db.begin();
        const auto handle = db.add_handle(std::string("+44 7700 910000"));
        const auto chat = db.add_chat(std::string("+44 7700 910000"));
        db.add_member(chat, handle);
        for (int i = 0; i < 20; ++i) db.add_message(chat, nth_message(i, handle, start_apple));
        db.commit();
    } else {
        testing_support::CalendarLayout layout;
        layout.occurrence_date_column.clear();
        testing_support::CalendarDb db(testing_support::CalendarDb::group_path(home), layout);
        const auto calendar = db.add_calendar(std::string("Work"));
        testing_support::CalendarDb::Event event;
        event.summary = std::string("Stand-up");
        // 2010-01-04 09:00 UTC, an hour long, every day without end.
        event.start = testing_support::apple_seconds(1'262'595'600);
        event.end = testing_support::apple_seconds(1'262'599'200);
        event.calendar_id = calendar;
        const auto id = db.add_event(event);
        db.add_rule(id, std::int64_t{1});
    }
}

// Stores `groups`' windows at `path` as the indexer does, each with one fixed vector in place of
// the model's; the store's size in MB.
Result<std::string> store_windows(const std::vector<connectors::Group>& groups, const fs::path& path) {
    auto conn = db::open(path);
    if (!conn) return conn.take_error();
    std::vector<float> vector(db::embedding_dims, 0.0f);
    vector[0] = 1.0f;
    const std::vector<std::vector<float>> vectors = {vector};
    for (const auto& g : groups) {
        const std::string source = g.key.substr(0, g.key.find(':'));
        for (const auto& w : g.windows) {
            const db::DocumentRow doc{w.id, source, w.title, hash::blake3_hex(w.title + "\n" + w.text), w.ts,
                                      std::int64_t(w.count)};
            const db::Chunk chunk{w.title, w.text};
            QL_TRY(db::replace_document(*conn, doc, std::span<const db::Chunk>(&chunk, 1), vectors));
        }
    }
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto size = fs::file_size(path.string() + suffix, ec);
        if (!ec) bytes += size;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / (1 << 20));
    return std::string(text);
}

// Collects one case in this process and writes "{ms}\t{windows}\t{note}" to `result_file`.
int collect_one(const std::string& name, const fs::path& home, const fs::path& result_file) {
    testing_support::ScopedEnv home_env("HOME", home.c_str());
    const people::People no_people;
    const auto started = Clock::now();
    const auto& people = no_people;
    Result<std::vector<connectors::Group>> groups = error::Error::other("unknown case");
    std::string note;
    if (name == "messages-body" || name == "messages-null") {
        groups = imessage::MessagesConnector(MessagesDb::path_in(home)).collect(std::nullopt, people);
    } else if (name == "whatsapp-text") {
        groups = whatsapp::WhatsAppConnector(testing_support::WhatsAppDb::path_in(home)).collect(std::nullopt, people);
    } else if (name == "calendar-2010") {
        calendar::CalendarConnector connector(calendar::CalendarConnector::default_paths());
        groups = connector.collect(std::nullopt, people);
        const std::int64_t now = clocks::get().now_s();
        const auto today = connector.events(now - 86'400, now + 86'400);
        note = today ? (today->empty() ? "no occurrence within a day of now" : "occurs within a day of now")
                     : today.error().display();
    } else if (name == "calendar-huge" || name == "calendar-cache") {
        groups = calendar::CalendarConnector(calendar::CalendarConnector::default_paths()).collect(std::nullopt, people);
        if (groups) note = stored_sizes(*groups);
    } else if (name == "calendar-range") {
        // As the page asks: twice, the second while the first reply's memory is given back.
        testing_support::CommandDriver driver;
        const std::int64_t now = clocks::get().now_s();
        const std::string payload = R"({"from":)" + std::to_string(now - 200 * 86'400) + R"(,"to":)" +
                                    std::to_string(now + 200 * 86'400) + "}";
        for (int call = 1; call <= 2; ++call) {
            const auto reply = driver.call("calendar_range", payload, std::chrono::minutes(10));
            const auto parsed = reply.ok ? nlohmann::json::parse(reply.text, nullptr, false) : nlohmann::json();
            const std::size_t events = parsed.is_object() ? parsed["events"].size() : 0;
            note += (call == 1 ? "" : "; ") + std::string(reply.ok ? "" : "failed: ") + "reply " +
                    std::to_string(reply.text.size()) + " chars, " + std::to_string(events) + " events";
        }
        groups = std::vector<connectors::Group>{};
    } else if (name == "reminders-list") {
        groups = calendar::RemindersConnector(calendar::RemindersConnector::default_folder()).collect(std::nullopt, people);
        if (groups) note = stored_sizes(*groups);
    } else if (name == "messages-name" || name == "messages-short") {
        groups = imessage::MessagesConnector(MessagesDb::path_in(home)).collect(std::nullopt, people);
    } else if (name == "whatsapp-name" || name == "whatsapp-short") {
        groups = whatsapp::WhatsAppConnector(testing_support::WhatsAppDb::path_in(home)).collect(std::nullopt, people);
    } else if (name == "mail-huge" || name == "mail-short") {
        groups = mail::MailConnector(testing_support::MailDb::folder(home), std::nullopt).collect(std::nullopt, people);
    } else if (name == "contacts-name") {
        const auto loaded = people::People::load();
        groups = imessage::MessagesConnector(MessagesDb::path_in(home)).collect(std::nullopt, loaded);
        if (groups) {
            note = std::to_string(loaded.phone_count()) + " phones, " + std::to_string(loaded.email_count()) +
                   " addresses; " + stored_sizes(*groups);
        }
    }
    if (groups && stores_windows(name)) {
        auto stored = store_windows(*groups, home / "vantel.db");
        note = (stored ? "store " + *stored : "storing failed: " + stored.error().display()) + "; " + stored_sizes(*groups);
    }
    const double ms = ms_since(started);
    std::string result;
    if (groups) {
        result = std::to_string(ms) + "\t" + std::to_string(count_windows(*groups)) + "\t" + note;
    } else {
        result = std::to_string(ms) + "\t0\t" + groups.error().display();
    }
    std::ofstream(result_file) << result;
    return 0;
}

fs::path own_path() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("connectors_bench") : exe;
}

int hostile(const fs::path& folder, std::size_t limit_mb, const std::string& only) {
    std::printf("%-14s %-46s %8s %8s %8s  %s\n", "case", "what", "peak MB", "time s", "windows", "note");
    for (const HostileCase& c : kHostileCases) {
        if (!only.empty() && only != c.name) continue;
        const fs::path home = folder / c.name;
        fs::remove_all(home);
        build_case(c.name, home);
        const fs::path result_file = folder / (std::string(c.name) + ".result");
        const std::string self = own_path().string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const rlim_t limit = static_cast<rlim_t>(limit_mb) << 20;
            const rlimit address_space{limit, limit};
            ::setrlimit(RLIMIT_AS, &address_space);
            ::execl(self.c_str(), self.c_str(), "--one", c.name, home.c_str(), result_file.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        std::ifstream in(result_file);
        const std::string result((std::istreambuf_iterator<char>(in)), {});
        const auto tab1 = result.find('\t');
        const auto tab2 = tab1 == std::string::npos ? tab1 : result.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) {
            std::printf("%-14s %-46s %8.1f the collecting process failed (status %d)\n", c.name, c.what,
                        double(usage.ru_maxrss) / 1024, status);
            continue;
        }
        std::string note = result.substr(tab2 + 1);
        if (note.size() > 110) note = note.substr(0, 107) + "...";
        std::printf("%-14s %-46s %8.1f %8.2f %8s  %s\n", c.name, c.what, double(usage.ru_maxrss) / 1024,
                    std::stod(result.substr(0, tab1)) / 1000, result.substr(tab1 + 1, tab2 - tab1 - 1).c_str(),
                    note.c_str());
        std::fflush(stdout);
        fs::remove_all(home);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--one") return collect_one(argv[2], argv[3], argv[4]);
    std::size_t message_count = 200'000;
    std::size_t chat_count = 2'000;
    bool hostile_rows = false;
    std::size_t limit_mb = 6000;
    std::string only;
    std::optional<fs::path> folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--hostile") {
            hostile_rows = true;
            continue;
        }
        if (i + 1 >= argc) die("missing value after " + arg);
        if (arg == "--messages") message_count = std::stoul(argv[i + 1]);
        else if (arg == "--chats") chat_count = std::stoul(argv[i + 1]);
        else if (arg == "--dir") folder = argv[i + 1];
        else if (arg == "--limit-mb") limit_mb = std::stoul(argv[i + 1]);
        else if (arg == "--case") only = argv[i + 1];
        else die("unknown argument " + arg);
        ++i;
    }
    std::optional<testing_support::TempDir> temp;
    if (!folder) {
        temp.emplace();
        folder = temp->path();
    }
    if (hostile_rows) return hostile(*folder, limit_mb, only);
    const fs::path home = *folder / "home";
    testing_support::ScopedEnv home_env("HOME", home.c_str());
    if (fs::exists(MessagesDb::path_in(home))) fs::remove(MessagesDb::path_in(home));

    std::mt19937_64 rng(42);
    const auto built = Clock::now();
    std::int64_t largest_chat = 0;
    {
        testing_support::AddressBookDb contacts(testing_support::AddressBookDb::main_path(home));
        MessagesDb db(home);
        db.begin();
        std::vector<std::int64_t> handles;
        for (int h = 0; h < 600; ++h) {
            const std::string number = "+44 7700 9" + std::to_string(10000 + h);
            handles.push_back(db.add_handle(number));
            if (h % 2 == 0) contacts.add_phone(contacts.add_person("Person " + std::to_string(h)), number);
        }
        // A few very large chats take half of the messages; the rest share the other half.
        std::vector<std::int64_t> chats;
        std::vector<double> weights;
        for (std::size_t c = 0; c < chat_count; ++c) {
            const bool group = c % 10 == 0;
            const auto chat = db.add_chat("chat" + std::to_string(c), testing_support::kNull,
                                          group ? MessagesDb::kGroupStyle : MessagesDb::kDirectStyle);
            db.add_member(chat, handles[c % handles.size()]);
            if (group) {
                db.add_member(chat, handles[(c + 1) % handles.size()]);
                db.add_member(chat, handles[(c + 7) % handles.size()]);
            }
            chats.push_back(chat);
            weights.push_back(c < 5 ? 0.5 / 5 : 0.5 / static_cast<double>(chat_count - 5));
        }
        largest_chat = chats[0];
        std::discrete_distribution<std::size_t> pick_chat(weights.begin(), weights.end());
        std::uniform_int_distribution<int> gap_s(5, 4 * 3600);
        std::uniform_int_distribution<int> percent(0, 99);
        // Modern databases store nanoseconds.
        std::int64_t date_ns = std::int64_t{600'000'000} * 1'000'000'000;
        for (std::size_t m = 0; m < message_count; ++m) {
            const std::size_t c = pick_chat(rng);
            date_ns += std::int64_t{gap_s(rng)} * 1'000'000'000 / 50;
            MessagesDb::Message message;
            const std::string text = sentence(rng);
            const int roll = percent(rng);
            if (roll < 33) {
                message.attributed_body = MessagesDb::attributed_body(text);
            } else {
                message.text = text;
            }
            if (roll >= 95) message.associated_message_type = std::int64_t{2000};  // a tapback
            message.handle_id = handles[(c + static_cast<std::size_t>(roll)) % handles.size()];
            message.is_from_me = std::int64_t{roll % 3 == 0 ? 1 : 0};
            message.date = date_ns;
            db.add_message(chats[c], message);
        }
        db.commit();
    }
    std::printf("generated %zu messages in %zu chats: %.0f ms\n", message_count, chat_count, ms_since(built));

    const auto people = people::People::load();
    imessage::MessagesConnector connector(MessagesDb::path_in(home));

    auto t = Clock::now();
    const std::int64_t cursor = need(connector.cursor(), "cursor");
    std::printf("cursor: %.1f ms\n", ms_since(t));

    t = Clock::now();
    const auto unchanged = need(connector.collect(cursor, people), "collect since the cursor");
    std::printf("collect, nothing changed: %.1f ms (%zu groups)\n", ms_since(t), unchanged.size());

    {
        testing_support::SqliteFile raw(MessagesDb::path_in(home));
        const auto id = raw.run("INSERT INTO message (text, date) VALUES ('one more message in the largest chat', ?1)",
                                {std::int64_t{700'000'000} * 1'000'000'000});
        raw.run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?1, ?2)", {largest_chat, id});
    }
    t = Clock::now();
    const auto one_new = need(connector.collect(cursor, people), "collect after one new message");
    std::printf("collect, one new message in the largest chat: %.1f ms (%zu group, %zu windows)\n", ms_since(t),
                one_new.size(), count_windows(one_new));

    t = Clock::now();
    const auto all = need(connector.collect(std::nullopt, people), "full collect");
    const double full_ms = ms_since(t);
    const std::size_t windows = count_windows(all);
    std::printf("full collect: %.1f ms, %zu groups, %zu windows\n", full_ms, all.size(), windows);
    std::printf("full collect: %.0f messages/s, %.0f windows/s\n",
                static_cast<double>(message_count + 1) / (full_ms / 1000.0),
                static_cast<double>(windows) / (full_ms / 1000.0));
    return 0;
}
