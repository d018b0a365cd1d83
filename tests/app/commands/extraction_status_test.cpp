// "extraction_status" through the driver: a copy of the extractor's shared status at the time
// of the call, in the interface's JSON form, and the status of an extractor set-up started.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "extractor/cycle.hpp"
#include "extractor/thread.hpp"
#include "home.hpp"
#include "support/command_driver.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace {

using nlohmann::json;
using testing_support::CommandDriver;

class ExtractionStatus : public ::testing::Test {
protected:
    testing_support::TempDir home_;
    testing_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

TEST_F(ExtractionStatus, AnswersTheSharedStatusAsItIsAtTheCall) {
    CommandDriver driver;
    auto shared = std::make_shared<extractor::Shared>();
    driver.state().extractor = extractor::ExtractorHandle(shared);

    graph::ExtractionStatus s;
    s.done = 12;
    s.total = 40;
    s.running = true;
    s.paused = "Paused on battery (20%)";
    s.eta_seconds = 95;
    s.days = 30;
    s.shown_days = 5;
    s.cloud = true;
    shared->write(s);
    auto r = driver.call("extraction_status");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text,
              R"j({"done":12,"total":40,"running":true,"paused":"Paused on battery (20%)","firstPassDone":false,)j"
              R"j("etaSeconds":95,"days":30,"shownDays":5,"stopped":false,"cloud":true})j");

    // The next call sees the thread's next write; absent values are null.
    s = graph::ExtractionStatus{};
    s.first_pass_done = true;
    s.stopped = true;
    shared->write(s);
    r = driver.call("extraction_status");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(json::parse(r.text),
              json::parse(R"({"done":0,"total":0,"running":false,"paused":null,"firstPassDone":true,)"
                          R"("etaSeconds":null,"days":0,"shownDays":0,"stopped":true,"cloud":false})"));
}

TEST_F(ExtractionStatus, AStartedExtractorReportsTheStoredFirstPass) {
    CommandDriver driver;
    const auto store = *home::data_dir() / "vantel.db";
    {
        auto conn = db::open(store);
        ASSERT_TRUE(conn.ok());
        // Read by the current rules already, so the version change keeps the first pass.
        ASSERT_TRUE(db::set_meta(*conn, "extractor_version", extractor::kVersion).ok());
        ASSERT_TRUE(db::set_meta(*conn, "extraction_first_pass", "1").ok());
    }
    extractor::Options options;
    options.start_delay = std::chrono::hours(1);  // no cycle runs in the test
    options.data_dir = *home::data_dir();
    auto handle = extractor::spawn(store, std::make_shared<llm::LlmClient>("http://127.0.0.1:9", "http://127.0.0.1:9"),
                                   std::move(options));
    ASSERT_TRUE(handle.ok()) << handle.error().display();
    driver.state().extractor = *handle;
    auto r = driver.call("extraction_status");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(json::parse(r.text)["firstPassDone"], true);
    // Before any cycle the page already reads the default window, not zero days.
    EXPECT_EQ(json::parse(r.text)["days"], 5);
    EXPECT_TRUE(handle->shutdown(testing_support::kHang));
}

}  // namespace
