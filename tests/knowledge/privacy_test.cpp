// The sharing rules file and the sharing log, on real files in a private temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clocks.hpp"
#include "db.hpp"
#include "jsonutil.hpp"
#include "privacy.hpp"
#include "profile.hpp"
#include "support/odd_files.hpp"
#include "support/temp_dir.hpp"

namespace {

using privacy::SharedEntry;
using privacy::SharingRules;
using testing_support::TempDir;
using Sources = std::vector<std::string>;

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

db::SearchHit hit(std::string source, std::string path, std::string heading = "H", std::string content = "text") {
    db::SearchHit h;
    h.source = std::move(source);
    h.path = std::move(path);
    h.heading = std::move(heading);
    h.content = std::move(content);
    return h;
}

// ---------------------------------------------------------------------------------------------
// Sharing rules

TEST(SharingRules, LoadingFallsBackToTheDefaultsAndMigratesTheOlderForm) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        Sources sources;
        Sources private_chats;
        bool confirm;
    };
    const Case cases[] = {
        {"no file", std::nullopt, {"notes"}, {}, false},
        {"only confirmation", R"({"confirmBeforeSending": true})", {"notes"}, {}, true},
        {"every key", R"({"sharedSources": ["mail", "whatsapp"], "privateChats": ["whatsapp://chat/7"],
                          "confirmBeforeSending": true, "extra": 1})",
         {"mail", "whatsapp"}, {"whatsapp://chat/7"}, true},
        {"older: no notes, whatsapp", R"({"shareNotes": false, "shareWhatsapp": true})", {"whatsapp"}, {}, false},
        {"older: whatsapp off", R"({"shareWhatsapp": false})", {"notes"}, {}, false},
        {"older replaces the listed sources", R"({"shareNotes": true, "sharedSources": ["mail"]})", {"notes"}, {}, false},
        {"older keeps the other keys", R"({"shareNotes": false, "privateChats": ["a"], "confirmBeforeSending": true})",
         {}, {"a"}, true},
        // As paths name a conversation, without a trailing "/": written with one, it would cover no path.
        {"private chats written with a trailing slash",
         R"({"privateChats": ["whatsapp://chat/7/", "whatsapp/secret//", "/", "", "mail://person/a@b.c"]})",
         {"notes"}, {"whatsapp://chat/7", "whatsapp/secret", "", "", "mail://person/a@b.c"}, false},
        {"older flags that are null count as absent", R"({"shareNotes": null, "sharedSources": ["mail"]})",
         {"mail"}, {}, false},
        {"a key given twice", R"({"sharedSources": ["mail"], "sharedSources": ["imessage"]})", {"notes"}, {}, false},
        {"a value of the wrong type", R"({"sharedSources": ["mail"], "confirmBeforeSending": "yes"})", {"notes"}, {},
         false},
        {"a list holding a number", R"({"sharedSources": ["mail", 3]})", {"notes"}, {}, false},
        {"a null list", R"({"sharedSources": null})", {"notes"}, {}, false},
        {"an older flag of the wrong type", R"({"sharedSources": ["mail"], "shareNotes": 1})", {"notes"}, {}, false},
        {"not an object", R"(["mail"])", {"notes"}, {}, false},
        {"half a file", R"({"sharedSources": ["mail", "wh)", {"notes"}, {}, false},
        {"empty", "", {"notes"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "sharing.json";
        if (c.file) write(path, *c.file);
        const auto rules = SharingRules::load(path);
        EXPECT_EQ(rules.shared_sources, c.sources);
        EXPECT_EQ(rules.private_chats, c.private_chats);
        EXPECT_EQ(rules.confirm_before_sending, c.confirm);
        EXPECT_FALSE(rules.share_notes);
        EXPECT_FALSE(rules.share_whatsapp);
        // Loading never writes.
        if (c.file) {
            EXPECT_EQ(read(path), *c.file);
        } else {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

// A "sharing.json" that is no regular file within its bound is unreadable, found so at once: the
// default rules, and the file left as it is.
TEST(SharingRules, ARulesFileThatIsNoRegularFileWithinItsBoundGivesTheDefaults) {
    TempDir dir;
    const auto path = dir / "sharing.json";
    const std::string large = testing_support::padded(R"({"sharedSources": ["mail"], "confirmBeforeSending": true})",
                                                      profile::kMaxSettingsBytes + 1);
    for (const auto& c : testing_support::kOddCases) {
        SCOPED_TRACE(c.name);
        testing_support::make_odd(path, c.kind, large);
        const auto type = std::filesystem::symlink_status(path).type();
        std::optional<SharingRules> rules;
        EXPECT_TRUE(testing_support::returns_without_a_writer(path, [&] { rules = SharingRules::load(path); }))
            << "the reader waited on the FIFO";
        EXPECT_EQ(rules, SharingRules::defaults());
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);
    }
}

TEST(SharingRules, SavingWritesTheThreeKeysPrivatelyAndAtomically) {
    TempDir dir;
    const auto path = dir / "sharing.json";
    ASSERT_TRUE(SharingRules::defaults().save(path));
    EXPECT_EQ(read(path),
              "{\n"
              "  \"sharedSources\": [\n"
              "    \"notes\"\n"
              "  ],\n"
              "  \"privateChats\": [],\n"
              "  \"confirmBeforeSending\": false\n"
              "}");
    EXPECT_EQ(mode_of(path), 0600u);

    // An older file, migrated and saved, loses its older keys.
    write(path, R"({"shareNotes": false, "shareWhatsapp": true, "privateChats": ["whatsapp://chat/1"]})");
    ASSERT_TRUE(SharingRules::load(path).save(path));
    EXPECT_EQ(read(path),
              "{\n"
              "  \"sharedSources\": [\n"
              "    \"whatsapp\"\n"
              "  ],\n"
              "  \"privateChats\": [\n"
              "    \"whatsapp://chat/1\"\n"
              "  ],\n"
              "  \"confirmBeforeSending\": false\n"
              "}");

    // Round trip, and nothing left beside the file.
    SharingRules rules;
    rules.shared_sources = {"mail", "imessage"};
    rules.private_chats = {"imessage://chat/2", "mail://thread/\"quoted\""};
    rules.confirm_before_sending = true;
    ASSERT_TRUE(rules.save(path));
    EXPECT_EQ(SharingRules::load(path), rules);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"sharing.json"});
}

TEST(SharingRules, AFailedSaveKeepsTheOldRules) {
    TempDir dir;
    const auto path = dir / "sharing.json";
    SharingRules wide;
    wide.shared_sources = {"notes", "mail"};
    ASSERT_TRUE(wide.save(path));
    const std::string before = read(path);
    // A folder where the temporary file would go makes the write fail.
    std::filesystem::create_directory(dir / "sharing.tmp");
    std::filesystem::create_directory(dir / "sharing.tmp" / "keep");
    auto saved = SharingRules::defaults().save(path);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(error::Kind::Io)) << saved.error().display();
    EXPECT_EQ(read(path), before);
    // A folder that does not exist.
    EXPECT_TRUE(SharingRules::defaults().save(dir / "missing" / "sharing.json").error().is(error::Kind::Io));
}

