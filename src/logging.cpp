#include "logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace logging {

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    if (auto existing = spdlog::get(target)) return existing;
    try {
        return spdlog::stderr_logger_mt(target);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered it first.
        return spdlog::get(target);
    }
}

}  // namespace logging
