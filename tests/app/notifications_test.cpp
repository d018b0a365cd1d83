// Notifications through the session's notification service, here our fake on a private bus: the
// body escaped only for a service that reads markup, a refusal reported, and the meeting-reminder
// thread on virtual time against a seeded store (TZ pinned): one notification per event however
// many passes see it, nothing for an event already too close, and a refusing service leaving the
// event notified while the thread runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "brief/brief_fixture.hpp"
#include "clocks.hpp"
#include "fakes/fake_notifications.hpp"
#include "home.hpp"
#include "meetings.hpp"
#include "platform/notify.hpp"
#include "support/tz.hpp"
#include "support/waits.hpp"

namespace {

using namespace std::chrono_literals;
using brief_test::occurrence;
using fakes::FakeNotifications;

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.set_markup(false);
        fake_.set_refuse(false);
        fake_.clear();
    }
    FakeNotifications& fake_ = FakeNotifications::instance();
};

TEST_F(Notifications, TheBodyIsEscapedOnlyForAServiceThatReadsMarkup) {
    const std::string title = "09:05 \u00b7 <Standup> & co";
    const std::string body = "Bo last said: <b>A & B</b>\nat Room 4";
    for (const bool markup : {false, true}) {
        SCOPED_TRACE(markup);
        fake_.clear();
        fake_.set_markup(markup);
        notify::DesktopNotifier notifier;
        auto shown = notifier.show(title, body);
        ASSERT_TRUE(shown.ok()) << shown.error().display();
        const auto got = fake_.shown();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].app_name, std::string(home::kBundleId));
        EXPECT_EQ(got[0].summary, title);  // the title is never markup
        EXPECT_EQ(got[0].body, markup ? "Bo last said: &lt;b&gt;A &amp; B&lt;/b&gt;\nat Room 4" : body);
    }
}

TEST_F(Notifications, ARefusalIsReportedWithTheServicesMessage) {
    fake_.set_refuse(true);
    notify::DesktopNotifier notifier;
    auto shown = notifier.show("title", "");
    ASSERT_FALSE(shown.ok());
    EXPECT_NE(shown.error().display().find("Notifications are switched off"), std::string::npos)
        << shown.error().display();
    ASSERT_EQ(fake_.shown().size(), 1u);
    EXPECT_EQ(fake_.shown()[0].body, "");
}

// Virtual time that counts the thread's sleeps: the thread's pass N is over once it has started
// sleep N.
class CountingClock final : public clocks::Clock {
public:
    explicit CountingClock(std::int64_t start_s) : fake_(start_s * 1000) {}
    std::int64_t now_ms() const override { return fake_.now_ms(); }
    std::chrono::steady_clock::time_point steady_now() const override { return fake_.steady_now(); }
    bool sleep_for(clocks::Millis d, const std::function<bool()>& stop, clocks::Millis poll) override {
        ++sleeps;
        return fake_.sleep_for(d, stop, poll);
    }
    // Waits until `n` sleeps have begun (real time, guarded against a hang only).
    bool wait_sleeps(int n) {
        return testing_support::eventually([&] { return sleeps.load() >= n; }, testing_support::kHang, 5ms);
    }
    // Lets `passes` more passes run, one minute apart.
    void run_passes(int passes) {
        for (int i = 0; i < passes; ++i) {
            const int seen = sleeps.load();
            fake_.advance(60s);
            ASSERT_TRUE(wait_sleeps(seen + 1));
        }
    }
    std::atomic<int> sleeps{0};

private:
    clocks::FakeClock fake_;
};

std::vector<std::string> summaries(const std::vector<FakeNotifications::Shown>& shown) {
    std::vector<std::string> out;
    for (const auto& s : shown) out.push_back(s.summary);
    return out;
}

TEST_F(Notifications, MeetingRemindersOncePerEventInLocalTime) {
    testing_support::ScopedTz tz("Europe/Berlin");
    REQUIRE_ZONES("Europe/Berlin");
    fake_.set_markup(true);
    brief_test::Store store;
    const std::int64_t now = testing_support::local(2026, 6, 1, 8, 53);
    store.calendar({occurrence(1, "Work", "Soon", now + 9 * 60),
                    occurrence(1, "Work", "Standup", testing_support::local(2026, 6, 1, 9, 5), std::nullopt, false,
                               "Room <4> & 5"),
                    occurrence(1, "Work", "Review", now + 25 * 60)});
    CountingClock clock(now);
    clocks::ScopedOverride installed(clock);
    auto prep = meetings::spawn(store.dir / "store.db", std::make_shared<notify::DesktopNotifier>());
    ASSERT_NE(prep, nullptr);
    ASSERT_TRUE(clock.wait_sleeps(1));  // the first pass, at once
    clock.run_passes(11);
    prep->stop();
    const auto shown = fake_.shown();
    // "Soon" was already too close; "Standup" once over its six passes; "Review" once it came
    // within 16 minutes, at 09:02.
    EXPECT_EQ(summaries(shown), (std::vector<std::string>{"09:05 \u00b7 Standup", "09:18 \u00b7 Review"}));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].body, "at Room &lt;4&gt; &amp; 5");
}

TEST_F(Notifications, ARefusingServiceLeavesTheEventNotifiedAndTheThreadRunning) {
    testing_support::ScopedTz tz("UTC");
    brief_test::Store store;
    const std::int64_t now = testing_support::utc(2026, 6, 1, 8, 0);
    store.calendar({occurrence(1, "Work", "Refused", now + 12 * 60), occurrence(1, "Work", "Later", now + 20 * 60)});
    fake_.set_refuse(true);
    CountingClock clock(now);
    clocks::ScopedOverride installed(clock);
    auto prep = meetings::spawn(store.dir / "store.db", std::make_shared<notify::DesktopNotifier>());
    ASSERT_NE(prep, nullptr);
    ASSERT_TRUE(clock.wait_sleeps(1));
    EXPECT_EQ(summaries(fake_.shown()), std::vector<std::string>{"08:12 \u00b7 Refused"});
    fake_.set_refuse(false);
    clock.run_passes(6);
    prep->stop();
    // The refused one is not retried; the thread went on to the next event.
    EXPECT_EQ(summaries(fake_.shown()), (std::vector<std::string>{"08:12 \u00b7 Refused", "08:20 \u00b7 Later"}));
}

}  // namespace
