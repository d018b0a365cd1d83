// The indexer's batch rules on virtual time (collecting), the merge into notes work, and the
// walk and path filters.
#include <stdlib.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "clocks.hpp"
#include "db/store_fixture.hpp"
#include "indexer.hpp"
#include "indexer/internal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using indexer::Job;
using indexer::JobQueue;
using indexer::detail::Debounce;

// Spins with yield until the predicate holds, with no timeout, so a state that is never reached
// hangs the test instead of failing it.
template <class Pred>
void wait_until(Pred pred) {
    while (!pred()) std::this_thread::yield();
}

// Builds a FilesChanged job holding a single path, the usual first job that starts a debounced
// batch.
Job files(const char* p) { return Job::FilesChanged{{p}}; }

// Runs `collect_batch` on its own thread over virtual time.
class Collector {
public:
    // The first job is held in a shared_ptr that the mutable lambda captures and moves out of into
    // collect_batch. The debounce used here gives 1.5 s of quiet after the newest job and a 10 s
    // cap from the first job.
    Collector(JobQueue& queue, Job first)
        : thread_([this, &queue, first = std::make_shared<Job>(std::move(first))]() mutable {
              jobs_ = indexer::detail::collect_batch(queue, std::move(*first), Debounce{1500ms, 10'000ms, 1ms});
          }) {}
    // Blocks until collect_batch returns. The returned reference lives in this Collector, so it is
    // valid only while the Collector exists.
    std::vector<Job>& join() {
        thread_.join();
        return jobs_;
    }

private:
    // Declared before thread_, so the vector exists before the thread starts and can write its
    // result into it.
    std::vector<Job> jobs_;
    std::thread thread_;
};

class Batches : public ::testing::Test {
protected:
    // The collector has taken everything sent and sleeps again.
    void settle() {
        // An empty queue means every sent job has been taken. One sleeper means the collector is
        // blocked in a timed wait on the fake clock, so the next advance is measured against the
        // deadline it is actually waiting on.
        wait_until([&] { return queue.size() == 0 && clock.sleepers() == 1; });
    }
    clocks::FakeClock clock;
    // Installs the fake clock for the whole test; it is declared after clock and so is destroyed
    // before it.
    clocks::ScopedOverride use{clock};
    JobQueue queue;
};

// Jobs arrive at 0, 1, 2 … 9 s, each within 1.5 s of the one before, so the quiet rule never
// closes the batch. At 10 s the cap from the first job closes it with all 10 jobs.
TEST_F(Batches, FileEventsEverySecondCloseABatchTenSecondsAfterTheFirst) {
    Collector collector(queue, files("/n/0.md"));
    for (int i = 1; i < 10; ++i) {
        settle();
        clock.advance(1s);
        ASSERT_TRUE(queue.send(files("/n/x.md")));
    }
    settle();
    clock.advance(1s);  // ten seconds after the first, though the last came a second ago
    EXPECT_EQ(collector.join().size(), 10u);
}

// The first job comes at 0 and the Rescan at 1000 ms, which moves the quiet deadline to 1000 +
// 1500 = 2500 ms. At 2499 ms the collector is still asleep, and at 2500 ms the batch closes with 2
// jobs.
TEST_F(Batches, QuietAfterTheNewestJobClosesTheBatch) {
    Collector collector(queue, files("/n/0.md"));
    settle();
    clock.advance(1000ms);
    ASSERT_TRUE(queue.send(Job::Rescan{}));  // joins, and the wait starts again
    settle();
    clock.advance(1499ms);
    settle();  // still waiting: 1.5 s count from the newest job
    clock.advance(1ms);
    EXPECT_EQ(collector.join().size(), 2u);
}

// Each of these kinds closes the batch as soon as it arrives, with no clock advance. The check
// compares only the variant alternative of the second job, via kind.index(), against a freshly
// made job.
TEST_F(Batches, JobsSomeoneWaitsForEndTheWaitAtOnce) {
    struct Case {
        const char* name;
        std::function<Job()> make;
    };
    const Case cases[] = {
        {"reindex", [] { return Job(Job::Reindex{}); }},
        {"new notes folder", [] { return Job(Job::SetNotesDir{"/elsewhere"}); }},
        {"barrier", [] { return Job(Job::Barrier{}); }},
        {"source switched", [] { return Job(Job::SetSourceEnabled{"imessage", true}); }},
    };
    // A fresh Collector per case reuses the fixture's queue and clock; the previous case's thread
    // has already been joined.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector(queue, files("/n/0.md"));
        settle();
        ASSERT_TRUE(queue.send(c.make()));
        auto& jobs = collector.join();  // no time passes
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_EQ(jobs[1].kind.index(), c.make().kind.index());
    }
}

// SourceChanged as a first job starts the same 1.5 s wait as a file event. The SourceChanged and
// SourceDue sent at 1 s both join without ending the wait, and 1.5 s later the batch closes with 3
// jobs.
TEST_F(Batches, SourceChangesAreDebouncedLikeFileEvents) {
    Collector collector(queue, Job::SourceChanged{"imessage"});
    settle();
    clock.advance(1000ms);
    ASSERT_TRUE(queue.send(Job::SourceChanged{"mail"}));
    ASSERT_TRUE(queue.send(Job::SourceDue{"imessage"}));
    settle();
    clock.advance(1500ms);
    EXPECT_EQ(collector.join().size(), 3u);
}

// A Reindex first job drains what is already queued and returns on this thread without sleeping,
// which is why no sleeper is ever registered.
TEST_F(Batches, OtherFirstJobsTakeWhatIsQueuedWithoutWaiting) {
    ASSERT_TRUE(queue.send(files("/n/a.md")));
    ASSERT_TRUE(queue.send(Job::Rescan{}));
    auto jobs = indexer::detail::collect_batch(queue, Job::Reindex{}, Debounce{});
    EXPECT_EQ(jobs.size(), 3u);
    EXPECT_EQ(clock.sleepers(), 0);
}

// Closing the queue wakes the sleeping collector, and it returns only the first job without any
// clock advance.
TEST_F(Batches, ClosingTheQueueEndsTheWait) {
    Collector collector(queue, files("/n/0.md"));
    settle();
    queue.close();
    EXPECT_EQ(collector.join().size(), 1u);
}

// NotesWork is compared as a four-member aggregate. In these cases, a reindex sets the first
// member and the last notes folder fills the second. A rescan, or a reindex without a folder, sets
// the third. Only plain file changes set the fourth. Any folder change clears the third and
// fourth.
TEST(Merge, NotesWorkFollowsPrecedence) {
    using indexer::detail::NotesWork;
    struct Case {
        const char* name;
        std::function<std::vector<Job>()> jobs;
        NotesWork want;
    };
    const Case cases[] = {
        {"no jobs", [] { return std::vector<Job>{}; }, {}},
        {"paths only",
         [] {
             std::vector<Job> j;
             j.push_back(files("/n/a.md"));
             j.push_back(files("/n/a.md"));
             return j;
         },
         {false, std::nullopt, false, true}},
        {"re-index wins over paths",
         [] {
             std::vector<Job> j;
             j.push_back(files("/n/a.md"));
             j.push_back(Job::Reindex{});
             return j;
         },
         {true, std::nullopt, true, false}},
        {"new folder with a rescan runs only the folder change",
         [] {
             std::vector<Job> j;
             j.push_back(Job::Rescan{});
             j.push_back(Job::SetNotesDir{"/a"});
             j.push_back(Job::SetNotesDir{"/b"});
             return j;
         },
         {false, fs::path("/b"), false, false}},
        {"re-index with a new folder",
         [] {
             std::vector<Job> j;
             j.push_back(Job::SetNotesDir{"/a"});
             j.push_back(Job::Reindex{});
             return j;
         },
         {true, fs::path("/a"), false, false}},
        {"rescan",
         [] {
             std::vector<Job> j;
             j.push_back(files("/n/a.md"));
             j.push_back(Job::Rescan{});
             return j;
         },
         {false, std::nullopt, true, false}},
        {"barrier alone", [] {
             std::vector<Job> j;
             j.push_back(Job::Barrier{});
             return j;
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto batch = indexer::detail::merge(c.jobs());
        EXPECT_EQ(indexer::detail::notes_work(batch), c.want);
    }
    // Paths merge into a set, so the repeated /n/a.md collapses and the order becomes sorted.
    // Barriers are kept one per job and are not deduplicated.
    auto dup = indexer::detail::merge([] {
        std::vector<Job> j;
        j.push_back(Job::FilesChanged{{"/n/b.md", "/n/a.md"}});
        j.push_back(Job::FilesChanged{{"/n/a.md"}});
        j.push_back(Job::Barrier{});
        j.push_back(Job::Barrier{});
        return j;
    }());
    EXPECT_EQ(dup.paths, (std::set<fs::path>{"/n/a.md", "/n/b.md"}));
    EXPECT_EQ(dup.barriers.size(), 2u);
}

// Every SetSourceEnabled is kept in arrival order, contradictory ones included. Changed and due
// sources are sets, so the second mail entry collapses. None of these jobs produces any notes
// work.
TEST(Merge, SourceJobs) {
    std::vector<Job> jobs;
    jobs.push_back(Job::SetSourceEnabled{"imessage", true});
    jobs.push_back(Job::SourceChanged{"mail"});
    jobs.push_back(Job::SourceChanged{"mail"});
    jobs.push_back(Job::SourceDue{"calendar"});
    jobs.push_back(Job::SetSourceEnabled{"imessage", false});
    const auto batch = indexer::detail::merge(std::move(jobs));
    EXPECT_EQ(batch.wishes, (std::vector<std::pair<std::string, bool>>{{"imessage", true}, {"imessage", false}}));
    EXPECT_EQ(batch.changed, (std::set<std::string>{"mail"}));
    EXPECT_EQ(batch.due, (std::set<std::string>{"calendar"}));
    EXPECT_EQ(indexer::detail::notes_work(batch), indexer::detail::NotesWork{});
}

// Only the whole text as a decimal int64 parses. Empty text, words, trailing or leading
// characters, and one past INT64_MAX all give 0, while a leading minus sign is accepted.
TEST(Merge, StoredCursors) {
    struct Case {
        const char* text;
        std::int64_t value;
    };
    const Case cases[] = {
        {"42", 42},     {"0", 0},    {"", 0},  {"twelve", 0}, {"12abc", 0},
        {" 12", 0},     {"-7", -7},  {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(indexer::detail::parse_cursor(c.text), c.value);
    }
}

// Paths are judged against the root by component, so /nn is outside /n despite the shared prefix.
// The final check shows that dots in the root's own components do not count, only those below it.
TEST(Paths, IsHidden) {
    struct Case {
        const char* name;
        const char* path;
        bool hidden;
    };
    const Case cases[] = {
        {"plain file", "/n/a.md", false},
        {"nested", "/n/x/y/a.md", false},
        {"the folder itself", "/n", false},
        {"dot file", "/n/.a.md", true},
        {"under a dot folder", "/n/.git/a.md", true},
        {"outside", "/m/a.md", true},
        {"sibling with a common prefix", "/nn/a.md", true},
        {"climbing out", "/n/../etc/a.md", true},
        {"node_modules is not hidden", "/n/node_modules/a.md", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indexer::is_hidden(c.path, "/n"), c.hidden);
    }
    EXPECT_FALSE(indexer::is_hidden("/home/u/.notes/a.md", "/home/u/.notes"));
}

// The walk returns .md, .txt, .docx and .PDF files, with the extension matched regardless of case.
// It skips dot entries, node_modules at any depth, file and folder symlinks, images and
// extensionless files. The result is sorted because walk order is not fixed.
TEST(Paths, WalkSkipsHiddenNodeModulesLinksAndUnknownKinds) {
    store_test::TempDir dir;
    const fs::path root = dir / ".root";  // a dotted root is still entered
    for (const char* sub : {"a/b", ".git", "node_modules", "a/node_modules", "a/.hidden"}) fs::create_directories(root / sub);
    for (const char* f : {"top.md", "a/one.txt", "a/b/two.PDF", "a/b/three.docx", ".dot.md", ".git/x.md",
                          "node_modules/y.md", "a/node_modules/z.md", "a/.hidden/w.md", "a/image.png", "noext"}) {
        std::ofstream(root / f) << "x";
    }
    fs::create_symlink(root / "top.md", root / "link.md");
    fs::create_directory_symlink(root / "a", root / "linked-folder");
    auto found = indexer::walk_markdown(root);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<fs::path>{root / "a/b/three.docx", root / "a/b/two.PDF", root / "a/one.txt",
                                            root / "top.md"}));
    // A missing root yields an empty list rather than an error.
    EXPECT_TRUE(indexer::walk_markdown(dir / "missing").empty());
}

// Each input is prefixed with the search_document tag, and the heading and body are joined by a
// blank line. An empty pair still produces the tag and the separator.
TEST(Paths, EmbedInputs) {
    EXPECT_EQ(indexer::embed_inputs({{"T > S", "body"}, {"", ""}}),
              (std::vector<std::string>{"search_document: T > S\n\nbody", "search_document: \n\n"}));
}

// The expected key order is not alphabetical, so the object to_json builds must keep insertion
// order.
TEST(StatusJson, KeysInOrder) {
    indexer::IndexStatus s;
    s.notes_dir = "/n";
    s.state = indexer::IndexState::Indexing;
    s.sources.push_back({"whatsapp", "WhatsApp", true, 3, std::nullopt, "bad"});
    const auto j = indexer::to_json(s);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"notesDir", "state", "docs", "chunks", "sources", "whatsappEnabled",
                                              "whatsappChunks", "whatsappLastSync", "progressDone", "progressTotal",
                                              "currentFile", "lastError", "notesDirError", "embeddingOffline",
                                              "failedFiles"}));
    EXPECT_EQ(j["state"], "indexing");
    // Each source serialises its fields in construction order, and an empty lastSync becomes null.
    EXPECT_EQ(j["sources"][0].dump(),
              R"({"id":"whatsapp","name":"WhatsApp","enabled":true,"chunks":3,"lastSync":null,"error":"bad"})");
    // In a default status, empty optionals serialise as null, lists as [], counts as 0 and the
    // state as idle.
    EXPECT_EQ(indexer::to_json(indexer::IndexStatus{}).dump(),
              R"({"notesDir":null,"state":"idle","docs":0,"chunks":0,"sources":[],"whatsappEnabled":false,)"
              R"("whatsappChunks":0,"whatsappLastSync":null,"progressDone":0,"progressTotal":0,"currentFile":null,)"
              R"("lastError":null,"notesDirError":null,"embeddingOffline":false,"failedFiles":[]})");
}

}  // namespace
