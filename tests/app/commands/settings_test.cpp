// The profile, preference, backup, sharing-rule, link and settings-page commands through the
// test driver: JSON text in, the exact reply text out, over a real state and its files.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "commands.hpp"
#include "fakes/fake_desktop.hpp"
#include "home.hpp"
#include "platform/desktop.hpp"
#include "profile/file.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using fakes::FakeDesktop;
using testing_support::CommandDriver;
using testing_support::CommandReply;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the file's contents with exactly these bytes.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Each test gets a fresh HOME and a fake desktop installed before the driver exists, so the
// commands' files and every desktop open land where the test can inspect them.
class Settings : public ::testing::Test {
protected:
    CommandReply call(const char* name, const json& args = json::object()) {
        // A guard against a hang only: the largest backup takes a while on a loaded machine, and
        // several minutes under a sanitizer (nearly 5 under ThreadSanitizer with the suite beside it).
        CommandReply r = driver_.call(name, args.dump(), std::chrono::minutes(20));
        EXPECT_FALSE(r.timed_out) << name;
        return r;
    }
    // The reply text must be valid JSON; a failed command is reported and its text is still
    // parsed.
    json ok(const char* name, const json& args = json::object()) {
        CommandReply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.text;
        return json::parse(r.text);
    }
    // A failed command's reply is a JSON string holding the message shown to the user.
    std::string fails(const char* name, const json& args = json::object()) {
        CommandReply r = call(name, args);
        EXPECT_FALSE(r.ok) << name << ": " << r.text;
        return json::parse(r.text).get<std::string>();
    }
    // The data directory where the commands keep profile.json and sharing.json.
    fs::path data() const { return *home::data_dir(); }

    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().string()};
    FakeDesktop desktop_;
    desktop::ScopedOverride desktop_override_{desktop_};
    CommandDriver driver_;
};

