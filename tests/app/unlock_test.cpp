// The app lock through the real PAM library under pam_wrapper: its pam_matrix module checks a
// password file of ours, and a scripted prompt stands in for the dialog. Right password, Cancel,
// wrong ones, PAM's own failures, availability, and "app_unlock" answering from a blocking
// thread while other commands run.
//
// pam_wrapper must be preloaded when the process starts, so the first start writes the service
// folder and the password file, then starts this program again under them.
#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loginlock.hpp"
#include "platform/password.hpp"
#include "runtime.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
constexpr const char* kMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr const char* kRight = "correct horse";

// The folder of the wrapped run: "services/" and "passdb".
fs::path pam_dir() {
    const char* d = std::getenv("QUILLET_PAM_TEST_DIR");
    return d != nullptr ? fs::path(d) : fs::path();
}

// Removes the wrapped run's folder when the run ends.
struct PamDirCleanup {
    ~PamDirCleanup() {
        if (const fs::path d = pam_dir(); !d.empty()) {
            std::error_code ec;
            fs::remove_all(d, ec);
        }
    }
};

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

bool wrapper_installed() { return fs::exists(kWrapper) && fs::exists(kMatrix); }

// The preload list of the second start. A sanitizer's runtime must stay the first library loaded
// (AddressSanitizer refuses to start otherwise), so the runtime this program was built with, and
// whatever was preloaded already, come before pam_wrapper.
std::string preload_list() {
    std::vector<std::string> runtimes;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const std::string name = fs::path(path).filename().string();
            for (const char* runtime : {"libasan.so", "libtsan.so", "libubsan.so"})
                if (name.rfind(runtime, 0) == 0) static_cast<std::vector<std::string>*>(data)->push_back(path);
            return 0;
        },
        &runtimes);
    std::string list;
    for (const auto& r : runtimes) list += r + ":";
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0')
        list += std::string(existing) + ":";
    return list + kWrapper;
}

// Runs before main: in the first start, prepares the services and starts again, preloaded.
// Without pam_wrapper nothing is prepared, so the tests never reach the system's own PAM.
const bool g_wrapped = [] {
    if (!wrapper_installed()) return false;
    const char* on = std::getenv("PAM_WRAPPER");
    if (on != nullptr && std::string(on) == "1" && std::getenv("QUILLET_PAM_TEST_DIR") != nullptr) {
        static PamDirCleanup cleanup;
        return true;
    }
    std::string pattern = (fs::temp_directory_path() / "quillet-pam-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    const fs::path dir = pattern;
    fs::create_directories(dir / "services");
    const std::string passdb = (dir / "passdb").string();
    const std::string user = password::current_user();
    write_file(dir / "passdb", user + ":" + kRight + ":quillet\n" + user + ":" + kRight + ":quillet-verbose\n");
    auto service = [&](const std::string& options) {
        std::string text;
        for (const char* type : {"auth", "account"})
            text += std::string(type) + " required " + kMatrix + " " + options + "\n";
        return text;
    };
    write_file(dir / "services/quillet", service("passdb=" + passdb));
    write_file(dir / "services/quillet-verbose", service("passdb=" + passdb + " verbose"));
    write_file(dir / "services/quillet-nopassdb", service("passdb=" + (dir / "missing").string()));
    // Any other service is refused, as a hardened system's default would.
    write_file(dir / "services/other", "auth required /lib/x86_64-linux-gnu/security/pam_deny.so\n");
    const std::string preload = preload_list();
    // pam_wrapper loads the system's libpam with RTLD_DEEPBIND, which ThreadSanitizer's runtime
    // refuses (it turns deep binding off by itself only for AddressSanitizer). The variable it
    // reads for that is named after its sibling uid_wrapper.
    if (preload.find("libtsan.so") != std::string::npos) ::setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("PAM_WRAPPER", "1", 1);
    ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "services").c_str(), 1);
    ::setenv("QUILLET_PAM_TEST_DIR", dir.c_str(), 1);
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return false;  // the tests then fail on the check below
}();

