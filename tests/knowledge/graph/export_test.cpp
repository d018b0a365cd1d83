// The labelled promise export over a real store: its lines, its skips and its private file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "graph/export.hpp"
#include "graph/graph_fixture.hpp"
#include "support/tz.hpp"

namespace {

using graph_test::RawDb;

// Runs graph::export_labels over a real store and checks the JSON lines file it writes: one case
// per window holding done or dismissed promises, sorted by path, with done promises as expected
// match words and dismissed ones as reject texts. The Export fixture writes four documents at one
// local time in Asia/Karachi, the zone each case's date is taken in; tests then add facts and call
// run. read and mode_of inspect the output file. Further tests cover graph::match_word, the 0600
// mode kept across reruns, a symbolic link at the output path, and failures that leave no file
// behind.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat reports the path itself, so a symbolic link left at the output is not mistaken for its
// target; the mask keeps only the permission bits.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class Export : public graph_test::Store {
protected:
    void SetUp() override {
        Store::SetUp();
        // Each case is dated by this local time: the ana and mail cases carry the local day, and
        // the family window, a day later, the next one.
        const auto t = testing_support::local(2026, 11, 10, 2, 0);  // still 9 November in UTC
        doc("whatsapp/ana/w1", "whatsapp", "WhatsApp chat with Ana Ruiz \u00b7 2026-11-09", t,
            "[23:30] Ana Ruiz: contract?\n[23:31] Me: Will send you the contract by Friday \u2014 promise");
        doc("whatsapp/fam/w1", "whatsapp", "WhatsApp group with Family \u00b7 2026-11-10", t + 86'400, "[10:00] Bo: cake");
        doc("whatsapp/ana/w2", "whatsapp", "WhatsApp chat with Ana Ruiz \u00b7 2026-11-10", t + 86'400, "[10:00] Me: ok");
        doc("mail/x/m1", "mail", "Email with X", t, "From: X");
        // rebuild runs once, after all four documents exist.
        rebuild();
    }
    // Returns the number of cases written.
    Result<std::size_t> run() { return graph::export_labels(*conn, out); }

    // Constructed before SetUp runs, so local() already uses this zone.
    testing_support::ScopedTz tz{"Asia/Karachi"};
    std::filesystem::path out = dir / "eval-labels.jsonl";
};

TEST_F(Export, NoJudgedPromiseWritesOneLineFeed) {
    fact({.path = "whatsapp/ana/w1", .text = "open one"});
    auto n = run();
    ASSERT_TRUE(n) << n.error().display();
    // An open promise is not a judgement, so no case is written.
    EXPECT_EQ(*n, 0u);
    // Even with no case the file is written, holding a single newline.
    EXPECT_EQ(read(out), "\n");
    EXPECT_EQ(mode_of(out), 0600u);
}

TEST_F(Export, WritesOneCasePerJudgedWindowInPathOrder) {
    fact({.path = "whatsapp/ana/w1", .direction = "me", .text = "Will send you the contract by Friday", .status = "done"});
    fact({.path = "whatsapp/ana/w1", .direction = "them", .text = "Pay the deposit \u00dcBERWEISUNG", .status = "done"});
    fact({.path = "whatsapp/ana/w1", .text = "promise to call", .status = "dismissed"});
    // Open promises enter neither list.
    fact({.path = "whatsapp/ana/w1", .text = "still open", .status = "open"});
    // Decisions never enter a case, whatever their status.
    fact({.path = "whatsapp/ana/w1", .kind = "decision", .direction = std::nullopt, .text = "a decision", .status = "done"});
    fact({.path = "whatsapp/fam/w1", .direction = std::nullopt, .text = "bring the cake", .status = "done"});
    fact({.path = "whatsapp/ana/w2", .text = "send it back", .status = "done"});  // no match word: no case
    // No document has this path, so its rejection yields no case.
    fact({.path = "whatsapp/gone/w1", .text = "deleted window", .status = "dismissed"});
    fact({.path = "mail/x/m1", .text = "reply", .status = "dismissed"});  // only a reject text

    auto n = run();
    ASSERT_TRUE(n) << n.error().display();
    // Three cases, mail, ana/w1 and fam/w1; ana/w2's only promise has no match word.
    EXPECT_EQ(*n, 3u);
    // Keys are sorted; ÜBERWEISUNG is lower-cased and, at 12 bytes, beats deposit's 7; a NULL
    // direction is written as an empty string and a group has a null person.
    EXPECT_EQ(read(out),
              R"({"date":"2026-11-10","excerpt":"From: X","exhaustive":false,"expect":[],"heading":"Email with X","id":"mail/x/m1","person":"X","reject":["reply"]})"
              "\n"
              R"({"date":"2026-11-10","excerpt":"[23:30] Ana Ruiz: contract?\n[23:31] Me: Will send you the contract by Friday )"
              "\u2014"
              R"( promise","exhaustive":false,"expect":[{"direction":"me","match":["contract"]},{"direction":"them","match":["überweisung"]}],)"
              R"("heading":"WhatsApp chat with Ana Ruiz · 2026-11-09","id":"whatsapp/ana/w1","person":"Ana Ruiz","reject":["promise to call"]})"
              "\n"
              R"({"date":"2026-11-11","excerpt":"[10:00] Bo: cake","exhaustive":false,"expect":[{"direction":"","match":["bring"]}],)"
              R"("heading":"WhatsApp group with Family · 2026-11-10","id":"whatsapp/fam/w1","person":null,"reject":[]})"
              "\n");
}

