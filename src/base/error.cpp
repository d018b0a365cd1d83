/*
 * Renders an `Error` as text in three forms: a user sentence that prefixes the failure kind, a log
 * line naming the variant and its payload fields, and the bare library message as the cause. Each
 * switch reads the payload through the accessor that matches `kind()`, so the pointer it
 * dereferences is the active alternative. `to_json` and `to_json_string` build on `display`.
 */
#include "error.hpp"

#include <nlohmann/json.hpp>

namespace error {
namespace {

// Turns a string into a quoted, escaped JSON string literal. Invalid UTF-8 bytes become U+FFFD
// instead of throwing, so `debug` can print any message.
std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string Error::display() const {
    switch (kind()) {
        case Kind::Db: return "database: " + db()->message;
        case Kind::Http: return "network: " + http()->message;
        case Kind::Io: return "io: " + io()->message;
        case Kind::Watch: return "file watcher: " + watch()->message;
        case Kind::Apple: return apple_error()->user_message();
        case Kind::Other: return *other_text();
    }
    return {};
}

std::string Error::debug() const {
    switch (kind()) {
        case Kind::Db:
            return "Db(SqliteFailure { code: " + std::to_string(db()->code) + ", message: " + quoted(db()->message) + " })";
        case Kind::Http:
            return "Http(HttpFailure { curl_code: " + std::to_string(http()->curl_code) +
                   ", status: " + std::to_string(http()->status) + ", message: " + quoted(http()->message) + " })";
        case Kind::Io:
            return "Io(Os { category: " + quoted(io()->code.category().name()) + ", code: " +
                   std::to_string(io()->code.value()) + ", message: " + quoted(io()->message) + " })";
        case Kind::Watch: return "Watch(" + quoted(watch()->message) + ")";
        case Kind::Apple: return "Apple(" + apple_error()->debug() + ")";
        case Kind::Other: return "Other(" + quoted(*other_text()) + ")";
    }
    return {};
}

nlohmann::json Error::to_json() const { return nlohmann::json(display()); }

std::string Error::to_json_string() const {
    return to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> Error::cause() const {
    switch (kind()) {
        case Kind::Db: return db()->message;
        case Kind::Http: return http()->message;
        case Kind::Io: return io()->message;
        case Kind::Watch: return watch()->message;
        // Apple and Other carry their own sentence, so there is no separate library text to
        // report.
        case Kind::Apple:
        case Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace error
