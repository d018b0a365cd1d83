// scripts/run, the README's way to build and start the application, builds every program the
// application starts from its own folder, and puts each where the application looks for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "embedder.hpp"
#include "extract.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The targets of the script's `cmake --build … --target …` line.
std::set<std::string> build_targets(const std::string& script) {
    std::set<std::string> targets;
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("cmake --build") == std::string::npos) continue;
        const auto at = line.find("--target");
        if (at == std::string::npos) continue;
        std::istringstream words(line.substr(at + std::string_view("--target").size()));
        std::string word;
        while (words >> word && !word.starts_with("-") && !word.starts_with("#")) targets.insert(word);
    }
    return targets;
}

TEST(RunScript, BuildsEveryProgramTheApplicationStarts) {
    const std::string script = read(fs::path(QUILLET_SOURCE_DIR) / "scripts/run");
    ASSERT_FALSE(script.empty());
    const auto targets = build_targets(script);
    ASSERT_TRUE(targets.count("quillet")) << "scripts/run builds no quillet";

    // Each program the application looks for beside its executable, and the target that makes
    // it in this tree: the converter and the PDF reader under their own names; the embedding
    // server has a stand-in, which the script starts itself when no real server is shipped.
    struct Case {
        std::string_view program;
        std::string_view target;
        bool started_by_script;
    };
    const Case cases[] = {
        {extract::kConverterProgram, extract::kConverterProgram, false},
        {extract::kPdfReaderProgram, extract::kPdfReaderProgram, false},
        {embedder::kServerProgram, "llama-standin", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program));
        EXPECT_TRUE(targets.count(std::string(c.target))) << "scripts/run does not build " << c.target;
        // The build puts it beside the executable, where the application (or the script) finds it.
        EXPECT_TRUE(fs::exists(fs::path(QUILLET_BINARY_DIR) / c.target));
        if (c.started_by_script) {
            EXPECT_NE(script.find("\"$build_dir/" + std::string(c.target) + "\""), std::string::npos)
                << "scripts/run does not start " << c.target;
        }
    }
}

}  // namespace
