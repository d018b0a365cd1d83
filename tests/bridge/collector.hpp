// Test helpers for driving the bridge through its exported entry point: a callback context that
// collects every event with the thread it came on, and a fixture that installs the scripted
// framework layer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/fake_framework.hpp"
#include "bridge/quillet_ai.h"
#include "support/waits.hpp"

namespace bridge_test {

using namespace std::chrono_literals;

// One request's events. Must outlive the request's final event.
class Collector {
public:
    struct Event {
        std::string text;
        nlohmann::json json;
        bool final = false;
        std::thread::id thread;
    };

    static void on_event(void* context, const char* text, bool final) {
        auto* self = static_cast<Collector*>(context);
        Event e{text, nlohmann::json::parse(text, nullptr, false), final, std::this_thread::get_id()};
        // Notified under the lock: a waiter that sees the final event may destroy the collector
        // as soon as it can take the lock again.
        std::lock_guard lock(self->mu_);
        self->events_.push_back(std::move(e));
        self->cv_.notify_all();
    }

    // Waits for the final event, guarded against a hang only.
    bool wait_final(std::chrono::milliseconds timeout = testing_support::kHang) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return !events_.empty() && events_.back().final; });
    }
    // Waits until `n` events have come.
    bool wait_events(std::size_t n, std::chrono::milliseconds timeout = testing_support::kHang) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::vector<nlohmann::json> jsons() const {
        std::vector<nlohmann::json> out;
        for (const auto& e : events()) out.push_back(e.json);
        return out;
    }
    // The final event; null when none came.
    nlohmann::json final_event() const {
        std::lock_guard lock(mu_);
        if (events_.empty() || !events_.back().final) return nullptr;
        return events_.back().json;
    }
    std::size_t finals() const {
        std::lock_guard lock(mu_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.final ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

inline void send(const std::string& request, Collector& c) {
    quillet_ai_call(request.c_str(), &c, &Collector::on_event);
}
inline void send(const nlohmann::json& request, Collector& c) { send(request.dump(), c); }

// Sends `request`, waits for its final event and returns every event.
inline std::vector<nlohmann::json> run(const nlohmann::json& request) {
    Collector c;
    send(request, c);
    EXPECT_TRUE(c.wait_final()) << request.dump();
    EXPECT_EQ(c.finals(), 1u);
    return c.jsons();
}

// Installs a scripted framework for the test and restores the previous layer afterwards.
class FakeBridge : public ::testing::Test {
protected:
    void TearDown() override {
        if (fake_) fake_->release();
        quillet_ai::install_framework(previous_);
    }

    quillet_ai::fake::FakeFramework& install(quillet_ai::fake::Script script) {
        fake_ = std::make_shared<quillet_ai::fake::FakeFramework>(std::move(script));
        auto previous = quillet_ai::install_framework(fake_);
        if (!previous_) previous_ = previous;
        return *fake_;
    }

    std::shared_ptr<quillet_ai::fake::FakeFramework> fake_;
    std::shared_ptr<quillet_ai::Framework> previous_;
};

// A text generation whose stream gives these snapshots.
inline quillet_ai::fake::Generation text_stream(std::vector<std::string> snapshots) {
    quillet_ai::fake::Generation g;
    for (auto& s : snapshots) g.snapshots.push_back({nlohmann::json(std::move(s))});
    return g;
}

}  // namespace bridge_test