// Answers each ask with the next scripted answer (none: Cancel) and records what was asked.
class ScriptedPrompt final : public password::Prompt {
public:
    explicit ScriptedPrompt(std::vector<std::optional<std::string>> answers, bool available = true)
        : answers_(std::move(answers)), available_(available) {}

    std::optional<password::Secret> ask(const std::string& reason, bool retry) override {
        std::lock_guard lock(mu_);
        asks.push_back({reason, retry});
        threads.push_back(runtime::current_thread_name());
        if (next_ >= answers_.size() || !answers_[next_]) {
            ++next_;
            return std::nullopt;
        }
        return password::Secret(*answers_[next_++]);
    }
    bool available() override { return available_; }

    struct Ask {
        std::string reason;
        bool retry;
        bool operator==(const Ask&) const = default;
    };
    std::vector<Ask> asks;
    std::vector<std::string> threads;

private:
    std::mutex mu_;
    std::vector<std::optional<std::string>> answers_;
    std::size_t next_ = 0;
    bool available_;
};

// Installs a prompt for one test.
struct InstalledPrompt {
    explicit InstalledPrompt(std::shared_ptr<password::Prompt> p) { loginlock::set_prompt(std::move(p)); }
    ~InstalledPrompt() { loginlock::set_prompt(nullptr); }
};

class Unlock : public ::testing::Test {
protected:
    void SetUp() override {
        if (!wrapper_installed()) GTEST_SKIP() << "pam_wrapper is not installed (libpam-wrapper)";
        ASSERT_TRUE(g_wrapped) << "the test could not start itself under pam_wrapper";
        ASSERT_FALSE(password::current_user().empty());
    }
};

const std::optional<std::string> kCancel = std::nullopt;

TEST_F(Unlock, AnswersByWhatTheUserDoesInThePrompt) {
    using A = ScriptedPrompt::Ask;
    const std::string reason = "unlock Quillet";
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> answers;
        std::optional<bool> result;  // none: fails
        std::string error;
        std::vector<A> asks;
    };
    const std::vector<Case> cases = {
        {"right password", {kRight}, true, "", {{reason, false}}},
        {"cancel", {kCancel}, false, "", {{reason, false}}},
        {"wrong then right", {"wrong", kRight}, true, "", {{reason, false}, {reason, true}}},
        {"wrong twice then right", {"wrong", "", kRight}, true, "", {{reason, false}, {reason, true}, {reason, true}}},
        {"wrong then cancel", {"wrong", kCancel}, false, "", {{reason, false}, {reason, true}}},
        // No message from the module: PAM's own description of the failure.
        {"three wrong", {"a", "b", "c", kRight}, std::nullopt, "Authentication failure",
         {{reason, false}, {reason, true}, {reason, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto prompt = std::make_shared<ScriptedPrompt>(c.answers);
        InstalledPrompt installed(prompt);
        auto r = loginlock::unlock(reason);
        if (c.result) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        }
        EXPECT_EQ(prompt->asks, c.asks);
    }
}

TEST_F(Unlock, TheThirdWrongPasswordFailsWithTheModulesOwnMessage) {
    ScriptedPrompt prompt({"a", "b", "c"});
    auto check = password::check("quillet-verbose", "unlock Quillet", prompt);
    EXPECT_EQ(check.outcome, password::Outcome::Failed);
    EXPECT_EQ(prompt.asks.size(), 3u);
    // pam_matrix's "verbose" sends its own sentence, which is what the user sees.
    EXPECT_FALSE(check.message.empty());
    EXPECT_EQ(check.message, "Authentication failed");

    ScriptedPrompt right({kRight});
    EXPECT_EQ(password::check("quillet-verbose", "unlock Quillet", right).outcome, password::Outcome::Confirmed);
}

TEST_F(Unlock, OtherPamFailuresFailAtOnce) {
    ScriptedPrompt prompt({kRight, kRight, kRight});
    auto check = password::check("quillet-nopassdb", "unlock Quillet", prompt);
    EXPECT_EQ(check.outcome, password::Outcome::Failed);
    EXPECT_LE(prompt.asks.size(), 1u);
    EXPECT_FALSE(check.message.empty());
}

TEST_F(Unlock, WithoutAPromptItCannotConfirm) {
    auto r = loginlock::unlock("unlock Quillet");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Couldn't confirm it's you.");
}

TEST_F(Unlock, AvailableWhenPamStartsAndThePromptCanShow) {
    EXPECT_FALSE(loginlock::lock_available());  // no prompt
    {
        InstalledPrompt installed(std::make_shared<ScriptedPrompt>(std::vector<std::optional<std::string>>{}, false));
        EXPECT_FALSE(loginlock::lock_available());
    }
    InstalledPrompt installed(std::make_shared<ScriptedPrompt>(std::vector<std::optional<std::string>>{}, true));
    EXPECT_TRUE(loginlock::lock_available());
    EXPECT_TRUE(password::can_start("quillet"));
}

TEST(SecretMemory, MovingHandsTheBytesOverAndWipingEmpties) {
    password::Secret a("hunter2");
    const char* bytes = a.c_str();
    password::Secret b(std::move(a));
    EXPECT_EQ(b.c_str(), bytes);  // the same memory, not a copy
    EXPECT_STREQ(b.c_str(), "hunter2");
    EXPECT_STREQ(a.c_str(), "");
    b.wipe();
    EXPECT_STREQ(b.c_str(), "");
    EXPECT_EQ(b.size(), 0u);
}

// A prompt that holds its answer until the test lets it go.
class GatedPrompt final : public password::Prompt {
public:
    std::optional<password::Secret> ask(const std::string& reason, bool) override {
        std::unique_lock lock(mu_);
        reason_ = reason;
        thread_ = runtime::current_thread_name();
        asked_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        return password::Secret(answer_);
    }
    bool available() override { return true; }

    bool wait_asked() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, testing_support::kHang, [&] { return asked_; });
    }
    void release(std::string answer) {
        std::lock_guard lock(mu_);
        answer_ = std::move(answer);
        released_ = true;
        cv_.notify_all();
    }
    std::string reason() {
        std::lock_guard lock(mu_);
        return reason_;
    }
    std::string thread() {
        std::lock_guard lock(mu_);
        return thread_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool asked_ = false;
    bool released_ = false;
    std::string answer_;
    std::string reason_;
    std::string thread_;
};

