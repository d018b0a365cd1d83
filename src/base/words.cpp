#include "words.hpp"

#include <regex>
#include <utility>
#include <vector>

namespace words {

namespace {

// Applied in order: the longer phrases first, so that the general "this Mac" does not split them.
const std::vector<std::pair<std::regex, std::string>>& linux_words() {
    static const std::vector<std::pair<std::regex, std::string>> table = {
        {std::regex(R"(WhatsApp for Mac\b)"), "WhatsApp"},
        {std::regex(R"(Mac's Keychain)"), "computer's keyring"},
        {std::regex(R"(\bthe Keychain\b)"), "the keyring"},
        {std::regex(R"(\b(this|This|your|their|a new|unlocked) Mac\b)"), "$1 computer"},
    };
    return table;
}

}  // namespace

std::string for_platform(std::string_view text, Platform p) {
    std::string out(text);
    if (p == Platform::Mac) return out;
    for (const auto& [pattern, replacement] : linux_words()) out = std::regex_replace(out, pattern, replacement);
    return out;
}

}  // namespace words
