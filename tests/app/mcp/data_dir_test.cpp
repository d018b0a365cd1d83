/*
 * Pins where the app keeps its data: the bundle folder under Library/Application Support of the
 * home folder taken from HOME, always absolute when it resolves, and named by the same identifier
 * as the key store's service.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cloud.hpp"
#include "home.hpp"
#include "support/env.hpp"

namespace {

TEST(DataDir, IsTheBundleFolderUnderApplicationSupport) {
    testing_support::ScopedEnv env("HOME");
    env.set("/tmp/someone");
    auto dir = home::data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().display();
    EXPECT_EQ(dir->string(), "/tmp/someone/Library/Application Support/app.quillet.Quillet");
}

TEST(DataDir, IsNeverRelativeToTheWorkingFolder) {
    testing_support::ScopedEnv env("HOME");
    for (const std::optional<std::string>& home : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"relative/home"}}) {
        SCOPED_TRACE(home.value_or("(unset)"));
        env.set(home);
        auto dir = home::data_dir();
        auto base = home::dir();
        // For an unset, empty or relative HOME, `data_dir` succeeds exactly when `home::dir` does.
        // On success it is that folder plus the fixed suffix; on failure it carries the same error
        // text.
        ASSERT_EQ(dir.ok(), base.ok());
        if (dir.ok()) {
            EXPECT_TRUE(dir->is_absolute());
            EXPECT_EQ(*dir, *base / "Library/Application Support/app.quillet.Quillet");
        } else {
            EXPECT_EQ(dir.error().display(), base.error().display());
        }
    }
}

TEST(DataDir, BundleIdentifierNamesTheKeyStoreServiceToo) { EXPECT_EQ(home::kBundleId, cloud::kKeyService); }

}  // namespace