class UnlockCommand : public Unlock {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

TEST_F(UnlockCommand, AnswersFromABlockingThreadWhileOtherCommandsRun) {
    testing_support::CommandDriver driver;
    auto prompt = std::make_shared<GatedPrompt>();
    InstalledPrompt installed(prompt);
    auto pending = driver.send("app_unlock", R"({"reason":"show your notes"})");
    ASSERT_TRUE(prompt->wait_asked());
    EXPECT_EQ(prompt->reason(), "show your notes");
    // The driver's runtime is "drv"; its blocking threads are "drv-b<i>".
    EXPECT_EQ(prompt->thread().rfind("drv-b", 0), 0u) << prompt->thread();
    // Handler and task commands answer while the prompt waits.
    for (const char* name : {"app_lock_available", "profile_get", "sharing_rules", "cloud_status"}) {
        SCOPED_TRACE(name);
        auto r = driver.call(name);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.ok) << r.text;
    }
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    prompt->release(kRight);
    auto r = testing_support::CommandDriver::wait(pending);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "true");
}

TEST_F(UnlockCommand, RepliesFalseOnCancelAndPamsMessageOnFailure) {
    testing_support::CommandDriver driver;
    {
        InstalledPrompt installed(std::make_shared<ScriptedPrompt>(std::vector<std::optional<std::string>>{kCancel}));
        auto r = driver.call("app_unlock", R"({"reason":"unlock Quillet"})");
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, "false");
    }
    {
        InstalledPrompt installed(
            std::make_shared<ScriptedPrompt>(std::vector<std::optional<std::string>>{"x", "y", "z"}));
        auto r = driver.call("app_unlock", R"({"reason":"unlock Quillet"})");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(nlohmann::json::parse(r.text), "Authentication failure");
        auto available = driver.call("app_lock_available");
        EXPECT_TRUE(available.ok);
        EXPECT_EQ(available.text, "true");
    }
    auto missing = driver.call("app_unlock", "{}");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("reason"), std::string::npos) << missing.text;
}

}  // namespace
