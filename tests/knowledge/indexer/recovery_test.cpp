// States the indexer recovers from without a restart: the embedding server gone and back on the
// same address, files that failed, and a chosen notes folder that cannot be read at start.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/store_fixture.hpp"
#include "fakes/fake_llama.hpp"
#include "indexer.hpp"
#include "llm.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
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

// An embedding server killed while it reads a request: it takes one connection on `port`, reads
// the request's start, and then its listening socket closes and the connection is reset, as the
// system does to the sockets of a killed process.
class DyingServer {
public:
    explicit DyingServer(int port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // As the fake server binds: its connections may still hold the port.
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0;
        if (bound_) thread_ = std::thread([this] { serve_one(); });
    }
    ~DyingServer() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool bound() const { return bound_; }

private:
    void serve_one() {
        const int conn = ::accept(listener_, nullptr, nullptr);
        ::close(listener_);
        listener_ = -1;
        if (conn < 0) return;
        char buf[512];
        (void)::recv(conn, buf, sizeof buf, 0);
        const linger reset{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(conn);
    }

    int listener_ = -1;
    bool bound_ = false;
    std::thread thread_;
};

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "home");
        home.set((dir / "home").c_str());
        fs::create_directories(dir / "notes");
        notes = fs::canonical(dir / "notes");
    }

    void TearDown() override {
        if (handle) {
            EXPECT_TRUE(handle->shutdown(kHang));
        }
    }

    // The embedding server on loopback, on `port` when given (the address it had before).
    void start_server(fakes::FakeLlamaConfig config = {}, int port = 0) {
        server.emplace(std::move(config), "127.0.0.1", port);
        ASSERT_GT(server->port(), 0) << "the address could not be taken again";
    }

    void spawn(const std::string& url, const std::function<void(indexer::IndexerConfig&)>& adjust = {}) {
        llm = std::make_shared<llm::LlmClient>(url, url);
        indexer::IndexerConfig config;
        config.textutil = fs::path(QUILLET_BINARY_DIR) / "textutil";
        config.pdf_reader = fs::path(QUILLET_BINARY_DIR) / "pdftext";
        config.debounce_quiet = 20ms;
        config.debounce_max = 200ms;
        config.queue_poll = 2ms;
        config.embed_retry = 20ms;
        config.poll_interval = 1h;
        if (adjust) adjust(config);
        auto errors = seen_errors;
        auto spawned = indexer::spawn(
            dir / "store.db", llm,
            [errors](const indexer::IndexStatus& st) {
                if (st.last_error) errors->add(*st.last_error);
                if (!st.embedding_offline && st.last_error == std::optional<std::string>(indexer::kEmbeddingOffline)) {
                    errors->stale_offline = true;
                }
            },
            std::move(config));
        ASSERT_TRUE(spawned) << spawned.error().display();
        handle.emplace(std::move(*spawned));
    }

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

    // Waits, sending nothing, until `done` holds of the status, guarded against a hang only.
    bool eventually(const std::function<bool(const indexer::IndexStatus&)>& done) {
        return testing_support::eventually([&] { return done(handle->status()); });
    }

    struct SeenErrors {
        std::mutex mu;
        std::vector<std::string> all;
        // A status that says the server answers while its last error still says it is offline.
        std::atomic<bool> stale_offline{false};
        void add(std::string e) {
            std::lock_guard lock(mu);
            all.push_back(std::move(e));
        }
        std::vector<std::string> copy() {
            std::lock_guard lock(mu);
            return all;
        }
    };

    store_test::TempDir dir;
    testing_support::ScopedEnv home{"HOME"};
    fs::path notes;
    std::optional<fakes::FakeLlama> server;
    std::shared_ptr<llm::LlmClient> llm;
    std::shared_ptr<SeenErrors> seen_errors = std::make_shared<SeenErrors>();
    std::optional<indexer::IndexerHandle> handle;
};

