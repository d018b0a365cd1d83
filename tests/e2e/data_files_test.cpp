// The built program as an MCP server with something else than a record at the embedding server's
// record name in its data folder: it searches all the same, and ends when its input ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/mcp_child.hpp"
#include "embedder.hpp"
#include "support/odd_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mcp_e2e;

TEST(McpDataFiles, ARecordNameHoldingNoRecordStopsNoSearchAndNoEnd) {
    ASSERT_TRUE(fs::exists(kQuillet)) << "build the quillet target first: " << kQuillet;
    ASSERT_TRUE(fs::exists(kQuillet.parent_path() / embedder::kStandinProgram)) << "build the llama-standin target";
    if (embedder::healthy(embedder::kFixedAddress)) GTEST_SKIP() << "a server already listens on 127.0.0.1:8081";
    for (const auto& c : testing_support::kOddCases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir home;
        seed_home(home.path());
        const fs::path record = data_dir_of(home.path()) / "embed.json";
        // A record of a server that answers nowhere, larger than a record is read.
        testing_support::make_odd(
            record, c.kind,
            testing_support::padded(R"({"url":"http://127.0.0.1:9","pid":1})", embedder::kMaxRecordBytes + 1));
        {
            McpChild program(home.path(), home / "err");
            ASSERT_TRUE(program.started());
            // Asked twice: a second search reads nothing that the first did not.
            for (int i = 0; i < 2; ++i) {
                const std::string text = program.search("when is Tamsin flying back from Lisbon");
                EXPECT_NE(text.find(kTamsin), std::string::npos) << text;
            }
            EXPECT_EQ(program.finish(), 0) << "the program did not end with its input";
        }
        // The stand-in it started, recorded or not, ended with it.
        for (auto pid : standins_of(home.path())) EXPECT_TRUE(ends(pid)) << "stand-in " << pid << " outlived its program";
        kill_standins_of(home.path());
    }
}

}  // namespace
