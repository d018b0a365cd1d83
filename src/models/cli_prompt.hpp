// The answer messages as the command-line model takes them: one system text and one prompt. It
// belongs with the answer's prompts (hence its namespace) but lives beside the model clients, as
// the command-line back-end turns any chat into this form.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "llm.hpp"

namespace rag {

// The answer messages as (system text, prompt text) for the command-line model.
std::pair<std::string, std::string> as_cli_prompt(const std::vector<llm::ChatMessage>& messages);

}  // namespace rag