TEST(SharingRules, Allows) {
    SharingRules rules;
    rules.shared_sources = {"notes", "whatsapp"};
    rules.private_chats = {"whatsapp://chat/12"};
    struct Case {
        const char* source;
        const char* path;
        bool want;
    };
    const Case cases[] = {
        {"whatsapp", "whatsapp://chat/12/3", false},
        {"whatsapp", "whatsapp://chat/123/4", true},
        {"whatsapp", "whatsapp://chat/12", true},
        {"whatsapp", "whatsapp://chat/1/3", true},
        {"WhatsApp", "whatsapp://chat/1/3", false},
        {"notes", "/Users/me/notes/a.md", true},
        {"mail", "mail://thread/1/1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.path);
        EXPECT_EQ(rules.allows_path(c.source, c.path), c.want);
        EXPECT_EQ(rules.allows(hit(c.source, c.path)), c.want);
    }
    SharingRules none;
    none.shared_sources.clear();
    EXPECT_FALSE(none.allows_path("notes", "/a.md"));
    none.private_chats = {"x"};
    EXPECT_FALSE(none.allows_path("notes", "/a.md"));
    EXPECT_TRUE(SharingRules::defaults().allows(hit("notes", "/a.md")));
}

TEST(SharingRules, TheInterfaceForm) {
    EXPECT_EQ(SharingRules::defaults().to_json().dump(),
              R"({"sharedSources":["notes"],"privateChats":[],"confirmBeforeSending":false})");
    auto partial = SharingRules::from_json(nlohmann::json::parse(R"({"privateChats": ["a"], "shareNotes": false})"));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->shared_sources, Sources{"notes"});  // kept as given: not applied
    EXPECT_EQ(partial->private_chats, Sources{"a"});
    EXPECT_EQ(partial->share_notes, std::optional<bool>(false));
    auto slashed = SharingRules::from_json(nlohmann::json::parse(R"({"sharedSources": ["whatsapp"], "privateChats": ["whatsapp/secret/"]})"));
    ASSERT_TRUE(slashed);
    EXPECT_EQ(slashed->private_chats, Sources{"whatsapp/secret"});
    EXPECT_FALSE(slashed->allows_path("whatsapp", "whatsapp/secret/w1"));
    EXPECT_TRUE(slashed->allows_path("whatsapp", "whatsapp/ana/w1"));
    EXPECT_FALSE(SharingRules::from_json(nlohmann::json::parse(R"({"confirmBeforeSending": "yes"})")));
    EXPECT_FALSE(SharingRules::from_json(nlohmann::json::parse("[]")));
}