TEST_F(Settings, ProfileAndPreferences) {
    const json first = ok("profile_get");
    EXPECT_EQ(first["profile"]["id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(first["prefs"].is_null());

    const json p = ok("profile_set", {{"name", "  Ada   Lovelace "}, {"emails", {" ADA@x.io", "ada@x.io", ""}}});
    EXPECT_EQ(p.dump(), json({{"id", first["profile"]["id"]}, {"name", "Ada Lovelace"}, {"emails", {"ada@x.io"}},
                              {"createdAt", first["profile"]["createdAt"]}})
                            .dump());
    EXPECT_EQ(profile::emails(data() / "profile.json"), std::vector<std::string>{"ada@x.io"});

    // A bad email fails the whole set, and the name stays as it was.
    EXPECT_EQ(fails("profile_set", {{"name", "Ada"}, {"emails", {"x@y"}}}), "\"x@y\" isn't an email address.");
    EXPECT_EQ(ok("profile_get")["profile"]["name"], "Ada Lovelace");  // nothing changed

    // Setting prefs replaces them rather than merging, so an empty object leaves {} both in the
    // reply and on disk, not null.
    ok("prefs_set", {{"prefs", {{"theme", "dark"}, {"tour", true}}}});
    ok("prefs_set", {{"prefs", json::object()}});
    const json after = ok("profile_get");
    EXPECT_EQ(after["prefs"], json::object());
    EXPECT_EQ(json::parse(read(data() / "profile.json"))["prefs"], json::object());
}

// The export writes format and version 1. After every setting is changed, the import brings back
// the profile, prefs and sharing rules in memory and in their files, and replies with the
// conversations it held.
TEST_F(Settings, BackupRoundTrip) {
    ok("profile_set", {{"name", "Ada"}, {"emails", {"ada@x.io"}}});
    ok("prefs_set", {{"prefs", {{"theme", "dark"}}}});
    const json rules = {{"sharedSources", {"notes", "mail"}}, {"privateChats", {"whatsapp://chat/x"}},
                        {"confirmBeforeSending", true}};
    ok("set_sharing_rules", {{"rules", rules}});
    const json conversations = json::array({{{"id", "c1"}, {"turns", {"hello"}}}});
    const fs::path file = home_ / "backup.json";
    ok("backup_export", {{"path", file.string()}, {"conversations", conversations}});
    const json written = json::parse(read(file));
    EXPECT_EQ(written["format"], "vantel-backup");
    EXPECT_EQ(written["version"], 1);

    const json before = ok("profile_get");
    ok("profile_set", {{"name", "Someone Else"}, {"emails", json::array()}});
    ok("prefs_set", {{"prefs", {{"theme", "light"}}}});
    ok("set_sharing_rules", {{"rules", json::object()}});

    EXPECT_EQ(ok("backup_import", {{"path", file.string()}}), conversations);
    EXPECT_EQ(ok("profile_get"), before);
    EXPECT_EQ(ok("sharing_rules"), rules);
    EXPECT_EQ(json::parse(read(data() / "sharing.json")), rules);
    EXPECT_EQ(json::parse(read(data() / "profile.json")), before);
}

// A version-0 backup holding only a name gets a fresh id, keeps the prefs and rules already set,
// and replies null because it has no conversations.
TEST_F(Settings, ImportKeepsWhatTheBackupLacks) {
    ok("prefs_set", {{"prefs", {{"theme", "dark"}}}});
    const json rules = {{"sharedSources", {"mail"}}, {"privateChats", json::array()}, {"confirmBeforeSending", false}};
    ok("set_sharing_rules", {{"rules", rules}});
    const fs::path file = home_ / "old.json";
    write(file, R"({"format": "vantel-backup", "version": 0, "exportedAt": 1, "profile": {"name": "Ada"}})");
    EXPECT_TRUE(ok("backup_import", {{"path", file.string()}}).is_null());
    const json now = ok("profile_get");
    EXPECT_EQ(now["profile"]["id"].get<std::string>().size(), 36u);  // a fresh id
    EXPECT_EQ(now["profile"]["name"], "Ada");
    EXPECT_EQ(now["prefs"], json({{"theme", "dark"}}));
    EXPECT_EQ(ok("sharing_rules"), rules);

    // A stored id is taken as it is; a malformed sharing value is ignored.
    write(file, R"({"format": "vantel-backup", "version": 1, "exportedAt": 1, "profile": {"id": "kept"},
                    "sharing": {"sharedSources": 3}, "prefs": {"a": 1}})");
    ok("backup_import", {{"path", file.string()}});
    EXPECT_EQ(ok("profile_get")["profile"]["id"], "kept");
    EXPECT_EQ(ok("sharing_rules"), rules);
}

// The older per-source flags become the list form: only the source flagged true is shared, with no
// private chats and no confirmation.
TEST_F(Settings, OlderSharingFlagsAreAppliedAsTheyWereMeant) {
    const fs::path file = home_ / "older.json";
    write(file, R"({"format": "vantel-backup", "version": 1, "exportedAt": 1, "profile": {"id": "p"},
                    "sharing": {"shareNotes": false, "shareWhatsapp": true}})");
    ok("backup_import", {{"path", file.string()}});
    const json expected = {{"sharedSources", {"whatsapp"}}, {"privateChats", json::array()}, {"confirmBeforeSending", false}};
    EXPECT_EQ(ok("sharing_rules"), expected);
    EXPECT_EQ(json::parse(read(data() / "sharing.json")), expected);
}

// The file holds kMaxBackupBytes of text plus its JSON frame, so it is over the limit. A version
// newer than 1 is refused, and a missing file fails with some message. None of the three changes
// the profile.
TEST_F(Settings, ImportRefusals) {
    const json before = ok("profile_get");
    const fs::path big = home_ / "big.json";
    {
        std::ofstream out(big, std::ios::binary);
        out << R"({"format": "vantel-backup", "version": 1, "exportedAt": 1, "profile": {}, "conversations": ")";
        out << std::string(commands::kMaxBackupBytes, 'x') << "\"}";
    }
    EXPECT_EQ(fails("backup_import", {{"path", big.string()}}),
              "This backup is too large to restore: Quillet reads backups of up to 64 MB.");
    const fs::path newer = home_ / "newer.json";
    write(newer, R"({"format": "vantel-backup", "version": 2, "exportedAt": 1, "profile": {"id": "n"}})");
    EXPECT_EQ(fails("backup_import", {{"path", newer.string()}}),
              "This backup is from a newer version of Quillet. Update Quillet, then try again.");
    EXPECT_FALSE(fails("backup_import", {{"path", (home_ / "missing.json").string()}}).empty());
    EXPECT_EQ(ok("profile_get"), before);
}

