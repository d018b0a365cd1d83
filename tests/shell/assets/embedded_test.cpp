// The table built into the program against the export it was made from (ui/out, which the
// build writes just before embedding it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "assets.hpp"

namespace fs = std::filesystem;

namespace {

// The source tree's root, given to the compiler as QUILLET_SOURCE_DIR, so the test reads the same
// export the build embedded.
const fs::path kSource = QUILLET_SOURCE_DIR;
const fs::path kExport = kSource / "ui/out";

// Binary mode keeps every byte, CR included, so bodies compare exactly as stored on disk.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool is_html(std::string_view path) { return path.ends_with(".html"); }

// Table path → contents, for every file of the export.
std::map<std::string, std::string> export_files() {
    std::map<std::string, std::string> files;
    // Each key is the path below the export with a leading slash in generic form, e.g.
    // assets/app.js becomes /assets/app.js, the same shape as a table path.
    for (const auto& e : fs::recursive_directory_iterator(kExport))
        if (e.is_regular_file())
            files["/" + fs::relative(e.path(), kExport).generic_string()] = read(e.path());
    return files;
}

TEST(EmbeddedAssets, EveryPathServesTheExportedFile) {
    const assets::Table& table = assets::embedded();
    const auto files = export_files();
    // Without the index page the comparisons below could pass on an empty or misplaced export.
    ASSERT_TRUE(files.contains("/index.html"));

    std::vector<std::string> paths;
    for (const assets::Entry& e : table.files) paths.emplace_back(e.path);
    // The table's order is not assumed. Sorted, it must equal the map's keys, which std::map
    // already yields in order, so each exported file appears exactly once and nothing else does.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected;
    for (const auto& [path, body] : files) expected.push_back(path);
    EXPECT_EQ(paths, expected);

    for (const auto& [path, body] : files) {
        SCOPED_TRACE(path);
        auto response = assets::serve(table, path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->path, path);
        EXPECT_EQ(response->body, body);
        // Only pages ending in .html get a policy; every other file comes back without one.
        EXPECT_EQ(response->policy.has_value(), is_html(path));
    }
}

// A body maps to one data pointer and a pointer to one body, so equal files must share a stream
// and different files must not.
TEST(EmbeddedAssets, IdenticalFilesShareOneStream) {
    const assets::Table& table = assets::embedded();
    const auto files = export_files();
    std::map<std::string, const unsigned char*> stream_of_content;
    std::map<const unsigned char*, std::string> content_of_stream;
    for (const assets::Entry& e : table.files) {
        // at throws if the table holds a path the export lacks.
        const std::string& body = files.at(std::string(e.path));
        // emplace keeps the first entry for a body, so a later file with the same bytes but
        // another data pointer fails the check below.
        auto [it, fresh] = stream_of_content.emplace(body, e.data);
        EXPECT_EQ(it->second, e.data) << e.path << " has a stream of its own";
        auto [back, fresh_stream] = content_of_stream.emplace(e.data, body);
        EXPECT_EQ(back->second, body) << e.path << " shares a stream with a different file";
    }
}

TEST(EmbeddedAssets, PagesCarryThePolicyFileWithTheirHashes) {
    const assets::Table& table = assets::embedded();
    std::string policy = read(kSource / "ui/content-security-policy.txt");
    while (!policy.empty() && (policy.back() == '\n' || policy.back() == '\r')) policy.pop_back();
    EXPECT_EQ(table.policy, policy);

    for (const assets::Entry& e : table.files) {
        if (!is_html(e.path)) continue;
        SCOPED_TRACE(e.path);
        auto known = std::find_if(table.pages.begin(), table.pages.end(),
                                  [&](const assets::PageHashes& p) { return p.path == e.path; });
        // Every HTML file in the table must have its own entry in the page hash list.
        EXPECT_NE(known, table.pages.end());
        auto response = assets::serve(table, e.path);
        ASSERT_TRUE(response && response->policy);
        EXPECT_EQ(*response->policy, assets::content_security_policy(table, e.path));
    }
    // The interface's build makes no inline script, so its one page is served under the policy
    // file's text as it is.
    auto index = assets::serve(table, "/");
    ASSERT_TRUE(index && index->policy);
    EXPECT_EQ(*index->policy, policy);
    EXPECT_EQ(index->media_type, "text/html; charset=utf-8");
}

}  // namespace