// ---------------------------------------------------------------------------------------------
// Sharing log

SharedEntry entry(std::int64_t at, std::string question, std::optional<std::string> conversation = std::nullopt) {
    SharedEntry e;
    e.at = at;
    e.to = "Claude";
    e.question = std::move(question);
    e.passages = {{"notes", "Plans", "The trip is in May."}};
    e.conversation = std::move(conversation);
    return e;
}

TEST(SharedEntry, MakeStampsTrimsAndCopiesThePassages) {
    clocks::FakeClock clock(1'765'000'000'999);
    clocks::ScopedOverride use(clock);
    const auto e = SharedEntry::make("GPT", "\u3000 when is the trip?\n ",
                                     {hit("notes", "/a.md", "Plans", "The trip is in May."),
                                      hit("whatsapp", "whatsapp://chat/1/2", "Chat", "see you")});
    EXPECT_EQ(e.at, 1'765'000'000);
    EXPECT_EQ(e.to, "GPT");
    EXPECT_EQ(e.question, "when is the trip?");
    EXPECT_EQ(e.passages, (std::vector<privacy::SharedPassage>{{"notes", "Plans", "The trip is in May."},
                                                                {"whatsapp", "Chat", "see you"}}));
    EXPECT_FALSE(e.conversation);
    EXPECT_EQ(e.in_conversation("c-1").conversation, std::optional<std::string>("c-1"));
    EXPECT_FALSE(e.in_conversation("").conversation);
    EXPECT_FALSE(e.in_conversation("c-1").in_conversation(std::nullopt).conversation);
}

TEST(SharingLog, AppendingWritesOnePrivateLinePerEntry) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    ASSERT_TRUE(privacy::append_log(log, entry(100, "q \"one\"", "conv-1")));
    EXPECT_EQ(read(log),
              R"({"at":100,"to":"Claude","question":"q \"one\"","passages":[{"source":"notes","heading":"Plans","text":"The trip is in May."}],"conversation":"conv-1"})"
              "\n");
    EXPECT_EQ(mode_of(log), 0600u);

    // An older log with a wider mode is narrowed; an entry without a conversation has no key.
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    ASSERT_TRUE(privacy::append_log(log, entry(101, "two").in_conversation("")));
    EXPECT_EQ(mode_of(log), 0600u);
    const auto text = read(log);
    const auto second = text.substr(text.find('\n') + 1);
    EXPECT_EQ(second,
              R"({"at":101,"to":"Claude","question":"two","passages":[{"source":"notes","heading":"Plans","text":"The trip is in May."}]})"
              "\n");

    // Invalid UTF-8 in a passage cannot break the line.
    auto bad = entry(102, "three");
    bad.passages[0].text = "caf\xe9";
    ASSERT_TRUE(privacy::append_log(log, bad));
    const auto back = privacy::read_log(log, 10);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].passages[0].text, "caf\xef\xbf\xbd");

    EXPECT_TRUE(privacy::append_log(dir / "missing" / "log.jsonl", entry(1, "x")).error().is(error::Kind::Io));
}

