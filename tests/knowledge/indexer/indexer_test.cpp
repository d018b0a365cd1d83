// A real indexer thread over a temporary notes folder, with the fake embedding server on
// loopback and the built word-processor converter.
#include <stdlib.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <algorithm>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "db/store_fixture.hpp"
#include "fakes/fake_llama.hpp"
#include "indexer.hpp"
#include "llm.hpp"
#include "support/env.hpp"
#include "support/pdf.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::kHang;
using indexer::Job;

void write(const fs::path& file, const std::string& data) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << data;
}

void write_docx(const fs::path& file, const std::string& text) {
    static const std::string types = R"(<?xml version="1.0"?><Types/>)";
    const std::string doc =
        R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
        text + R"(</w:t></w:r></w:p></w:body></w:document>)";
    int code = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : {std::pair{"[Content_Types].xml", &types}, std::pair{"word/document.xml", &doc}}) {
        zip_source_t* src = zip_source_buffer(z, data->data(), data->size(), 0);
        ASSERT_GE(zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// One page holding one line of text.
std::string make_pdf(const std::string& line) { return testing_support::make_pdf({{line}}); }

class Indexer : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "home");
        home.set((dir / "home").c_str());
        fs::create_directories(dir / "notes");
        notes = fs::canonical(dir / "notes");
        llm = std::make_shared<llm::LlmClient>(fake.url(), fake.url());
        indexer::IndexerConfig config;
        config.textutil = fs::path(QUILLET_BINARY_DIR) / "textutil";
        config.pdf_reader = fs::path(QUILLET_BINARY_DIR) / "pdftext";
        config.debounce_quiet = 20ms;
        config.debounce_max = 200ms;
        config.queue_poll = 2ms;
        auto calls = status_calls;
        auto errors = seen_errors;
        auto spawned = indexer::spawn(
            dir / "store.db", llm,
            [calls, errors](const indexer::IndexStatus& st) {
                ++*calls;
                if (st.last_error) errors->add(*st.last_error);
            },
            std::move(config));
        ASSERT_TRUE(spawned) << spawned.error().display();
        handle.emplace(std::move(*spawned));
    }

    void TearDown() override {
        if (handle) {
            EXPECT_TRUE(handle->shutdown(kHang));
        }
    }

    // Sends `job`, then waits until the batch holding it has finished.
    void run(Job job) {
        ASSERT_TRUE(handle->send(std::move(job)));
        barrier();
    }
    void barrier() {
        std::promise<void> done;
        auto finished = done.get_future();
        ASSERT_TRUE(handle->send(Job::Barrier{std::move(done)}));
        finished.get();
    }

    std::vector<std::string> stored_paths() {
        store_test::RawDb raw(dir / "store.db");
        return raw.column("SELECT path FROM documents ORDER BY path");
    }
    std::size_t embeds() const { return fake.count("/v1/embeddings"); }

    store_test::TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    fs::path notes;
    fakes::FakeLlama fake;
    std::shared_ptr<llm::LlmClient> llm;
    std::shared_ptr<std::atomic<int>> status_calls = std::make_shared<std::atomic<int>>(0);
    // Every error a published status carried, in order. A job and the barrier sent after it may
    // run as two batches, and the second clears the error, so tests look here rather than at
    // the status after the barrier.
    struct SeenErrors {
        std::mutex mu;
        std::vector<std::string> all;
        void add(std::string e) {
            std::lock_guard lock(mu);
            all.push_back(std::move(e));
        }
        std::optional<std::string> last() {
            std::lock_guard lock(mu);
            if (all.empty()) return std::nullopt;
            return all.back();
        }
        bool contains(const std::string& e) {
            std::lock_guard lock(mu);
            return std::find(all.begin(), all.end(), e) != all.end();
        }
    };
    std::shared_ptr<SeenErrors> seen_errors = std::make_shared<SeenErrors>();
    std::optional<indexer::IndexerHandle> handle;
};

