/*
 * Folds chat messages into one system text and one prompt: system contents are joined with nothing
 * between them, and every other message becomes an entry labelled "User: " or "Assistant: ".
 */
#include "cli_prompt.hpp"

#include <string_view>

namespace rag {

std::pair<std::string, std::string> as_cli_prompt(const std::vector<llm::ChatMessage>& messages) {
    std::string system;
    std::vector<std::string> entries;
    for (const auto& m : messages) {
        if (m.role == "system") {
            system += m.content;
        } else {
            entries.push_back((m.role == "assistant" ? "Assistant: " : "User: ") + m.content);
        }
    }
    if (entries.empty()) return {std::move(system), {}};

    std::string_view last = entries.back();
    static constexpr std::string_view kUserLabel = "User: ";
    while (last.starts_with(kUserLabel)) last.remove_prefix(kUserLabel.size());
    if (entries.size() == 1) return {std::move(system), std::string(last)};

    std::string prompt = "Earlier in this conversation:\n\n";
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        if (i > 0) prompt += "\n\n";
        prompt += entries[i];
    }
    prompt += "\n\n---\n\n";
    prompt += last;
    return {std::move(system), std::move(prompt)};
}

}  // namespace rag
