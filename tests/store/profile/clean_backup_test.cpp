// Cleaning a name and addresses, reading backup files, writing them beside the user's other
// files, and keeping an unreadable profile file aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "clocks.hpp"
#include "profile/backup.hpp"
#include "profile/file.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Opening the stream truncates any existing file, so each call leaves exactly `bytes` in it.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The name's tab, no-break space and newline all count as white space: runs of it become one space
// and the ends are trimmed. The limit counts characters, not bytes: "é" is two bytes in UTF-8, so
// 80 of them (160 bytes) pass and 81 fail. The name is checked before any address, so the bad
// address in the second call is never reported.
TEST(ProfileClean, NameIsCollapsedAndLimitedInCharacters) {
    auto r = profile::clean("  Ada \t\u00a0  Lovelace\n ", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, "Ada Lovelace");
    EXPECT_TRUE(profile::clean(repeat("\u00e9", 80), {}).ok());  // 160 bytes, 80 characters
    auto long_name = profile::clean(repeat("\u00e9", 81), {"not an address"});
    ASSERT_FALSE(long_name.ok());
    EXPECT_EQ(long_name.error().display(), "Keep the name under 80 characters.");  // before any address
}

// Blank entries are dropped. Addresses are trimmed and lowered before being compared, so the
// second entry repeats the first. The first spelling's position is kept.
TEST(ProfileClean, AddressesAreTrimmedLoweredAndDeduplicated) {
    auto r = profile::clean("", {"  Ada@Example.COM ", "ada@example.com", "", "  ", "b@x.io"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->second, (std::vector<std::string>{"ada@example.com", "b@x.io"}));

    struct Case { std::string given, quoted; };
    for (const Case& c : std::vector<Case>{{"@example.com", "@example.com"},
                                           {"ada@example", "ada@example"},
                                           {"ada@.example.com", "ada@.example.com"},
                                           {"ada@example.com.", "ada@example.com."},
                                           {" Ada Lovelace@example.com", "ada lovelace@example.com"},
                                           {"example.com", "example.com"}}) {
        auto bad = profile::clean("Ada", {"ok@example.com", c.given, "@also-bad"});
        ASSERT_FALSE(bad.ok()) << c.given;
        EXPECT_EQ(bad.error().display(), "\"" + c.quoted + "\" isn't an email address.");
    }
}

// The limit applies after de-duplication: twenty addresses plus a case variant of one of them
// still make twenty and pass, while a twenty-first distinct address is refused.
TEST(ProfileClean, AtMostTwentyDistinctAddresses) {
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back("a" + std::to_string(i) + "@x.io");
    EXPECT_TRUE(profile::clean("", twenty).ok());
    auto with_repeat = twenty;
    with_repeat.push_back("A3@X.IO");
    auto r = profile::clean("", with_repeat);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->second.size(), 20u);
    auto twenty_one = twenty;
    twenty_one.push_back("z@x.io");
    auto refused = profile::clean("", twenty_one);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Add at most 20 addresses.");
}

