// The model download against a loopback hub: fresh, resumed, refused ranges, broken and stalled
// transfers, the disk check and the digest that alone lets the file take the model's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "fakes/fake_hub.hpp"
#include "hash.hpp"

namespace {

using namespace chat_test;
using chatmodel::State;
using fakes::HubMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DownloadTest : public ChatModelTest {
protected:
    DownloadTest() : file_(model_bytes(300'000)), hub_(fakes::FakeHubConfig{file_}) {}

    // Options that fetch `file_` from the hub and check it by its real digest.
    chatmodel::Options hub_options() {
        auto o = options();
        o.source.hub_base = hub_.url();
        o.source.size = file_.size();
        o.source.sha256 = hash::sha256_hex(file_);
        return o;
    }

    // Runs one set-up to its end and returns the model's final status.
    chatmodel::ChatModelStatus set_up_and_wait(chatmodel::ChatModel& model) {
        auto r = model.set_up();
        EXPECT_TRUE(r);
        EXPECT_TRUE(wait_idle(model));
        return model.status();
    }

    std::string file_;
    fakes::FakeHub hub_;
};

TEST_F(DownloadTest, FreshDownloadIsVerifiedRenamedAndLaunched) {
    auto model = make(hub_options());
    const auto end = set_up_and_wait(*model);

    EXPECT_EQ(end.state, State::Ready) << end.error.value_or("");
    EXPECT_FALSE(end.error);
    EXPECT_EQ(read_file(model_path()), file_);
    EXPECT_FALSE(fs::exists(partial_path()));

    const auto requests = hub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, chatmodel::kModelPath);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[0].user_agent, "Quillet");

    EXPECT_EQ(recorder_->states(),
              (std::vector<State>{State::Downloading, State::Verifying, State::Starting, State::Ready}));
    const auto seen = recorder_->seen();
    EXPECT_EQ(seen.front().downloaded, 0u);
    for (const auto& s : seen) {
        if (s.state == State::Verifying) {
            EXPECT_EQ(s.downloaded, file_.size());
        }
        EXPECT_EQ(s.total, file_.size());
    }
    // The launched server serves the downloaded file and the client now talks to it.
    const auto argv = read_lines(tmp_.path() / "fake.argv");
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[1], model_path().string());
    EXPECT_THAT(client_->chat_url(), StartsWith("http://127.0.0.1:"));
    EXPECT_NE(client_->chat_url(), initial_chat_url_);
}

