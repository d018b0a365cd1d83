#pragma once

// Small helpers the app reader tests share.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors.hpp"
#include "connectors/people.hpp"

namespace reader_test {

// Everything `connector` collects since `since`; a failure fails the test and yields nothing.
template <typename C>
std::vector<connectors::Group> collect(C& connector, std::optional<std::int64_t> since, const people::People& people) {
    auto groups = connector.collect(since, people);
    EXPECT_TRUE(groups) << groups.error().display();
    return groups ? *groups : std::vector<connectors::Group>{};
}

// The group with `key`, or null.
inline const connectors::Group* find(const std::vector<connectors::Group>& groups, const std::string& key) {
    for (const auto& g : groups) {
        if (g.key == key) return &g;
    }
    return nullptr;
}

// A path below `base` longer than SQLite accepts, so that SQLite cannot open a file there.
inline std::filesystem::path too_deep(std::filesystem::path base) {
    for (int i = 0; i < 12; ++i) base /= std::string(60, 'd');
    return base;
}

// Writes plain text (no SQLite header) at `path`, creating its folder.
inline void write_not_a_database(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("this file is not a database, only plain text that goes on for a while", f);
    std::fclose(f);
}

// The bytes of the file at `path` (empty when it cannot be read).
inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace reader_test
