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

    // Each program the application looks for beside its executable and starts itself, and the
    // target that makes it in this tree: the converter and the PDF reader under their own names,
    // and the embedding stand-in, which stands for the embedding server that is not shipped. The
    // script starts none of them: a second copy would outlive the program.
    struct Case {
        std::string_view program;
        std::string_view target;
    };
    const Case cases[] = {
        {extract::kConverterProgram, extract::kConverterProgram},
        {extract::kPdfReaderProgram, extract::kPdfReaderProgram},
        {embedder::kStandinProgram, "llama-standin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program));
        EXPECT_TRUE(targets.count(std::string(c.target))) << "scripts/run does not build " << c.target;
        // The build puts it beside the executable, where the application (or the script) finds it.
        EXPECT_TRUE(fs::exists(fs::path(QUILLET_BINARY_DIR) / c.target));
        EXPECT_EQ(script.find("\"$build_dir/" + std::string(c.target) + "\""), std::string::npos)
            << "scripts/run starts " << c.target << " itself";
    }
}

// The Debian packages of scripts/setup's `packages=( … )` list, comments left out.
std::set<std::string> setup_packages(const std::string& script) {
    std::set<std::string> packages;
    const auto start = script.find("packages=(");
    const auto end = script.find("\n)", start);
    if (start == std::string::npos || end == std::string::npos) return packages;
    std::istringstream lines(script.substr(start + std::string_view("packages=(").size(), end - start));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        while (words >> word) packages.insert(word);
    }
    return packages;
}

// Without an emoji font and CJK fonts the window draws those characters as empty boxes.
TEST(SetupScript, InstallsTheFontsTheWindowDrawsWith) {
    const std::string script = read(fs::path(QUILLET_SOURCE_DIR) / "scripts/setup");
    const auto packages = setup_packages(script);
    ASSERT_TRUE(packages.count("libwebkit2gtk-4.1-dev")) << "the package list was not read";
    for (const char* font : {"fonts-noto-color-emoji", "fonts-noto-cjk"}) {
        EXPECT_TRUE(packages.count(font)) << "scripts/setup does not install " << font;
    }
}

}  // namespace
