// The key store against a real Secret Service: a throw-away D-Bus session with its own unlocked
// GNOME keyring in a temporary home folder, driven through the keychain-probe program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloud.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProbe = fs::path(QUILLET_BINARY_DIR) / "test-tools" / "keychain-probe";

std::optional<fs::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillet-keychain-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_TRUE(fs::is_regular_file(kProbe)) << "build the keychain_probe target";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A command that sees only the temporary home folder and no display or session of the user's.
    process::Command isolated(std::vector<std::string> argv) const {
        process::Command cmd;
        cmd.argv = std::move(argv);
        cmd.env = {{"HOME", (dir_ / "home").string()}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
        cmd.env_unset = {"DISPLAY",        "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                         "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "GNOME_KEYRING_CONTROL"};
        // About twenty starts of the probe, each a second or so, several under a sanitizer: the
        // limit only guards against a hang.
        cmd.time_limit = testing_support::kHang * testing_support::kSanitizerSlowdown;
        return cmd;
    }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(KeychainTest, SecretServiceAnswersAsTheKeychainDoes) {
    const auto session = on_path("dbus-run-session");
    const auto daemon = on_path("gnome-keyring-daemon");
    if (!session || !daemon) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing (scripts/setup)";

    const fs::path settings = dir_ / "cloud.json";
    const fs::path plain = dir_ / "plain.json";
    std::ofstream(plain) << R"({"provider": "openai", "apiKey": "sk-plain-0123456789", "models": []})";

    // Exit 90: the keyring daemon did not start, the one reason to skip.
    const std::string script = R"(
echo session
printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90
P="$0"
"$P" copy svc acct
"$P" remove svc acct
"$P" update svc acct one
"$P" add svc acct one
"$P" add svc acct two
"$P" copy svc acct
"$P" update svc acct three
"$P" copy svc acct
"$P" add svc other 'clé secrète ✓'
"$P" copy svc other
"$P" remove svc acct
"$P" copy svc acct
"$P" copy svc other
"$P" cloud-save "$1" sk-ant-api03-0123456789
"$P" cloud-load "$1"
"$P" cloud-save "$1"
"$P" cloud-load "$1"
"$P" copy "$3" cloud-api-key
"$P" cloud-load "$2"
"$P" copy "$3" cloud-api-key
)";
    auto out = process::system_runner().run(isolated({session->string(), "--", "sh", "-c", script, kProbe.string(),
                                                       settings.string(), plain.string(),
                                                       std::string(cloud::kKeyService)}));
    ASSERT_TRUE(out.ok()) << out.error().display();
    ASSERT_FALSE(out->timed_out) << out->describe();
    const auto lines = lines_of(out->out);
    if (lines.empty() || lines.front() != "session") GTEST_SKIP() << "no D-Bus session: " << out->describe();
    if (out->status.code == 90) GTEST_SKIP() << "gnome-keyring-daemon did not start: " << out->describe();

    const std::vector<std::string> expected = {
        "session",
        "not-found",
        "not-found",
        "not-found",
        "ok",
        "duplicate",
        "ok one",
        "ok",
        "ok three",
        "ok",
        "ok clé secrète ✓",
        "ok",
        "not-found",
        "ok clé secrète ✓",
        "ok",
        "key sk-ant-api03-0123456789",
        "ok",
        "no key",
        "not-found",
        "key sk-plain-0123456789",
        "ok sk-plain-0123456789",
    };
    EXPECT_EQ(lines, expected) << out->describe();
    EXPECT_TRUE(out->success()) << out->describe();
    EXPECT_EQ(read(settings), "{\n  \"provider\": \"anthropic\",\n  \"apiKey\": null,\n  \"model\": null,\n  \"models\": []\n}");
    EXPECT_EQ(read(plain), "{\n  \"provider\": \"openai\",\n  \"apiKey\": null,\n  \"model\": null,\n  \"models\": []\n}");
}

TEST_F(KeychainTest, WithoutAKeyringSavingFailsAndSaysWhy) {
    const fs::path settings = dir_ / "cloud.json";
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), kProbe.string());
        process::Command cmd = isolated(std::move(args));
        // Nothing listens there, so no keyring can answer.
        cmd.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string());
        auto out = process::system_runner().run(cmd);
        EXPECT_TRUE(out.ok());
        return out.ok() ? out->out : std::string();
    };
    const std::string added = run({"add", "svc", "acct", "secret"});
    EXPECT_EQ(added.rfind("failed: ", 0), 0u) << added;
    EXPECT_GT(added.size(), std::string("failed: \n").size());

    const std::string prefix = "Couldn't save to the keyring: ";
    const std::string saved = run({"cloud-save", settings.string(), "sk-ant-0123456789"});
    EXPECT_EQ(saved.rfind(prefix, 0), 0u) << saved;
    EXPECT_GT(saved.size(), prefix.size() + 1) << "the reason is missing";
    EXPECT_FALSE(fs::exists(settings));

    const std::string removed = run({"cloud-save", settings.string()});
    EXPECT_EQ(removed.rfind("Couldn't remove from the keyring: ", 0), 0u) << removed;
    EXPECT_FALSE(fs::exists(settings));

    std::ofstream(settings) << R"({"provider": "anthropic"})";
    EXPECT_EQ(run({"cloud-load", settings.string()}), "no key\n");
}

}  // namespace