TEST(SharingLog, AppendingNeverWritesThroughALinkOrIntoAnotherUsersFile) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    const auto elsewhere = dir / "elsewhere.txt";
    write(elsewhere, "someone else's file\n");
    ::chmod(elsewhere.c_str(), 0644);

    // A link planted at the log's path: the passages must not reach its target.
    std::filesystem::create_symlink(elsewhere, log);
    EXPECT_TRUE(privacy::append_log(log, entry(1, "secret question")).error().is(error::Kind::Io));
    EXPECT_EQ(read(elsewhere), "someone else's file\n");
    EXPECT_EQ(mode_of(elsewhere), 0644u);
    std::filesystem::remove(log);

    // Something that is not a file: the append fails at once instead of waiting on a reader.
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    EXPECT_TRUE(privacy::append_log(log, entry(2, "secret question")).error().is(error::Kind::Io));
    std::filesystem::remove(log);

    // A log owned by another user (only root can make one) is left alone.
    if (::geteuid() == 0) {
        write(log, "");
        ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(privacy::append_log(log, entry(3, "secret question")).error().is(error::Kind::Io));
        EXPECT_EQ(read(log), "");
    }
}

TEST(SharingLog, ALogWhoseModeCannotBeNarrowedIsAFailedWrite) {
    // The kernel's own per-process files refuse every mode change, yet take writes: the nearest
    // real file to a log on a file system that cannot keep it private.
    const std::filesystem::path path = "/proc/self/comm";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) GTEST_SKIP() << "no " << path;
    const std::string before = read(path);
    EXPECT_TRUE(privacy::append_log(path, entry(1, "q")).error().is(error::Kind::Io));
    EXPECT_EQ(read(path), before);
}

TEST(SharingLog, AnEntryCutByAKillIsDroppedAtTheNextAppend) {
    // What a process killed part-way through a large append leaves behind: the start of a line,
    // here ending inside a two-byte character, which would hide the whole log.
    struct Case {
        const char* name;
        bool earlier_entries;
        std::string tail;
        std::vector<std::string> questions;  // newest first, after the next append
    };
    const Case cases[] = {
        {"cut inside a character", true, std::string(R"({"at":6,"to":"x","question":"caf)") + "\xC3",
         {"q7", "q2", "q1"}},
        {"cut after a whole value", true, R"({"at":6,"to":"x","question":"q6"})", {"q7", "q2", "q1"}},
        {"only a cut line", false, R"({"at":6,"to")", {"q7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto log = dir / "shared-log.jsonl";
        if (c.earlier_entries) {
            for (int i = 1; i <= 2; ++i) ASSERT_TRUE(privacy::append_log(log, entry(i, "q" + std::to_string(i))));
        }
        {
            std::ofstream out(log, std::ios::app | std::ios::binary);
            out << c.tail;
        }
        ASSERT_TRUE(privacy::append_log(log, entry(7, "q7")));
        std::ifstream in(log, std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(text.find(c.tail), std::string::npos) << "the cut line is still there";
        std::vector<std::string> questions;
        for (const auto& e : privacy::read_log(log, 100)) questions.push_back(e.question);
        EXPECT_EQ(questions, c.questions);
    }
}

TEST(SharingLog, ReadingGoesNewestFirstAndSkipsWhatIsNotAnEntry) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(privacy::append_log(log, entry(i, "q" + std::to_string(i))));
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << "\n"                                                       // blank
            << R"({"at":9,"to":"x","question":"no passages"})" << "\n"    // missing passages
            << R"({"at":9,"at":9,"to":"x","question":"q","passages":[]})" << "\n"  // a key twice
            << R"({"at":1.5,"to":"x","question":"q","passages":[]})" << "\n"        // not an integer
            << R"({"at":9,"to":"x","question":"q","passages":[{"source":"s","heading":"h"}]})" << "\n";
    }
    ASSERT_TRUE(privacy::append_log(log, entry(4, "q4", "c")));
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        // CRLF and null conversation and extra keys are read; a cut-off last line is not.
        out << R"({"at":5,"to":"x","question":"q5","passages":[],"conversation":null,"more":1})" << "\r\n"
            << R"({"at":6,"to":"x","question":"q6","passa)";
    }
    const auto two = privacy::read_log(log, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].question, "q5");
    EXPECT_FALSE(two[0].conversation);
    EXPECT_EQ(two[1], entry(4, "q4", "c"));

    std::vector<std::string> questions;
    for (const auto& e : privacy::read_log(log, 100)) questions.push_back(e.question);
    EXPECT_EQ(questions, (std::vector<std::string>{"q5", "q4", "q3", "q2", "q1"}));
    EXPECT_TRUE(privacy::read_log(log, 0).empty());
    EXPECT_TRUE(privacy::read_log(dir / "missing.jsonl", 10).empty());

    // Invalid UTF-8 anywhere hides the whole log.
    {
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << "\n\xff\n";
    }
    EXPECT_TRUE(privacy::read_log(log, 10).empty());
}

