#include "home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;

// What the password database says, or nothing when the user has no entry there.
std::optional<fs::path> database_home() {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
    return fs::path(entry->pw_dir);
}

TEST(HomeDir, AbsoluteHomeIsTakenAsItIs) {
    testing_support::ScopedEnv env("HOME");
    // The folder need not exist: deciding the home folder is not the place to check it.
    for (const char* value : {"/tmp/quillet-home-test/someone", "/", "/home/with space/x"}) {
        SCOPED_TRACE(value);
        env.set(std::string(value));
        auto home = home::dir();
        ASSERT_TRUE(home.ok()) << home.error().debug();
        EXPECT_EQ(*home, fs::path(value));
    }
}

// Runs the test from a fresh folder of its own, so a result taken from the working folder shows.
class WorkingDir {
public:
    WorkingDir() : old_(fs::current_path()) {
        std::string pattern = (fs::temp_directory_path() / "quillet-home-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        fs::current_path(path_);
    }
    ~WorkingDir() {
        std::error_code ec;
        fs::current_path(old_, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path old_;
    fs::path path_;
};

TEST(HomeDir, UnusableHomeFallsBackToPasswordDatabase) {
    testing_support::ScopedEnv env("HOME");
    WorkingDir cwd;
    const auto expected = database_home();
    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"unset", std::nullopt},
        {"empty", std::string()},
        {"relative", std::string("relative/dir")},
        {"dot", std::string(".")},
        {"tilde", std::string("~/x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set(c.value);
        auto home = home::dir();
        if (expected) {
            ASSERT_TRUE(home.ok()) << home.error().debug();
            EXPECT_EQ(*home, *expected);
            EXPECT_TRUE(home->is_absolute());
        } else {
            ASSERT_FALSE(home.ok());
            EXPECT_TRUE(home.error().is(error::Kind::Other));
            EXPECT_NE(home.error().display().find("home folder is unknown"), std::string::npos)
                << home.error().display();
        }
        // Whatever happens, the working folder never stands in for the home folder.
        if (home.ok()) {
            EXPECT_NE(*home, cwd.path());
            EXPECT_NE(*home, cwd.path() / "relative/dir");
            EXPECT_NE(*home, fs::path("relative/dir"));
        }
    }
}

}  // namespace
