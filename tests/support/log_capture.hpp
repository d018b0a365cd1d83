// Captures what one named logger writes, for tests that check log lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging.hpp"

namespace testing_support {

// Adds a sink to the logger `target` for its lifetime and lowers the logger's level to Info
// (both undone at destruction). Not thread-safe against other captures of the same logger.
class LogCapture {
public:
    explicit LogCapture(const std::string& target)
        : logger_(logging::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
          old_level_(logger_->level()) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::info);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            if (*it == sink_) {
                sinks.erase(it);
                break;
            }
        }
        logger_->set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line so far as "<level> <message>", e.g. "warning calendar: …".
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    // Whether some line equals `line` exactly.
    bool has(const std::string& line) const {
        for (auto l : lines()) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l == line) return true;
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace testing_support
