// Programs of one HOME that need the embedding stand-in at the same moment: they share the one
// the first of them started, and it ends after the last of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/mcp_child.hpp"
#include "embedder.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mcp_e2e;

TEST(McpSharedStandIn, ProgramsSearchingTogetherShareOneStandIn) {
    ASSERT_TRUE(fs::exists(kQuillet)) << "build the quillet target first: " << kQuillet;
    ASSERT_TRUE(fs::exists(kQuillet.parent_path() / embedder::kStandinProgram)) << "build the llama-standin target";
    if (embedder::healthy(embedder::kFixedAddress)) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
    constexpr int kRounds = 3;
    constexpr int kPrograms = 3;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testing_support::TempDir home;
        seed_home(home.path());
        std::vector<std::unique_ptr<McpChild>> programs;
        for (int i = 0; i < kPrograms; ++i) {
            programs.push_back(std::make_unique<McpChild>(home.path(), home / "err"));
            ASSERT_TRUE(programs.back()->started());
        }
        // All of them running and reading before any is asked: then the searches go out together.
        for (auto& p : programs) ASSERT_TRUE(p->ready());
        for (auto& p : programs) ASSERT_TRUE(p->send_search("when is Tamsin flying back from Lisbon"));
        for (auto& p : programs) {
            const std::string text = p->reply();
            EXPECT_NE(text.find(kTamsin), std::string::npos) << text;
        }

        // Every program still runs and holds what it found: one stand-in serves them all.
        const auto standins = standins_of(home.path());
        EXPECT_EQ(standins.size(), 1u) << "stand-ins started for one data folder";
        const auto record = embedder::recorded(data_dir_of(home.path()) / "embed.json");
        EXPECT_TRUE(record.has_value());

        for (auto& p : programs) EXPECT_EQ(p->finish(), 0);
        for (auto pid : standins) EXPECT_TRUE(ends(pid)) << "stand-in " << pid << " outlived its programs";
        kill_standins_of(home.path());
    }
}

}  // namespace
