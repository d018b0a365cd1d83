// Reading the stored chat lines back.
#include <string>

#include "brief.hpp"

namespace brief {

// Splits "[stamp] speaker: text" at the first "] " and the first ": " after it; "[9:05] Me: ok"
// gives ("Me", "ok"). Lines without either separator give nothing.
std::optional<std::pair<std::string_view, std::string_view>> chat_line(std::string_view line) {
    if (line.empty() || line.front() != '[') return std::nullopt;
    auto rest = line.substr(1);
    const auto bracket = rest.find("] ");
    if (bracket == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(bracket + 2);
    const auto colon = rest.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{rest.substr(0, colon), rest.substr(colon + 2)};
}

}  // namespace brief