TEST_F(Indexer, IndexesTheFolderAndFollowsItsChanges) {
    write(notes / "a.md", "# Alpha\n\nThe alpha note.\n");
    write(notes / "sub/deeper/b.txt", "Beta text.");
    write_docx(notes / "c.docx", "Gamma from a word processor");
    write(notes / "d.rtf", R"({\rtf1\ansi Delta in rich text.\par})");
    write(notes / "e.pdf", make_pdf("Epsilon on paper."));
    write(notes / ".hidden.md", "hidden");
    write(notes / ".git/x.md", "hidden");
    write(notes / "node_modules/pkg/readme.md", "left out");
    write(notes / "broken.pdf", "this is not a PDF at all");
    {
        std::ofstream big(notes / "big.md", std::ios::binary);
        big.seekp(std::streamoff(83'886'081 - 1));
        big.put('x');
    }
    write(dir / "outside/secret.md", "a secret");
    fs::create_symlink(dir / "outside/secret.md", notes / "secret.md");
    fs::create_directory_symlink(dir / "outside", notes / "outside-link");
    fs::create_directory_symlink(notes, dir / "notes-link");

    run(Job::SetNotesDir{dir / "notes-link"});  // a root through a link is followed
    auto st = handle->status();
    const auto text = notes.string();
    EXPECT_EQ(st.notes_dir, text);
    EXPECT_EQ(st.state, indexer::IndexState::Idle);
    EXPECT_EQ(st.current_file, std::nullopt);
    EXPECT_EQ(st.docs, 5);
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{text + "/a.md", text + "/c.docx", text + "/d.rtf",
                                                        text + "/e.pdf", text + "/sub/deeper/b.txt"}));
    const auto error = seen_errors->last();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(" (and 1 more failures)"), std::string::npos) << *error;
    const bool big_first = error->rfind(text + "/big.md: file too large to index", 0) == 0;
    const bool pdf_first = error->rfind(text + "/broken.pdf: PDF: ", 0) == 0;
    EXPECT_TRUE(big_first || pdf_first) << *error;
    EXPECT_EQ(st.progress_total, 7u);
    EXPECT_EQ(st.progress_done, 7u);
    EXPECT_GT(*status_calls, 0);

    // Touched but unchanged: only the times move, nothing is embedded.
    const auto before = embeds();
    fs::last_write_time(notes / "a.md", fs::last_write_time(notes / "a.md") + 5s);
    run(Job::FilesChanged{{notes / "a.md"}});
    EXPECT_EQ(embeds(), before);
    EXPECT_EQ(handle->status().last_error, std::nullopt);  // a batch with notes work that succeeded
    {
        store_test::RawDb raw(dir / "store.db");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            fs::last_write_time(notes / "a.md").time_since_epoch() -
            (fs::file_time_type::clock::now().time_since_epoch() - std::chrono::system_clock::now().time_since_epoch()));
        EXPECT_NEAR(double(raw.integer("SELECT mtime FROM documents WHERE path = '" + text + "/a.md'")), double(ms.count()), 2.0);
    }

    // Changed text is embedded again; links, hidden files, unknown kinds and paths outside
    // the folder are not read.
    write(notes / "sub/deeper/b.txt", "Beta text, revised.");
    run(Job::FilesChanged{{notes / "sub/deeper/b.txt", notes / "secret.md", notes / "outside-link/secret.md",
                           notes / ".hidden.md", dir / "outside/secret.md", notes / "node_modules/pkg/readme.md"}});
    EXPECT_GT(embeds(), before);
    auto paths = stored_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), text + "/secret.md"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), text + "/outside-link/secret.md"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), text + "/.hidden.md"), 0);
    // A watcher event names a file under node_modules: it is indexed like any other path…
    EXPECT_EQ(std::count(paths.begin(), paths.end(), text + "/node_modules/pkg/readme.md"), 1);

    // …and the next full scan deletes it again; a deleted folder's documents go in one step.
    fs::remove_all(notes / "sub");
    run(Job::Rescan{});
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{text + "/a.md", text + "/c.docx", text + "/d.rtf",
                                                        text + "/e.pdf"}));
    write(notes / "sub/x.md", "x");
    run(Job::FilesChanged{{notes / "sub"}});
    EXPECT_EQ(stored_paths().size(), 5u);
    fs::remove_all(notes / "sub");
    run(Job::FilesChanged{{notes / "sub"}});
    EXPECT_EQ(stored_paths().size(), 4u);

    // A re-index reads everything again.
    const auto before_reindex = embeds();
    run(Job::Reindex{});
    EXPECT_EQ(handle->status().docs, 4);
    EXPECT_GT(embeds(), before_reindex);
    store_test::expect_intact(dir / "store.db");
}

