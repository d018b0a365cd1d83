// The profile, preference, backup, sharing-rule, link and settings-page commands through the
// test driver: JSON text in, the exact reply text out, over a real state and its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.hpp"
#include "fakes/fake_desktop.hpp"
#include "home.hpp"
#include "platform/desktop.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using fakes::FakeDesktop;
using testing_support::CommandDriver;
using testing_support::CommandReply;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class Settings : public ::testing::Test {
protected:
    CommandReply call(const char* name, const json& args = json::object()) {
        CommandReply r = driver_.call(name, args.dump());
        EXPECT_FALSE(r.timed_out) << name;
        return r;
    }
    json ok(const char* name, const json& args = json::object()) {
        CommandReply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.text;
        return json::parse(r.text);
    }
    std::string fails(const char* name, const json& args = json::object()) {
        CommandReply r = call(name, args);
        EXPECT_FALSE(r.ok) << name << ": " << r.text;
        return json::parse(r.text).get<std::string>();
    }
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

    EXPECT_EQ(fails("profile_set", {{"name", "Ada"}, {"emails", {"x@y"}}}), "\"x@y\" isn't an email address.");
    EXPECT_EQ(ok("profile_get")["profile"]["name"], "Ada Lovelace");  // nothing changed

    ok("prefs_set", {{"prefs", {{"theme", "dark"}, {"tour", true}}}});
    ok("prefs_set", {{"prefs", json::object()}});
    const json after = ok("profile_get");
    EXPECT_EQ(after["prefs"], json::object());
    EXPECT_EQ(json::parse(read(data() / "profile.json"))["prefs"], json::object());
}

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

TEST_F(Settings, OlderSharingFlagsAreAppliedAsTheyWereMeant) {
    const fs::path file = home_ / "older.json";
    write(file, R"({"format": "vantel-backup", "version": 1, "exportedAt": 1, "profile": {"id": "p"},
                    "sharing": {"shareNotes": false, "shareWhatsapp": true}})");
    ok("backup_import", {{"path", file.string()}});
    const json expected = {{"sharedSources", {"whatsapp"}}, {"privateChats", json::array()}, {"confirmBeforeSending", false}};
    EXPECT_EQ(ok("sharing_rules"), expected);
    EXPECT_EQ(json::parse(read(data() / "sharing.json")), expected);
}

TEST_F(Settings, ImportRefusals) {
    const json before = ok("profile_get");
    const fs::path big = home_ / "big.json";
    {
        std::ofstream out(big, std::ios::binary);
        out << R"({"format": "vantel-backup", "version": 1, "exportedAt": 1, "profile": {}, "conversations": ")";
        out << std::string(commands::kMaxBackupBytes, 'x') << "\"}";
    }
    EXPECT_EQ(fails("backup_import", {{"path", big.string()}}), "This isn't a Quillet backup file.");
    const fs::path newer = home_ / "newer.json";
    write(newer, R"({"format": "vantel-backup", "version": 2, "exportedAt": 1, "profile": {"id": "n"}})");
    EXPECT_EQ(fails("backup_import", {{"path", newer.string()}}),
              "This backup is from a newer version of Quillet. Update Quillet, then try again.");
    EXPECT_FALSE(fails("backup_import", {{"path", (home_ / "missing.json").string()}}).empty());
    EXPECT_EQ(ok("profile_get"), before);
}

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

TEST_F(Settings, LinksOpenOnlyOnTheAllowedHosts) {
    ok("open_url", {{"url", "HTTPS://Console.Anthropic.COM/settings/keys?x=1#top"}});
    ok("open_url", {{"url", "https://aistudio.google.com/app/apikey"}});
    const auto opened = desktop_.calls_of(FakeDesktop::Kind::Open);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].target, "https://console.anthropic.com/settings/keys?x=1#top");
    EXPECT_EQ(opened[1].target, "https://aistudio.google.com/app/apikey");

    for (const char* url : {"http://console.anthropic.com/", "https://console.anthropic.com.evil.example/",
                            "https://evilconsole.anthropic.com/", "https://example.com/", "file:///etc/passwd"})
        EXPECT_EQ(fails("open_url", {{"url", url}}), "not an allowed link") << url;
    EXPECT_NE(fails("open_url", {{"url", "not a url"}}), "not an allowed link");
    EXPECT_EQ(desktop_.calls_of(FakeDesktop::Kind::Open).size(), 2u);

    EXPECT_EQ(fails("open_system_settings", {{"pane", "SoftwareUpdate"}}), "unknown settings pane");
    EXPECT_EQ(fails("open_system_settings", {{"pane", "softwareUpdate"}}), "There's no such settings page on this system.");
    EXPECT_EQ(fails("open_full_disk_access"), "There's no such settings page on this system.");
}

TEST_F(Settings, SharedLogAndIndexerJobsWithoutAnIndexer) {
    EXPECT_EQ(ok("shared_log", {{"limit", 0}}), json::array());
    EXPECT_EQ(ok("shared_log"), json::array());
    EXPECT_TRUE(ok("clear_shared_log").is_null());
    EXPECT_EQ(ok("forget_shared_conversation", {{"conversation", "whatsapp://chat/x"}}), 0);
    EXPECT_EQ(fails("reindex"), "indexer thread has stopped");
    EXPECT_EQ(fails("set_whatsapp_enabled", {{"enabled", false}}), "indexer thread has stopped");
}

}  // namespace