TEST(SharingLog, ForgettingAConversationRewritesOnlyWhenSomethingGoes) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    const std::string a = R"({"at":1,"to":"x","question":"a","passages":[],"conversation":"keep"})";
    const std::string b = R"({"at":2,"to":"x","question":"b","passages":[],"conversation":"gone"})";
    const std::string c = R"({"at":3,"to":"x","question":"c","passages":[]})";
    const std::string d = R"({"at":4,"to":"x","question":"d","passages":[],"conversation":"Gone"})";
    const std::string original = a + "\r\n" + b + "\n" + "not json\r\n" + "\n" + c + "\n" + b + "\n" + d;
    write(log, original);
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);

    auto none = privacy::forget_conversation(log, "nobody");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(read(log), original);  // untouched, carriage returns and all
    EXPECT_EQ(mode_of(log), 0644u);

    // A stale temporary file that links elsewhere is replaced, not written through.
    write(dir / "elsewhere", "untouched");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "shared-log.jsonl.tmp");

    auto two = privacy::forget_conversation(log, "gone");
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, 2u);
    EXPECT_EQ(read(log), a + "\n" + "not json\n" + "\n" + c + "\n" + d + "\n");
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "shared-log.jsonl.tmp")));
    EXPECT_EQ(read(dir / "elsewhere"), "untouched");

    auto missing = privacy::forget_conversation(dir / "missing.jsonl", "gone");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, 0u);

    // A log that cannot be read (here a folder) is an input/output failure.
    std::filesystem::create_directory(dir / "folder.jsonl");
    auto unreadable = privacy::forget_conversation(dir / "folder.jsonl", "gone");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is(error::Kind::Io));
}

// A log that is no regular file shows nothing and is not rewritten, found so at once; what holds
// its name stays as it is.
TEST(SharingLog, ALogThatIsNoRegularFileShowsNothingAndStaysAsItIs) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    for (const auto& c : testing_support::kOddCases) {
        if (c.kind == testing_support::Odd::TooLarge) continue;  // a regular file: see below
        SCOPED_TRACE(c.name);
        testing_support::make_odd(log, c.kind);
        const auto type = std::filesystem::symlink_status(log).type();
        std::vector<SharedEntry> shown;
        std::optional<Result<std::size_t>> forgotten;
        EXPECT_TRUE(testing_support::returns_without_a_writer(log, [&] {
            shown = privacy::read_log(log, 10);
            forgotten.emplace(privacy::forget_conversation(log, "gone"));
        })) << "the reader waited on the FIFO";
        EXPECT_TRUE(shown.empty());
        ASSERT_TRUE(forgotten.has_value());
        ASSERT_FALSE(*forgotten);
        EXPECT_TRUE(forgotten->error().is(error::Kind::Io));
        EXPECT_EQ(std::filesystem::symlink_status(log).type(), type);
    }
}

// A log grown past what is read at once: its newest entries still show, and forgetting, which
// would have to hold it whole, refuses it and leaves every byte of it in place.
TEST(SharingLog, ALogPastItsReadBoundShowsItsNewestEntriesAndIsNotRewritten) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    std::string newest;
    for (int i = 2; i <= 3; ++i) newest += jsonutil::dump(entry(i, "q" + std::to_string(i), "gone").to_json()) + "\n";
    {
        // The oldest entry, then a hole of zero bytes (no disk taken) up to the bound, then the newest.
        std::ofstream out(log, std::ios::binary);
        out << jsonutil::dump(entry(1, "q1", "gone").to_json()) << "\n";
        out.seekp(static_cast<std::streamoff>(privacy::kMaxLogReadBytes));
        out << "\n" << newest;
    }
    const auto size = std::filesystem::file_size(log);
    ASSERT_GT(size, privacy::kMaxLogReadBytes);

    EXPECT_EQ(privacy::read_log(log, 2), (std::vector<SharedEntry>{entry(3, "q3", "gone"), entry(2, "q2", "gone")}));

    auto forgotten = privacy::forget_conversation(log, "gone");
    ASSERT_FALSE(forgotten);
    ASSERT_NE(forgotten.error().io(), nullptr) << forgotten.error().debug();
    EXPECT_EQ(forgotten.error().io()->code.value(), EFBIG);
    EXPECT_EQ(std::filesystem::file_size(log), size);
    auto end = profile::read_regular_tail(log, newest.size());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->bytes, newest);
    EXPECT_FALSE(std::filesystem::exists(dir / "shared-log.jsonl.tmp"));
}