TEST(MatchWord, Cases) {
    // The longest qualifying word wins, measured in UTF-8 bytes and lower-cased; the send it back
    // line and the capitals line show that some words never qualify.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Will send you the contract by Friday", "contract"},
        {"send it back", std::nullopt},
        {"", std::nullopt},
        {"book hall, then cake", "cake"},  // equal lengths: the last wins
        {"Pay \u00c9LODIE", "\u00e9lodie"},
        {"caf\u00e9 or tea", "caf\u00e9"},  // 5 bytes
        {"abc ab\u00e9", "ab\u00e9"},       // 4 bytes beat 3
        {"Report_2026-Q4", "report"},
        {"THEY WILL SEND THAT ABOUT THIS", std::nullopt},
    };
    for (const auto& [text, word] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(graph::match_word(text), word);
    }
}

TEST_F(Export, FileStaysPrivateAndALinkIsReplacedNotFollowed) {
    fact({.path = "whatsapp/ana/w1", .text = "promise to call", .status = "dismissed"});
    ASSERT_TRUE(run());
    // The first run creates the file with mode 0600.
    EXPECT_EQ(mode_of(out), 0600u);
    const auto first = read(out);

    // A rerun over a file opened up to others.
    std::filesystem::permissions(out, std::filesystem::perms(0644));
    // The rerun restores 0600 and writes the same bytes.
    ASSERT_TRUE(run());
    EXPECT_EQ(mode_of(out), 0600u);
    EXPECT_EQ(read(out), first);

    // A symbolic link at the path: the link is replaced, its target untouched.
    const auto target = dir / "elsewhere.txt";
    { std::ofstream(target) << "keep me"; }
    std::filesystem::remove(out);
    std::filesystem::create_symlink(target, out);
    // The link is swapped for a regular file rather than written through.
    ASSERT_TRUE(run());
    EXPECT_FALSE(std::filesystem::is_symlink(out));
    EXPECT_EQ(mode_of(out), 0600u);
    EXPECT_EQ(read(out), first);
    EXPECT_EQ(read(target), "keep me");
}

TEST_F(Export, FailuresWriteNothing) {
    fact({.path = "whatsapp/ana/w1", .text = "promise to call", .status = "dismissed"});
    // Dropping a table the export reads makes it fail as a Db error before any file appears.
    RawDb(file()).exec("DROP TABLE person_conversations");
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db));
    EXPECT_FALSE(std::filesystem::exists(out));

    // A missing parent directory also fails.
    auto unwritable = graph::export_labels(*conn, dir / "no-such-folder" / "eval-labels.jsonl");
    ASSERT_FALSE(unwritable);
}

}  // namespace