TEST_F(DownloadTest, PartialFileIsResumedOrRestartedAsTheServerAnswers) {
    struct Case {
        const char* name;
        HubMode mode;
        std::string partial;  // on disk before the set-up
        std::string range;    // the request's "Range"
    };
    const std::string head = file_.substr(0, 70'000);
    const std::string junk = model_bytes(70'000, 99);  // not the file's start: must never survive
    const std::vector<Case> cases = {
        {"resumed with 206", HubMode::Normal, head, "bytes=70000-"},
        {"server ignores the range with 200", HubMode::IgnoreRange, junk, "bytes=70000-"},
        {"oversized partial file is deleted first", HubMode::Normal, file_ + "extra", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models_dir());
        write_file(partial_path(), c.partial);
        hub_.set_mode(c.mode);
        const auto before = hub_.requests().size();
        auto model = make(hub_options());
        const auto end = set_up_and_wait(*model);
        model->stop();

        EXPECT_EQ(end.state, State::Ready) << end.error.value_or("");
        EXPECT_EQ(read_file(model_path()), file_);
        EXPECT_FALSE(fs::exists(partial_path()));
        const auto requests = hub_.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().range, c.range);
    }
    // The transfer's first report names the bytes already on disk.
    const auto seen = recorder_->seen();
    auto first_download =
        std::find_if(seen.begin(), seen.end(), [](auto& s) { return s.state == State::Downloading; });
    ASSERT_NE(first_download, seen.end());
    EXPECT_EQ(first_download->downloaded, 70'000u);
}

TEST_F(DownloadTest, CompletePartialFileIsVerifiedWithoutARequest) {
    write_file(partial_path(), file_);
    auto model = make(hub_options());
    const auto end = set_up_and_wait(*model);
    EXPECT_EQ(end.state, State::Ready) << end.error.value_or("");
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(read_file(model_path()), file_);
    EXPECT_EQ(recorder_->states(), (std::vector<State>{State::Verifying, State::Starting, State::Ready}));
}

TEST_F(DownloadTest, BodyCutShortKeepsItsBytesAndTheNextSetUpAsksForTheRest) {
    hub_.set_mode(HubMode::CutShort);
    auto model = make(hub_options());
    auto end = set_up_and_wait(*model);
    EXPECT_EQ(end.state, State::Missing);
    EXPECT_EQ(end.error, "The download was cut off. Press Download to resume.");
    EXPECT_EQ(read_file(partial_path()), file_.substr(0, file_.size() - 1));
    EXPECT_EQ(end.downloaded, file_.size() - 1);
    EXPECT_FALSE(fs::exists(model_path()));

    hub_.set_mode(HubMode::Normal);
    end = set_up_and_wait(*model);
    EXPECT_EQ(end.state, State::Ready) << end.error.value_or("");
    EXPECT_EQ(hub_.requests().back().range, "bytes=" + std::to_string(file_.size() - 1) + "-");
    EXPECT_EQ(read_file(model_path()), file_);
}

TEST_F(DownloadTest, DamagedFilesAreDeleted) {
    struct Case {
        const char* name;
        HubMode mode;
        std::string served;
    };
    const std::vector<Case> cases = {
        {"one byte changed", HubMode::Corrupt, file_},
        // A hub serving more than the model's size could fill the disk: stopped and deleted.
        {"longer than the model", HubMode::Normal, file_ + model_bytes(100'000, 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeHubConfig config{c.served, c.mode};
        config.corrupt_at = 123'456;
        fakes::FakeHub hub(config);
        auto o = hub_options();
        o.source.hub_base = hub.url();
        auto model = make(o);
        const auto end = set_up_and_wait(*model);
        EXPECT_EQ(end.state, State::Missing);
        EXPECT_EQ(end.error, "The downloaded model was damaged, so it was deleted. Try again.");
        EXPECT_EQ(end.downloaded, 0u);
        EXPECT_FALSE(fs::exists(partial_path()));
        EXPECT_FALSE(fs::exists(model_path()));
    }
}

TEST_F(DownloadTest, NetworkFailuresKeepThePartialFile) {
    struct Case {
        const char* name;
        HubMode mode;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"error status", HubMode::Status, "HTTP status 404"},
        // Redirects lead to HTTPS only; this one points at plain HTTP.
        {"redirect to plain http", HubMode::RedirectToHttp, "network: "},
    };
    const std::string head = file_.substr(0, 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(partial_path(), head);
        hub_.set_mode(c.mode);
        const auto before = hub_.requests().size();
        auto model = make(hub_options());
        const auto end = set_up_and_wait(*model);
        EXPECT_EQ(end.state, State::Missing);
        ASSERT_TRUE(end.error);
        EXPECT_THAT(*end.error, StartsWith("network: "));
        EXPECT_THAT(*end.error, HasSubstr(c.contains));
        EXPECT_EQ(read_file(partial_path()), head);
        EXPECT_EQ(hub_.requests().size(), before + 1);  // the redirect was not followed
    }
}

TEST_F(DownloadTest, NothingIsFetchedOrAcceptedWithoutAConfiguredChecksum) {
    EXPECT_TRUE(chatmodel::kModelSha256.empty());  // not known to this build
    write_file(partial_path(), file_);             // complete, yet unproven
    auto o = hub_options();
    o.source.sha256 = std::string(chatmodel::kModelSha256);
    auto model = make(o);
    // Said before any press, so the interface need not offer a button that cannot work.
    EXPECT_FALSE(model->status().downloadable);
    EXPECT_TRUE(make(hub_options())->status().downloadable);
    // Refused at once, so whoever asked can say why there and change nothing else: no task runs
    // and the status stays as it was.
    const auto before = model->status();
    const auto r = model->set_up();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string(chatmodel::kNoChecksumText));
    EXPECT_THAT(r.error().display(), HasSubstr("checksum is not configured in this build"));
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->status(), before);
    EXPECT_TRUE(recorder_->seen().empty());
    EXPECT_TRUE(hub_.requests().empty());
    EXPECT_EQ(read_file(partial_path()), file_);
    EXPECT_FALSE(fs::exists(model_path()));
}

TEST_F(DownloadTest, DiskSpaceIsCheckedAgainstWhatIsStillToCome) {
    // The real model's numbers, with a sparse partial file of 2,000,000,000 bytes.
    fs::create_directories(models_dir());
    { std::ofstream(partial_path(), std::ios::binary); }
    fs::resize_file(partial_path(), 2'000'000'000);
    auto o = hub_options();
    o.source.size = chatmodel::kModelBytes;

    struct Case {
        const char* name;
        std::uint64_t free_bytes;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"one byte short", 6'725'325'023,
         "Not enough disk space: the model needs 6.7 GB free, and there's 6.7 GB."},
        {"nearly nothing", 150'000'000,
         "Not enough disk space: the model needs 6.7 GB free, and there's 0.1 GB."},
        {"exactly enough", 6'725'325'024, std::nullopt},
        {"unreadable", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine::ScopedFreeDisk disk([&](const fs::path&) { return c.free_bytes; });
        const auto before = hub_.requests().size();
        auto model = make(o);
        const auto end = set_up_and_wait(*model);
        EXPECT_EQ(end.state, State::Missing);
        ASSERT_TRUE(end.error);
        if (c.error) {
            EXPECT_EQ(*end.error, *c.error);
            EXPECT_EQ(hub_.requests().size(), before);
        } else {
            // It went ahead: the small hub file cannot satisfy the range.
            ASSERT_EQ(hub_.requests().size(), before + 1);
            EXPECT_EQ(hub_.requests().back().range, "bytes=2000000000-");
            EXPECT_THAT(*end.error, HasSubstr("HTTP status 416"));
        }
        EXPECT_EQ(fs::file_size(partial_path()), 2'000'000'000u);
    }
}

TEST_F(DownloadTest, CancelStopsAStalledTransferPromptly) {
    fakes::FakeHubConfig config{file_, HubMode::Stall};
    config.stall_after = 50'000;
    fakes::FakeHub hub(config);
    auto o = hub_options();
    o.source.hub_base = hub.url();
    auto model = make(o);

    ASSERT_TRUE(model->set_up());
    ASSERT_TRUE(recorder_->wait_state(State::Downloading));
    ASSERT_TRUE(testing_support::eventually([&] { return hub.stalled(); }, kHang, 5ms));
    // A second set-up while one runs does nothing and succeeds.
    EXPECT_TRUE(model->set_up());
    // The bytes sent before the stall reach the file, however slowly.
    const auto written = [&] {
        std::error_code ec;
        const auto size = fs::file_size(partial_path(), ec);
        return !ec && size >= 50'000;
    };
    ASSERT_TRUE(testing_support::eventually(written, kHang, 5ms));

    // A transfer the cancel did not reach would end by itself after 60 s of stalling, as a
    // network failure: the outcome tells the two apart, so the wait is the hang guard.
    model->cancel();
    ASSERT_TRUE(wait_idle(*model));

    const auto end = model->status();
    EXPECT_EQ(end.state, State::Missing);
    EXPECT_FALSE(end.error);
    EXPECT_EQ(end.downloaded, 50'000u);
    EXPECT_EQ(read_file(partial_path()), file_.substr(0, 50'000));
    EXPECT_EQ(hub.requests().size(), 1u);
}

TEST_F(DownloadTest, TransferTooSlowForTooLongEndsAsANetworkFailure) {
    fakes::FakeHubConfig config{file_, HubMode::Stall};
    config.stall_after = 2'000;
    fakes::FakeHub hub(config);
    auto o = hub_options();
    o.source.hub_base = hub.url();
    o.low_speed_bytes_per_s = 1024;
    o.low_speed_time = 1s;
    auto model = make(o);

    const auto end = set_up_and_wait(*model);
    EXPECT_EQ(end.state, State::Missing);
    ASSERT_TRUE(end.error);
    EXPECT_THAT(*end.error, StartsWith("network: "));
    EXPECT_EQ(read_file(partial_path()), file_.substr(0, 2'000));
}

}  // namespace
