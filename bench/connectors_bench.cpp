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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_store.hpp"
#include "connectors/imessage.hpp"
#include "connectors/people.hpp"
#include "support/app_dbs.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    std::size_t message_count = 200'000;
    std::size_t chat_count = 2'000;
    std::optional<fs::path> folder;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--messages") message_count = std::stoul(argv[i + 1]);
        else if (arg == "--chats") chat_count = std::stoul(argv[i + 1]);
        else if (arg == "--dir") folder = argv[i + 1];
        else die("unknown argument " + arg);
    }
    std::optional<testing_support::TempDir> temp;
    if (!folder) {
        temp.emplace();
        folder = temp->path();
    }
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