TEST(SharingLog, ALineCutBeforeItsEndHidesNoWholeEntry) {
    // What a kill part-way through an append leaves until the next append drops it.
    const std::string cut_in_character = std::string(R"({"at":9,"to":"x","question":"caf)") + "\xC3";
    const std::string cut_in_value = R"({"at":9,"to":"x","question":"q9","passa)";
    for (const std::string& tail : {cut_in_character, cut_in_value}) {
        SCOPED_TRACE(tail);
        TempDir dir;
        const auto log = dir / "shared-log.jsonl";
        ASSERT_TRUE(privacy::append_log(log, entry(1, "q1", "keep")));
        ASSERT_TRUE(privacy::append_log(log, entry(2, "q2", "gone")));
        {
            std::ofstream out(log, std::ios::app | std::ios::binary);
            out << tail;
        }
        std::vector<std::string> questions;
        for (const auto& e : privacy::read_log(log, 100)) questions.push_back(e.question);
        EXPECT_EQ(questions, (std::vector<std::string>{"q2", "q1"}));

        auto forgotten = privacy::forget_conversation(log, "gone");
        ASSERT_TRUE(forgotten) << forgotten.error().display();
        EXPECT_EQ(*forgotten, 1u);
        // The cut line goes with the rewrite rather than becoming a whole line that stays.
        const std::string text = read(log);
        EXPECT_EQ(text.find(tail), std::string::npos);
        ASSERT_EQ(privacy::read_log(log, 100).size(), 1u);
        EXPECT_EQ(privacy::read_log(log, 100)[0], entry(1, "q1", "keep"));
    }
}

TEST(SharingLog, ClearingDeletesTheLog) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    ASSERT_TRUE(privacy::append_log(log, entry(1, "q")));
    ASSERT_TRUE(privacy::clear_log(log));
    EXPECT_FALSE(std::filesystem::exists(log));
    EXPECT_TRUE(privacy::clear_log(log));  // already gone
    EXPECT_TRUE(privacy::read_log(log, 10).empty());
    ASSERT_TRUE(privacy::append_log(log, entry(2, "again")));
    EXPECT_EQ(privacy::read_log(log, 10).size(), 1u);
    EXPECT_EQ(mode_of(log), 0600u);

    std::filesystem::create_directories(dir / "busy" / "inside");
    EXPECT_TRUE(privacy::clear_log(dir / "busy").error().is(error::Kind::Io));
}

// Writers on several threads while conversations are forgotten: no line is mixed or lost.
TEST(SharingLog, ConcurrentWritersLoseNothing) {
    TempDir dir;
    const auto log = dir / "shared-log.jsonl";
    constexpr int kThreads = 6;
    constexpr int kEach = 60;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto e = entry(t * 1000 + i, std::string(200 + i, 'x'), i % 2 == 0 ? "keep" : "drop");
                ASSERT_TRUE(privacy::append_log(log, e));
            }
        });
    }
    std::size_t forgotten = 0;
    std::thread forgetter([&] {
        for (int i = 0; i < 40; ++i) {
            auto n = privacy::forget_conversation(log, "drop");
            ASSERT_TRUE(n) << n.error().display();
            forgotten += *n;
        }
    });
    for (auto& w : writers) w.join();
    forgetter.join();
    auto n = privacy::forget_conversation(log, "drop");
    ASSERT_TRUE(n);
    forgotten += *n;

    const auto entries = privacy::read_log(log, 100000);
    EXPECT_EQ(entries.size(), std::size_t(kThreads * kEach / 2));
    EXPECT_EQ(forgotten, std::size_t(kThreads * kEach / 2));
    std::size_t lines = 0;
    for (char ch : read(log)) lines += ch == '\n';
    EXPECT_EQ(lines, entries.size());  // every line whole
    for (const auto& e : entries) EXPECT_EQ(e.conversation, std::optional<std::string>("keep"));
}

}  // namespace
