// Messages: reading chat.db into conversation windows.
#include "connectors/imessage.hpp"

#include <memory>

#include <spdlog/spdlog.h>

#include "home.hpp"
#include "logging.hpp"
#include "unicode.hpp"

namespace imessage {

namespace {

// Built on the first call and shared by every later call; initialising a function-local static is
// thread-safe.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::imessage");
    return logger;
}

}  // namespace

std::string full_disk_access_message(std::string_view source) {
    return "Quillet needs Full Disk Access to read " + std::string(source) +
           ". Open System Settings \xE2\x86\x92 Privacy & Security \xE2\x86\x92 Full Disk Access, turn on Quillet, "
           "then press Connect again.";
}

// Matches on the lower-cased display text, so the phrases are found whatever their case in
// SQLite's message. The first phrase found logs the original text and replaces the failure. When
// no phrase matches, a copy of `failure` comes back unchanged.
error::Error denied_or(const error::Error& failure, std::string_view source) {
    const std::string text = failure.display();
    const std::string lowered = unicode::lower(text);
    for (const char* phrase : {"authorization denied", "unable to open", "not permitted"}) {
        if (lowered.find(phrase) != std::string::npos) {
            log()->warn("{}: open failed: {}", source, text);
            return error::Error::other(full_disk_access_message(source));
        }
    }
    return failure;
}

// Only builds the path; whether the file exists or can be read shows up when it is opened.
Result<std::filesystem::path> default_db_path() {
    auto home = home::dir();
    if (!home) return home.take_error();
    return *home / "Library/Messages/chat.db";
}

}  // namespace imessage