// Each command is dispatched directly with an event sink that ignores events. The reply callback
// records its thread, which must differ from the test's thread.
TEST_F(Settings, ProfileAndBackupCommandsRunOffTheCallersThread) {
    // The window calls from its main loop: file work done on the calling thread holds the window.
    const fs::path file = home_ / "b.json";
    const std::pair<const char*, json> calls[] = {
        {"profile_get", json::object()},
        {"profile_set", {{"name", "Ada"}, {"emails", json::array()}}},
        {"prefs_set", {{"prefs", {{"theme", "dark"}}}}},
        {"backup_export", {{"path", file.string()}, {"conversations", nullptr}}},
        {"backup_import", {{"path", file.string()}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto replied_on = std::make_shared<std::promise<std::pair<bool, std::thread::id>>>();
        auto future = replied_on->get_future();
        driver_.dispatcher().dispatch(
            name, args.dump(), [](const nlohmann::json&) { return std::nullopt; },
            [replied_on](bool ok, std::string) { replied_on->set_value({ok, std::this_thread::get_id()}); });
        ASSERT_EQ(future.wait_for(testing_support::kHang), std::future_status::ready);
        const auto [ok, thread] = future.get();
        EXPECT_TRUE(ok);
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// A FIFO with no writer, /dev/zero and a directory must each be refused quickly with the same
// message. An open that waited on the FIFO would block until a writer appears, which is why the
// guard opens one.
TEST_F(Settings, ImportRefusesWhatIsNoRegularFileWithoutWaiting) {
    const fs::path fifo = home_ / "backup.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const json before = ok("profile_get");
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), home_.path()}) {
        SCOPED_TRACE(path.string());
        // Nothing writes to the FIFO. Should the import wait for a writer after all, the hang
        // guard opens and closes one, so the test ends and fails instead of hanging.
        auto reply = std::async(std::launch::async, [&] { return driver_.call("backup_import", json{{"path", path.string()}}.dump()); });
        bool released = false;
        // If the reply is late, a non-blocking write end is opened and closed to release a waiting
        // reader. released then records that the import did not refuse at once.
        if (reply.wait_for(testing_support::kHang) != std::future_status::ready) {
            released = true;
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        const CommandReply r = reply.get();
        EXPECT_FALSE(released);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, json("This isn't a Quillet backup file.").dump());
    }
    EXPECT_EQ(ok("profile_get"), before);
}

// frame is the export's size with an empty conversations text, and room = kMaxBackupBytes - frame.
// So a text of room 'x' characters fills the file to the limit exactly, and the import returns a
// string of that same length.
TEST_F(Settings, TheLargestBackupExportedIsImported) {
    const fs::path file = home_ / "largest.json";
    // The backup's size without its conversations; a text of 'x' adds exactly its length.
    ok("backup_export", {{"path", file.string()}, {"conversations", ""}});
    const std::size_t frame = fs::file_size(file);
    const std::size_t room = commands::kMaxBackupBytes - frame;

    ok("backup_export", {{"path", file.string()}, {"conversations", std::string(room, 'x')}});
    ASSERT_EQ(fs::file_size(file), commands::kMaxBackupBytes);
    {
        const json restored = ok("backup_import", {{"path", file.string()}});
        ASSERT_TRUE(restored.is_string());
        EXPECT_EQ(restored.get_ref<const std::string&>().size(), room);
    }

    // One byte more would make a backup import refuses: export says so and writes nothing.
    EXPECT_EQ(fails("backup_export", {{"path", file.string()}, {"conversations", std::string(room + 1, 'x')}}),
              "This backup would be larger than the 64 MB Quillet can restore. Delete some conversations, then "
              "try again.");
    EXPECT_EQ(fs::file_size(file), commands::kMaxBackupBytes);
    {
        std::ofstream(file, std::ios::binary | std::ios::app) << ' ';
    }
    EXPECT_EQ(fails("backup_import", {{"path", file.string()}}),
              "This backup is too large to restore: Quillet reads backups of up to 64 MB.");
}

// Prefs holding an empty "k" set the frame, and fill is the bound minus the file's size, so fill
// 'p' characters reach the bound exactly. One more, or a profile_set with a huge email, fails with
// kFileTooLarge and leaves the file byte for byte as it was.
TEST_F(Settings, ProfileFilesAreKeptOnlyAsLargeAsTheyAreReadBack) {
    const fs::path profile_file = data() / "profile.json";
    // Preferences that fill the file to its bound exactly: a text of 'p' adds exactly its length.
    ok("prefs_set", {{"prefs", {{"k", ""}}}});
    const std::string fill(profile::kMaxFileBytes - fs::file_size(profile_file), 'p');
    const json before = ok("profile_get");
    const std::string on_disk = read(profile_file);

    const std::string too_large = std::string(profile::kFileTooLarge);
    EXPECT_EQ(fails("prefs_set", {{"prefs", {{"k", fill + "p"}}}}), too_large);
    EXPECT_EQ(fails("profile_set", {{"name", "Ada"}, {"emails", {"a@" + std::string(profile::kMaxFileBytes, 'x') + ".io"}}}),
              too_large);
    EXPECT_EQ(ok("profile_get"), before);
    EXPECT_EQ(read(profile_file), on_disk);

    // Exactly fill is accepted, the file is then kMaxFileBytes, and loading it back yields the
    // same prefs and id.
    ok("prefs_set", {{"prefs", {{"k", fill}}}});
    EXPECT_EQ(fs::file_size(profile_file), profile::kMaxFileBytes);
    const profile::ProfileFile reread = profile::ProfileFile::load(profile_file);
    EXPECT_EQ(reread.prefs, json({{"k", fill}}));
    EXPECT_EQ(reread.profile.id, before["profile"]["id"]);

    // A backup whose profile could not be kept restores nothing, not even its sharing rules.
    ok("prefs_set", {{"prefs", {{"theme", "dark"}}}});
    const json kept = ok("profile_get");
    const json rules = ok("sharing_rules");
    const fs::path backup = home_ / "fat.json";
    write(backup, json({{"format", "vantel-backup"}, {"version", 1}, {"exportedAt", 1}, {"profile", {{"id", "p"}}},
                        {"prefs", {{"k", std::string(profile::kMaxFileBytes, 'p')}}},
                        {"sharing", {{"sharedSources", json::array()}, {"privateChats", {"x"}}, {"confirmBeforeSending", true}}}})
                      .dump());
    EXPECT_EQ(fails("backup_import", {{"path", backup.string()}}),
              "This backup's profile and preferences are too large to restore.");
    EXPECT_EQ(ok("profile_get"), kept);
    EXPECT_EQ(ok("sharing_rules"), rules);
}

// An existing file named like the target with ".tmp" survives the export, and null conversations
// are written as null. Exporting into a folder that does not exist fails without creating it.
TEST_F(Settings, ExportLeavesTheUsersFilesAlone) {
    const fs::path target = home_ / "X.json";
    write(home_ / "X.tmp", "keep me");
    ok("backup_export", {{"path", target.string()}, {"conversations", nullptr}});
    EXPECT_EQ(read(home_ / "X.tmp"), "keep me");
    EXPECT_TRUE(json::parse(read(target))["conversations"].is_null());

    const fs::path nowhere = home_ / "no-such-folder" / "b.json";
    EXPECT_FALSE(fails("backup_export", {{"path", nowhere.string()}, {"conversations", 1}}).empty());
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST_F(Settings, FailedRulesSaveChangesNothing) {
    const json rules = {{"sharedSources", {"mail"}}, {"privateChats", json::array()}, {"confirmBeforeSending", true}};
    EXPECT_EQ(ok("set_sharing_rules", {{"rules", rules}}), rules);
    EXPECT_EQ(ok("sharing_rules"), rules);
    const std::string on_disk = read(data() / "sharing.json");
    // A folder where the writer's temporary file goes: the save fails.
    fs::create_directories(data() / "sharing.tmp" / "x");
    fails("set_sharing_rules", {{"rules", json::object()}});
    EXPECT_EQ(ok("sharing_rules"), rules);
    EXPECT_EQ(read(data() / "sharing.json"), on_disk);
}

// Allowed links open with scheme and host lower-cased and the rest kept as written. Each refused
// link fails and adds no open call to the fake desktop.
TEST_F(Settings, LinksOpenOnlyOnTheAllowedHosts) {
    struct Case {
        const char* name;
        std::string url;
        const char* opened;  // null: refused, nothing opened
    };
    const Case cases[] = {
        {"capitals", "HTTPS://Console.Anthropic.COM/settings/keys?x=1#top",
         "https://console.anthropic.com/settings/keys?x=1#top"},
        {"plain", "https://aistudio.google.com/app/apikey", "https://aistudio.google.com/app/apikey"},
        {"no path", "https://platform.openai.com", "https://platform.openai.com"},
        {"query after host", "https://platform.claude.com?tab=keys", "https://platform.claude.com?tab=keys"},
        {"port", "https://platform.claude.com:443/settings", "https://platform.claude.com:443/settings"},
        {"escapes kept in the path", "https://console.anthropic.com/a%20b%2F", "https://console.anthropic.com/a%20b%2F"},
        {"at sign in the path", "https://console.anthropic.com/@evil.example", "https://console.anthropic.com/@evil.example"},

        {"http", "http://console.anthropic.com/", nullptr},
        {"longer host", "https://console.anthropic.com.evil.example/", nullptr},
        {"host suffix", "https://evilconsole.anthropic.com/", nullptr},
        {"other host", "https://example.com/", nullptr},
        {"file", "file:///etc/passwd", nullptr},
        {"backslash before user information", "https://evil.example\\@console.anthropic.com/", nullptr},
        {"backslash after the host", "https://console.anthropic.com\\@evil.example/", nullptr},
        {"backslash in the path", "https://console.anthropic.com/a\\b", nullptr},
        {"backslashes for slashes", "https:\\\\console.anthropic.com/", nullptr},
        {"user information", "https://user@console.anthropic.com/", nullptr},
        {"user information naming the host", "https://console.anthropic.com@evil.example/", nullptr},
        {"password", "https://console.anthropic.com:x@evil.example/", nullptr},
        {"user information before the host", "https://evil.example@console.anthropic.com/", nullptr},
        {"escaped dot in the host", "https://console%2eanthropic.com/", nullptr},
        {"escaped letter in the host", "https://%63onsole.anthropic.com/", nullptr},
        {"trailing dot", "https://console.anthropic.com./", nullptr},
        {"no slashes", "https:console.anthropic.com/", nullptr},
        {"one slash", "https:/console.anthropic.com/", nullptr},
        {"three slashes", "https:///console.anthropic.com/", nullptr},
        {"blank before", " https://console.anthropic.com/", nullptr},
        {"blank after", "https://console.anthropic.com/ ", nullptr},
        {"tab in the host", "https://console.anthr\topic.com/", nullptr},
        {"line break in the host", "https://console.anthr\nopic.com/", nullptr},
        {"line break at the end", "https://console.anthropic.com/\n", nullptr},
        {"NUL after the host", std::string("https://console.anthropic.com") + '\0' + ".evil.example/", nullptr},
        {"Cyrillic letter in the host", "https://c\xd0\xbensole.anthropic.com/", nullptr},
        {"non-ASCII path", "https://console.anthropic.com/\xc3\xa4", nullptr},
        {"fullwidth slash", "https://console.anthropic.com\xef\xbc\x8f@evil.example", nullptr},
        {"port out of range", "https://console.anthropic.com:99999/", nullptr},
        {"empty port", "https://console.anthropic.com:/", nullptr},
        {"hexadecimal port", "https://console.anthropic.com:0x1bb/", nullptr},
        {"address", "https://127.0.0.1/", nullptr},
        {"bracketed address", "https://[::1]/", nullptr},
    };
    // Counts the fake desktop's open calls before and after each case to see whether this case
    // opened anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = desktop_.calls_of(FakeDesktop::Kind::Open).size();
        const CommandReply r = call("open_url", {{"url", c.url}});
        const auto opened = desktop_.calls_of(FakeDesktop::Kind::Open);
        if (c.opened != nullptr) {
            EXPECT_TRUE(r.ok) << r.text;
            ASSERT_EQ(opened.size(), before + 1);
            EXPECT_EQ(opened.back().target, c.opened);
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(opened.size(), before);
        }
    }
    // The case that was reported, word for word; a text that is no URL gets the parser's words.
    EXPECT_EQ(fails("open_url", {{"url", "https://evil.example\\@console.anthropic.com/"}}), "not an allowed link");
    EXPECT_NE(fails("open_url", {{"url", "not a url"}}), "not an allowed link");

    // Pane names are case-sensitive. "SoftwareUpdate" is unknown, while "softwareUpdate" is known
    // but is reported as having no page here, the same reply full disk access gets.
    EXPECT_EQ(fails("open_system_settings", {{"pane", "SoftwareUpdate"}}), "unknown settings pane");
    EXPECT_EQ(fails("open_system_settings", {{"pane", "softwareUpdate"}}), "There's no such settings page on this system.");
    EXPECT_EQ(fails("open_full_disk_access"), "There's no such settings page on this system.");
}

// With no indexer running, the shared-log commands still answer: empty logs, and a count of 0
// forgotten. Commands that need the indexer fail with "indexer thread has stopped".
TEST_F(Settings, SharedLogAndIndexerJobsWithoutAnIndexer) {
    EXPECT_EQ(ok("shared_log", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("shared_log"), json::array());
    EXPECT_TRUE(ok("clear_shared_log").is_null());
    EXPECT_EQ(ok("forget_shared_conversation", {{"conversation", "whatsapp://chat/x"}}), 0);
    EXPECT_EQ(fails("reindex"), "indexer thread has stopped");
    EXPECT_EQ(fails("set_whatsapp_enabled", {{"enabled", false}}), "indexer thread has stopped");
}

}  // namespace