// The embedding server killed while notes wait to be indexed, then started again on the same
// address: nothing is marked failed, the status says the model is offline, and once it answers
// that error is gone and every note is indexed without a job from outside or a restart.
TEST_F(Recovery, IndexingWaitsForTheEmbeddingServerAndGoesOnWhenItIsBack) {
    testing_support::LogCapture log("vantel_lib::indexer");
    start_server();
    const int port = server->port();
    const std::string url = server->url();
    for (int i = 0; i < 3; ++i) write(notes / ("first-" + std::to_string(i) + ".md"), "# First\n\nnote " + std::to_string(i));
    spawn(url);
    run(Job::SetNotesDir{notes});
    ASSERT_EQ(handle->status().docs, 3);

    server.reset();  // killed
    for (int i = 0; i < 30; ++i) write(notes / ("more-" + std::to_string(i) + ".md"), "# More\n\nnote " + std::to_string(i));
    run(Job::Rescan{});
    auto st = handle->status();
    EXPECT_TRUE(st.embedding_offline);
    EXPECT_EQ(st.last_error, std::optional<std::string>(indexer::kEmbeddingOffline));
    EXPECT_EQ(st.docs, 3);
    EXPECT_TRUE(log.has("warning the embedding server at " + url + " does not answer: notes indexing waits for it"));
    // Changes seen while it is away wait too.
    write(notes / "edited.md", "# Edited\n\nwhile the server was away");
    run(Job::FilesChanged{{notes / "edited.md"}});
    EXPECT_TRUE(handle->status().embedding_offline);
    // A batch with no notes work (a source's poll) keeps saying why the notes wait.
    barrier();
    EXPECT_EQ(handle->status().last_error, std::optional<std::string>(indexer::kEmbeddingOffline));

    start_server({}, port);  // back on the same address
    ASSERT_TRUE(eventually([](const indexer::IndexStatus& s) {
        return s.docs == 34 && !s.embedding_offline && s.state == indexer::IndexState::Idle;
    })) << "docs " << handle->status().docs;
    EXPECT_TRUE(eventually([](const indexer::IndexStatus& s) { return !s.last_error.has_value(); }));
    // No file was ever reported as failed.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
    for (const auto& e : seen_errors->copy()) EXPECT_EQ(e, indexer::kEmbeddingOffline);
    // While the waiting notes are read, the screens must not go on saying the model is offline.
    EXPECT_FALSE(seen_errors->stale_offline.load());
}

// The server killed in the middle of a request: the file it was reading is not marked as one
// that could not be read; it waits with the others and is indexed once the server is back.
TEST_F(Recovery, AServerKilledMidRequestMarksNoFileFailed) {
    start_server();
    const int port = server->port();
    write(notes / "first.md", "# First\n\nalpha");
    spawn(server->url());
    run(Job::SetNotesDir{notes});
    ASSERT_EQ(handle->status().docs, 1);

    server.reset();
    {
        DyingServer dying(port);
        ASSERT_TRUE(dying.bound());
        for (int i = 0; i < 3; ++i) write(notes / ("more-" + std::to_string(i) + ".md"), "# More\n\nnote " + std::to_string(i));
        run(Job::Rescan{});
    }
    auto st = handle->status();
    EXPECT_TRUE(st.failed_files.empty()) << st.failed_files.front().path << ": " << st.failed_files.front().reason;
    EXPECT_TRUE(st.embedding_offline);
    EXPECT_EQ(st.last_error, std::optional<std::string>(indexer::kEmbeddingOffline));

    start_server({}, port);
    ASSERT_TRUE(eventually([](const indexer::IndexStatus& s) {
        return s.docs == 4 && !s.embedding_offline && s.state == indexer::IndexState::Idle;
    })) << "docs " << handle->status().docs;
    EXPECT_TRUE(handle->status().failed_files.empty());
}

// Files that failed for a reason of their own (here the server answers an error status) are
// tried again at the next poll of the notes folder, with nothing changed on disk.
TEST_F(Recovery, FailedFilesAreTriedAgainAtTheNextPoll) {
    fakes::FakeLlamaConfig failing;
    failing.embeddings_reply = fakes::Canned{500, R"({"error":{"code":500,"message":"busy"}})"};
    start_server(failing);
    const int port = server->port();
    write(notes / "a.md", "# A\n\nalpha");
    write(notes / "b.md", "# B\n\nbeta");
    spawn(server->url(), [](indexer::IndexerConfig& c) { c.poll_interval = 50ms; });
    run(Job::SetNotesDir{notes});
    auto st = handle->status();
    EXPECT_EQ(st.docs, 0);
    EXPECT_FALSE(st.embedding_offline);  // the server is there; the files failed
    ASSERT_TRUE(st.last_error.has_value());
    EXPECT_NE(st.last_error->find("(and 1 more failures)"), std::string::npos) << *st.last_error;

    server.reset();
    start_server({}, port);
    ASSERT_TRUE(eventually([](const indexer::IndexStatus& s) { return s.docs == 2 && !s.last_error; }))
        << "docs " << handle->status().docs;
}