// An empty expected error marks a text that must parse. Version 2 gets its own message, while 0
// and 1 parse. The format must match exactly, including case and trailing space. A negative
// version, a missing "exportedAt" or "profile", "prefs" as an array, or text that isn't JSON all
// give the generic refusal.
TEST(BackupParse, MarkerVersionAndRequiredFields) {
    const std::string newer = "This backup is from a newer version of Quillet. Update Quillet, then try again.";
    const std::string not_backup = "This isn't a Quillet backup file.";
    struct Case { std::string text; std::string error; };
    // Closes the object, so each case's prefix only supplies "format" and "version".
    const std::string tail = R"(, "exportedAt": 5, "profile": {"id": "p"}})";
    for (const Case& c : std::vector<Case>{
             {R"({"format": "vantel-backup", "version": 2)" + tail, newer},
             {R"({"format": "vantel-backup", "version": 0)" + tail, ""},
             {R"({"format": "vantel-backup", "version": 1)" + tail, ""},
             {R"({"format": "vantel-backuP", "version": 1)" + tail, not_backup},
             {R"({"format": "vantel-backup ", "version": 1)" + tail, not_backup},
             {R"({"format": "vantel-backup", "version": -1)" + tail, not_backup},
             {R"({"format": "vantel-backup", "version": 1, "profile": {}})", not_backup},
             {R"({"format": "vantel-backup", "version": 1, "exportedAt": 5})", not_backup},
             {R"({"format": "vantel-backup", "version": 1, "exportedAt": 5, "profile": {}, "prefs": []})", not_backup},
             {"not json", not_backup},
         }) {
        auto b = profile::Backup::parse(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(b.ok()) << c.text;
        } else {
            ASSERT_FALSE(b.ok()) << c.text;
            EXPECT_EQ(b.error().display(), c.error) << c.text;
        }
    }
    // Fields the text leaves out come back as a null `conversations` and empty `prefs` and
    // `sharing`.
    auto b = profile::Backup::parse(R"({"format": "vantel-backup", "version": 1)" + tail);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->conversations.is_null());
    EXPECT_FALSE(b->prefs.has_value());
    EXPECT_FALSE(b->sharing.has_value());
    EXPECT_EQ(b->profile.id, "p");
}

TEST(BackupParse, WrittenTextReadsBack) {
    profile::Backup b;
    b.exported_at = 1'700'000'000;
    b.profile = {"id-1", "Ada", {"ada@x.io"}, 42};
    b.prefs = nlohmann::json{{"theme", "dark"}};
    b.sharing = nlohmann::json{{"sharedSources", {"notes"}}};
    b.conversations = nlohmann::json::array({{{"id", 1}}});
    auto text = b.to_file_text();
    ASSERT_TRUE(text.ok());
    // The written text starts with "format", "version" and "exportedAt" in that order, with
    // two-space indentation.
    EXPECT_EQ(text->rfind("{\n  \"format\": \"vantel-backup\",\n  \"version\": 1,\n  \"exportedAt\": 1700000000,", 0), 0u);
    EXPECT_NE(text->back(), '\n');
    auto back = profile::Backup::parse(*text);
    ASSERT_TRUE(back.ok());
    // Equality covers every field, so nothing is lost or reformatted through the round trip.
    EXPECT_EQ(*back, b);
}

