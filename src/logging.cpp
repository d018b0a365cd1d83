/*
 * Hands out named spdlog loggers that write to standard error, or that have no sinks once silence
 * has run; silence also strips the sinks from every logger already registered and replaces the
 * default one.
 */
#include "logging.hpp"

#include <atomic>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace logging {

namespace {

std::atomic<bool> g_silent{false};

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    if (auto existing = spdlog::get(target)) return existing;
    try {
        // Checked on each creation, so a logger first asked for after silence never gets a sink.
        if (g_silent.load()) {
            auto sinkless = std::make_shared<spdlog::logger>(target);
            spdlog::register_logger(sinkless);
            return sinkless;
        }
        return spdlog::stderr_logger_mt(target);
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

}  // namespace logging