TEST_F(Indexer, FolderFailuresBecomeLastErrorUntilTheNextBatch) {
    write(notes / "a.md", "# A\n\ntext");
    write(dir / "file.md", "not a folder");
    run(Job::SetNotesDir{notes});
    ASSERT_EQ(handle->status().docs, 1);

    struct Case {
        const char* name;
        fs::path folder;
        std::string error;
    };
    const Case cases[] = {
        {"missing", dir / "missing", "notes folder " + (dir / "missing").string() + ": No such file or directory"},
        {"a file", dir / "file.md", fs::canonical(dir / "file.md").string() + " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(Job::SetNotesDir{c.folder});
        const auto st = handle->status();
        EXPECT_TRUE(seen_errors->contains(c.error)) << c.error;
        EXPECT_EQ(st.notes_dir, notes.string());  // the previous folder stays, with its documents
        EXPECT_EQ(st.docs, 1);
        barrier();  // a batch without notes work clears it
        EXPECT_EQ(handle->status().last_error, std::nullopt);
    }

    // The old folder is still watched.
    write(notes / "new.md", "# New\n\nfresh");
    testing_support::eventually([&] {
        barrier();
        return handle->status().docs >= 2;
    });
    EXPECT_EQ(handle->status().docs, 2);
}

TEST_F(Indexer, FilesThatCannotBeReadStayListedUntilTheyAreRead) {
    write(notes / "a.md", "# A\n\ntext");
    write(notes / "broken.pdf", "this is not a PDF at all");
    write(notes / "sub/bad.pdf", "nor is this");
    run(Job::SetNotesDir{notes});
    const auto text = notes.string();
    auto st = handle->status();
    ASSERT_EQ(st.failed_files.size(), 2u);
    EXPECT_EQ(st.failed_files[0].path, text + "/broken.pdf");
    EXPECT_EQ(st.failed_files[1].path, text + "/sub/bad.pdf");
    // The sentence the indexer puts in its failure is the reason shown.
    ASSERT_TRUE(seen_errors->last());
    const std::string last = *seen_errors->last();
    bool named = false;
    for (const auto& f : st.failed_files) {
        EXPECT_EQ(f.reason.rfind("PDF: ", 0), 0u) << f.reason;
        named = named || last.rfind(f.path + ": " + f.reason + " (and 1 more failures)", 0) == 0;
    }
    EXPECT_TRUE(named) << last;
    const auto json = indexer::to_json(st);
    ASSERT_TRUE(json.contains("failedFiles"));
    EXPECT_EQ(json["failedFiles"][0]["path"], text + "/broken.pdf");
    EXPECT_EQ(json["failedFiles"][0]["reason"], st.failed_files[0].reason);

    // A batch without notes work clears lastError but not the list: the files are still unread.
    barrier();
    st = handle->status();
    EXPECT_EQ(st.last_error, std::nullopt);
    EXPECT_EQ(st.failed_files.size(), 2u);

    // A file that now reads leaves the list; so does a folder that is gone.
    write(notes / "broken.pdf", make_pdf("Readable at last."));
    run(Job::FilesChanged{{notes / "broken.pdf"}});
    st = handle->status();
    ASSERT_EQ(st.failed_files.size(), 1u);
    EXPECT_EQ(st.failed_files[0].path, text + "/sub/bad.pdf");
    fs::remove_all(notes / "sub");
    run(Job::FilesChanged{{notes / "sub"}});
    EXPECT_TRUE(handle->status().failed_files.empty());

    // A rescan forgets a failed file that was removed while nobody watched.
    write(notes / "gone.pdf", "broken");
    run(Job::FilesChanged{{notes / "gone.pdf"}});
    ASSERT_EQ(handle->status().failed_files.size(), 1u);
    fs::remove(notes / "gone.pdf");
    run(Job::Rescan{});
    EXPECT_TRUE(handle->status().failed_files.empty());

    // Another folder starts with a clean list.
    write(notes / "again.pdf", "broken");
    run(Job::FilesChanged{{notes / "again.pdf"}});
    ASSERT_EQ(handle->status().failed_files.size(), 1u);
    write(dir / "other/b.md", "# B\n\ntext");
    run(Job::SetNotesDir{dir / "other"});
    EXPECT_TRUE(handle->status().failed_files.empty());
}

// Names that differ only in bytes that are not UTF-8 keep a document each, under a key that shows
// those bytes and that no valid name has (not even one that spells the escape); valid names keep
// their own text as their key. Nothing unchanged is embedded again, and removing one file or a
// folder so named removes only what it held.
TEST_F(Indexer, NamesThatAreNotUtf8KeepTheirOwnDocuments) {
    write(notes / "a\xff.md", "# Zebras\n\nzebras");
    write(notes / "a\xfe.md", "# Giraffes\n\ngiraffes");
    write(notes / "a\\xFF.md", "# Literal\n\nits name spells the escape");
    write(notes / "a\xef\xbf\xbd.md", "# Replacement\n\nnamed with U+FFFD itself");
    write(notes / "caf\xc3\xa9 back\\slash.md", "# Coffee\n\ncoffee");
    write(notes / "d\xff/inside.md", "# Inside\n\nin a folder so named");
    run(Job::SetNotesDir{notes});
    const std::string n = notes.string();
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{
                                  n + "/./a\\xFE.md",
                                  n + "/./a\\xFF.md",
                                  n + "/./d\\xFF/inside.md",
                                  n + "/a\\xFF.md",
                                  n + "/a\uFFFD.md",
                                  n + "/caf\u00e9 back\\slash.md",
                              }));
    const auto content_of = [&](const std::string& path) {
        store_test::RawDb raw(dir / "store.db");
        return raw.text("SELECT c.content FROM chunks c JOIN documents d ON d.id = c.doc_id WHERE d.path = '" + path +
                        "'");
    };
    EXPECT_EQ(content_of(n + "/./a\\xFF.md"), std::optional<std::string>("# Zebras\n\nzebras"));
    EXPECT_EQ(content_of(n + "/./a\\xFE.md"), std::optional<std::string>("# Giraffes\n\ngiraffes"));
    EXPECT_EQ(content_of(n + "/a\\xFF.md"), std::optional<std::string>("# Literal\n\nits name spells the escape"));
    EXPECT_NO_THROW((void)indexer::to_json(handle->status()).dump());

    const auto before = embeds();
    run(Job::Rescan{});
    run(Job::FilesChanged{{notes / "a\xff.md", notes / "a\xfe.md"}});
    EXPECT_EQ(embeds(), before);

    fs::remove(notes / "a\xff.md");
    run(Job::FilesChanged{{notes / "a\xff.md"}});
    fs::remove_all(notes / "d\xff");
    run(Job::FilesChanged{{notes / "d\xff"}});
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{n + "/./a\\xFE.md", n + "/a\\xFF.md", n + "/a\uFFFD.md",
                                                        n + "/caf\u00e9 back\\slash.md"}));
}

TEST_F(Indexer, SwitchingFoldersReplacesTheDocuments) {
    write(notes / "a.md", "# A\n\ntext");
    write(dir / "other/b.md", "# B\n\ntext");
    run(Job::SetNotesDir{notes});
    run(Job::SetNotesDir{dir / "other"});
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{fs::canonical(dir / "other/b.md").string()}));
    const auto before = embeds();
    run(Job::SetNotesDir{dir / "other"});  // the same folder again only rescans
    EXPECT_EQ(embeds(), before);
    EXPECT_EQ(stored_paths().size(), 1u);
}

TEST_F(Indexer, SendingAfterShutdownFails) {
    ASSERT_TRUE(handle->shutdown(kHang));
    auto sent = handle->send(Job::Rescan{});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), "indexer thread has stopped");
}

}  // namespace