TEST(BackupFile, WritesPrivatelyBesideOtherFilesAndLeavesNothingOnFailure) {
    testing_support::TempDir dir;
    // An existing "mine.tmp" beside the target must survive the write untouched.
    write(dir / "mine.tmp", "the user's own file");
    ASSERT_TRUE(profile::write_backup_file(dir / "mine.json", "{}").ok());
    EXPECT_EQ(read(dir / "mine.tmp"), "the user's own file");
    EXPECT_EQ(read(dir / "mine.json"), "{}");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "mine.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // Two entries mean no temporary file is left after a successful write.
    EXPECT_EQ(files, 2);

    auto missing = profile::write_backup_file(dir / "nowhere" / "b.json", "{}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), error::Kind::Io);
    // The missing parent folder is reported as an I/O failure and is not created.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A folder in the target's place: the rename fails and the temporary file goes.
    fs::create_directories(dir / "taken.json" / "inside");
    EXPECT_FALSE(profile::write_backup_file(dir / "taken.json", "{}").ok());
    files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    // The three entries are "mine.tmp", "mine.json" and the "taken.json" folder, so the failed
    // write left no temporary file.
    EXPECT_EQ(files, 3);
}

TEST(ProfileLoad, UnreadableFileIsKeptByteForByte) {
    testing_support::TempDir dir;
    clocks::FakeClock clock{1'750'000'000'000};
    // While the override lives, the profile code reads this fake clock. The file names and
    // `created_at` below use its value divided by 1000.
    clocks::ScopedOverride over{clock};
    // "prefs" as an array makes the file unreadable even though it is valid JSON.
    const std::string bytes = "{\"profile\": {\"name\": \"Ada\", \"emails\": [\"a@x.io\"]}, \"prefs\": [1, 2]}";
    write(dir / "profile.json", bytes);
    auto f = profile::ProfileFile::load(dir / "profile.json");
    // Load replaces the unreadable file with a fresh profile: a 36-character id, an empty name and
    // the clock's second.
    EXPECT_EQ(f.profile.id.size(), 36u);
    EXPECT_EQ(f.profile.name, "");
    EXPECT_EQ(f.profile.created_at, 1'750'000'000);
    EXPECT_EQ(read(dir / "profile-unreadable-1750000000.json"), bytes);
    // A second unreadable file in the same second is kept too, under a counter.
    write(dir / "profile.json", "second");
    auto f2 = profile::ProfileFile::load(dir / "profile.json");
    EXPECT_EQ(read(dir / "profile-unreadable-1750000000.json"), bytes);
    EXPECT_EQ(read(dir / "profile-unreadable-1750000000-2.json"), "second");
    // The file on disk now holds the profile from the second load, so parsing it gives that
    // profile's id.
    f = f2;
    auto again = profile::ProfileFile::parse(read(dir / "profile.json"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->profile.id, f.profile.id);

    // A readable profile without an id is completed in place; nothing is kept aside.
    testing_support::TempDir other;
    write(other / "profile.json", "{}");
    auto g = profile::ProfileFile::load(other / "profile.json");
    EXPECT_EQ(g.profile.id.size(), 36u);
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(other.path())) ++files;
    // Only "profile.json" is present.
    EXPECT_EQ(files, 1);

    // A first start writes the new profile with "prefs": null.
    testing_support::TempDir fresh;
    // With no file present, load creates one, and what it writes parses back to the profile it
    // returned.
    auto h = profile::ProfileFile::load(fresh / "profile.json");
    const auto written = profile::ProfileFile::parse(read(fresh / "profile.json"));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, h);
    EXPECT_NE(read(fresh / "profile.json").find("\"prefs\": null"), std::string::npos);
}

TEST(ProfileLoad, WhatSaveWritesLoadReadsAndNothingLarger) {
    testing_support::TempDir dir;
    clocks::FakeClock clock{1'750'000'000'000};
    clocks::ScopedOverride over{clock};
    const fs::path path = dir / "profile.json";
    profile::ProfileFile file;
    file.profile.id = "kept";
    file.prefs = nlohmann::json{{"k", ""}};
    // A text of 'p' adds exactly its length: the file at its bound, then one byte past it.
    const std::size_t frame = file.to_file_text().size();
    file.prefs = nlohmann::json{{"k", std::string(profile::kMaxFileBytes - frame, 'p')}};
    ASSERT_TRUE(profile::ProfileFile::save(file, path).ok());
    EXPECT_EQ(fs::file_size(path), profile::kMaxFileBytes);
    EXPECT_EQ(profile::ProfileFile::load(path), file);

    profile::ProfileFile larger = file;
    larger.prefs = nlohmann::json{{"k", std::string(profile::kMaxFileBytes - frame + 1, 'p')}};
    // One byte past the bound is refused, and the file from the successful save stays as it was.
    const auto refused = profile::ProfileFile::save(larger, path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), profile::kFileTooLarge);
    EXPECT_EQ(profile::ProfileFile::load(path), file);

    // A larger file, as an older build could write it, is read as unreadable and kept aside.
    const std::string old_bytes = larger.to_file_text();
    // The oversized text is written directly, bypassing `save`'s limit.
    write(path, old_bytes);
    EXPECT_TRUE(profile::emails(path).empty());
    // Neither `emails` nor `load` reads the oversized file. `load` starts a new profile with a new
    // id and keeps the old bytes under the clock's second.
    const auto fresh = profile::ProfileFile::load(path);
    EXPECT_NE(fresh.profile.id, "kept");
    EXPECT_EQ(read(dir / "profile-unreadable-1750000000.json"), old_bytes);
}

}  // namespace
