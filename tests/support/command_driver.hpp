// Calls commands exactly as the window does: a name and the arguments' JSON text in, the exact
// reply text out, over a real application state, store and runtime. Numbered channels stand for
// the window's "onEvent" channels and record every event text in order. Every wait has a time
// limit, the hang guard unless told otherwise, so a hang fails the test instead of the run.
// Header-only and free of the test framework, so the benchmarks use it too.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "db.hpp"
#include "home.hpp"
#include "llm.hpp"
#include "platform/keychain.hpp"
#include "runtime.hpp"
#include "waits.hpp"

namespace testing_support {

// The one reply of an invocation. `timed_out`: none came within the limit.
struct CommandReply {
    bool ok = false;
    std::string text;
    bool timed_out = false;
};

// The driver's own secrets store, so that no driven command reaches the user's real one.
class DriverKeyStore final : public keychain::KeyStore {
public:
    keychain::Reply add(const keychain::Item& item, std::string_view secret) override {
        std::lock_guard lock(mu_);
        if (!items_.emplace(name(item), std::string(secret)).second) return {keychain::Code::DuplicateItem, "duplicate", ""};
        return {};
    }
    keychain::Reply update(const keychain::Item& item, std::string_view secret) override {
        std::lock_guard lock(mu_);
        auto it = items_.find(name(item));
        if (it == items_.end()) return {keychain::Code::NotFound, "not found", ""};
        it->second = std::string(secret);
        return {};
    }
    keychain::Reply copy(const keychain::Item& item) override {
        std::lock_guard lock(mu_);
        auto it = items_.find(name(item));
        if (it == items_.end()) return {keychain::Code::NotFound, "not found", ""};
        return {keychain::Code::Ok, "", it->second};
    }
    keychain::Reply remove(const keychain::Item& item) override {
        std::lock_guard lock(mu_);
        if (items_.erase(name(item)) == 0) return {keychain::Code::NotFound, "not found", ""};
        return {};
    }

private:
    static std::string name(const keychain::Item& item) { return item.service + '\n' + item.account; }
    std::mutex mu_;
    std::map<std::string, std::string> items_;
};

// What a driver's state is built with.
struct CommandDriverOptions {
    std::string chat_url = "http://127.0.0.1:9";
    std::string embed_url = "http://127.0.0.1:9";
    unsigned workers = 2;
    unsigned blocking_threads = 4;
    // Null: the driver's own in-memory store.
    keychain::KeyStore* key_store = nullptr;
    std::shared_ptr<chatmodel::ChatModel> chat_model;
    router::Settings ai_settings;
};

class CommandDriver {
public:
    using Options = CommandDriverOptions;

    CommandDriver() : CommandDriver(Options{}) {}
    // Builds the state in `home::data_dir()` (HOME must already point at a private folder):
    // the store "vantel.db" opened and migrated, the model client, the settings files. Throws
    // when the store cannot be opened, so a broken fixture fails loudly.
    explicit CommandDriver(Options options) {
        auto data = home::data_dir();
        if (!data) throw std::runtime_error(data.error().display());
        std::filesystem::create_directories(*data);
        auto conn = db::open(*data / "vantel.db");
        if (!conn) throw std::runtime_error(conn.error().display());
        runtime_ = runtime::Runtime::multi_threaded("drv", options.workers, options.blocking_threads);
        commands::Components c;
        c.store = std::make_shared<db::SharedConnection>(std::move(*conn));
        c.llm = std::make_shared<llm::LlmClient>(options.chat_url, options.embed_url);
        c.chat_model = std::move(options.chat_model);
        c.ai_settings = options.ai_settings;
        c.runtime = runtime_.get();
        c.key_store = options.key_store != nullptr ? options.key_store : &key_store_;
        auto state = commands::make_state(std::move(c));
        if (!state) throw std::runtime_error(state.error().display());
        state_ = std::move(*state);
        dispatcher_ = std::make_unique<commands::Dispatcher>(*state_);
    }

    ~CommandDriver() {
        // Questions still running (a test that failed half-way) stop as they do at the
        // application's exit, instead of waiting out a decision nobody will give.
        if (state_) state_->ask_counter->fetch_add(1);
        dispatcher_.reset();
        state_.reset();
        runtime_.reset();
    }
    CommandDriver(const CommandDriver&) = delete;
    CommandDriver& operator=(const CommandDriver&) = delete;

    commands::AppState& state() { return *state_; }
    runtime::Runtime& runtime() { return *runtime_; }
    commands::Dispatcher& dispatcher() { return *dispatcher_; }

    // Sends an invocation; the future holds its reply.
    std::shared_future<CommandReply> send(std::string_view name, std::string_view payload = "{}") {
        auto promise = std::make_shared<std::promise<CommandReply>>();
        std::shared_future<CommandReply> future = promise->get_future().share();
        auto replies = std::make_shared<int>(0);
        dispatcher_->dispatch(
            name, payload, [this](const nlohmann::json& v) { return lookup(v); },
            [this, promise, replies](bool ok, std::string text) {
                std::lock_guard lock(mu_);
                if (++*replies > 1) {
                    ++extra_replies_;
                    return;
                }
                promise->set_value(CommandReply{ok, std::move(text), false});
            });
        return future;
    }

    static CommandReply wait(const std::shared_future<CommandReply>& reply,
                             std::chrono::milliseconds limit = kHang) {
        if (reply.wait_for(limit) != std::future_status::ready) return CommandReply{false, "", true};
        return reply.get();
    }

    // Sends and waits for the reply.
    CommandReply call(std::string_view name, std::string_view payload = "{}",
                      std::chrono::milliseconds limit = kHang) {
        return wait(send(name, payload), limit);
    }

    // A new channel; "onEvent": its number names it.
    int open_channel() {
        std::lock_guard lock(mu_);
        const int id = next_channel_++;
        channels_[id];
        return id;
    }
    std::vector<std::string> events(int channel) const {
        std::lock_guard lock(mu_);
        const auto it = channels_.find(channel);
        return it == channels_.end() ? std::vector<std::string>{} : it->second;
    }

    // Replies beyond the first for any invocation: always 0 unless the dispatcher is broken.
    int extra_replies() const {
        std::lock_guard lock(mu_);
        return extra_replies_;
    }

private:
    std::optional<commands::EventSender> lookup(const nlohmann::json& value) {
        if (!value.is_number_integer()) return std::nullopt;
        const int id = value.get<int>();
        std::lock_guard lock(mu_);
        if (channels_.find(id) == channels_.end()) return std::nullopt;
        return commands::EventSender([this, id](const std::string& event) {
            std::lock_guard inner(mu_);
            channels_[id].push_back(event);
            return true;
        });
    }

    DriverKeyStore key_store_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::unique_ptr<commands::AppState> state_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
    mutable std::mutex mu_;
    std::map<int, std::vector<std::string>> channels_;
    int next_channel_ = 1;
    int extra_replies_ = 0;
};

}  // namespace testing_support
