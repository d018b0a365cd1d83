#include "logging.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include <mutex>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace logging {

namespace {

std::atomic<bool> g_silent{false};
std::mutex g_file_mu;
spdlog::sink_ptr g_file;  // guarded by g_file_mu

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    if (auto existing = spdlog::get(target)) return existing;
    try {
        if (g_silent.load()) {
            auto sinkless = std::make_shared<spdlog::logger>(target);
            spdlog::register_logger(sinkless);
            return sinkless;
        }
        auto logger = spdlog::stderr_logger_mt(target);
        std::lock_guard lock(g_file_mu);
        if (g_file) {
            logger->sinks().push_back(g_file);
            logger->set_level(spdlog::level::info);
            logger->flush_on(spdlog::level::info);
        }
        return logger;
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered it first.
        return spdlog::get(target);
    }
}

void silence() {
    g_silent.store(true);
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().clear(); });
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(""));
}

Status to_file(const std::filesystem::path& path, std::size_t max_bytes) {
    try {
        // The log names the user's files: readable by the user alone, as is each new file the
        // rotation opens, whatever the umask.
        spdlog::file_event_handlers private_file;
        private_file.after_open = [](const spdlog::filename_t&, std::FILE* file) {
            if (file != nullptr) (void)::fchmod(::fileno(file), 0600);
        };
        auto sink =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), max_bytes, 1, false, private_file);
        std::lock_guard lock(g_file_mu);
        g_file = sink;
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            logger->sinks().push_back(sink);
            logger->set_level(spdlog::level::info);
            // The log is read while the program runs, and must survive an `_exit`.
            logger->flush_on(spdlog::level::info);
        });
        return {};
    } catch (const spdlog::spdlog_ex& e) {
        return error::Error::other(e.what());
    }
}

void flush() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

}  // namespace logging