// A file that failed for what it holds (here a PDF the reader cannot read, or one it takes too
// long over) is read again only once it changes or the index is rebuilt, however often the folder
// is polled; it stays listed with its reason all along, and the notes beside it are indexed.
TEST_F(Recovery, AFileThatFailedForItsContentIsReadAgainOnlyWhenItChanges) {
    // The built reader behind a script that counts its runs.
    const fs::path count = dir / "reads";
    const fs::path reader = dir / "pdftext";
    write(reader, "#!/bin/sh\necho read >> '" + count.string() + "'\nexec '" QUILLET_BINARY_DIR "/pdftext'\n");
    fs::permissions(reader, fs::perms::owner_all);
    const auto reads = [&] {
        std::ifstream in(count);
        return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
    };

    write(notes / "a.md", "# A\n\nalpha");
    write(notes / "plan.pdf", "%PDF-1.4 not really a drawing");
    start_server();
    spawn(server->url(), [&](indexer::IndexerConfig& c) {
        c.pdf_reader = reader;
        c.poll_interval = 20ms;
    });
    run(Job::SetNotesDir{notes});
    const std::string plan = (notes / "plan.pdf").string();
    const auto listed = [&] {
        const auto st = handle->status();
        return st.failed_files.size() == 1 && st.failed_files[0].path == plan &&
               st.failed_files[0].reason.rfind("PDF: ", 0) == 0;
    };
    EXPECT_EQ(handle->status().docs, 1);
    EXPECT_TRUE(listed());
    EXPECT_EQ(reads(), 1);

    // Polls, rescans and a watcher event on the untouched file read nothing.
    for (int i = 0; i < 3; ++i) run(Job::Rescan{});
    run(Job::FilesChanged{{notes / "plan.pdf"}});
    std::this_thread::sleep_for(100ms);
    barrier();
    EXPECT_EQ(reads(), 1);
    EXPECT_TRUE(listed());
    EXPECT_EQ(handle->status().last_error, std::nullopt);

    // A new length is a new file.
    write(notes / "plan.pdf", "%PDF-1.4 not really a drawing, saved again");
    run(Job::FilesChanged{{notes / "plan.pdf"}});
    EXPECT_EQ(reads(), 2);
    EXPECT_TRUE(listed());
    // So is a new time with the same length.
    ::utimensat(AT_FDCWD, plan.c_str(), std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{12345, 0}}.data(),
                0);
    run(Job::Rescan{});
    EXPECT_EQ(reads(), 3);

    // A rebuild reads everything again.
    run(Job::Reindex{});
    EXPECT_EQ(reads(), 4);
    EXPECT_TRUE(listed());
    EXPECT_EQ(handle->status().docs, 1);
}

// A chosen notes folder that cannot be read at start stays the chosen folder, with its reason in
// the status and the log, and is taken up once it can be read, with no restart.
TEST_F(Recovery, AnUnreadableNotesFolderAtStartIsKeptAndTakenUpWhenItReturns) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::function<void(const fs::path&)> mend;
        std::string reason;
        bool not_as_root;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {},
         [](const fs::path& p) { fs::create_directories(p); }, "No such file or directory", false},
        {"a file", [](const fs::path& p) { write(p, "not a folder"); },
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p);
         },
         "is not a folder", false},
        // Root reads every folder: the case needs an ordinary user.
        {"unreadable",
         [](const fs::path& p) {
             fs::create_directories(p);
             ::chmod(p.c_str(), 0);
         },
         [](const fs::path& p) { ::chmod(p.c_str(), 0755); }, "Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.not_as_root && ::geteuid() == 0) continue;
        testing_support::LogCapture log("vantel_lib::indexer");
        const fs::path folder = dir / (std::string("chosen-") + c.name);
        c.spoil(folder);
        start_server();
        spawn(server->url(), [&](indexer::IndexerConfig& config) {
            config.notes_dir_override = folder.string();
            config.poll_interval = 30ms;
        });
        barrier();
        auto st = handle->status();
        EXPECT_EQ(st.notes_dir, std::optional<std::string>(folder.string()));
        EXPECT_EQ(st.notes_dir_error, std::optional<std::string>(c.reason));
        const std::string said = c.reason == "is not a folder"
                                     ? folder.string() + " is not a folder"
                                     : "notes folder " + folder.string() + ": " + c.reason;
        // The start's batch said it (a later batch without notes work clears it again).
        const auto seen = seen_errors->copy();
        EXPECT_NE(std::find(seen.begin(), seen.end(), said), seen.end()) << said;
        EXPECT_TRUE(log.has("warning " + said));

        c.mend(folder);
        write(folder / "back.md", "# Back\n\nthe folder returned");
        ASSERT_TRUE(eventually([](const indexer::IndexStatus& s) { return s.docs == 1 && !s.notes_dir_error; }));
        st = handle->status();
        EXPECT_EQ(st.notes_dir, std::optional<std::string>(fs::canonical(folder).string()));
        EXPECT_TRUE(eventually([](const indexer::IndexStatus& s) { return !s.last_error.has_value(); }));

        EXPECT_TRUE(handle->shutdown(kHang));
        handle.reset();
        server.reset();
        fs::remove(dir / "store.db");
        fs::remove(dir / "store.db-wal");
        fs::remove(dir / "store.db-shm");
    }
}

}  // namespace
