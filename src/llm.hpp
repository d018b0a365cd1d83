// The client of the local chat and embedding servers, and the chat message every model
// back-end takes.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace llm {

// One chat message: a role ("system", "user" or "assistant") and its text.
struct ChatMessage {
    std::string role;
    std::string content;

    static ChatMessage system(std::string text) { return {"system", std::move(text)}; }
    static ChatMessage user(std::string text) { return {"user", std::move(text)}; }
    static ChatMessage assistant(std::string text) { return {"assistant", std::move(text)}; }

    bool operator==(const ChatMessage&) const = default;
};

// JSON form: {"role": …, "content": …}.
inline void to_json(nlohmann::json& j, const ChatMessage& m) {
    j = nlohmann::json{{"role", m.role}, {"content", m.content}};
}
inline void to_json(nlohmann::ordered_json& j, const ChatMessage& m) {
    j = nlohmann::ordered_json{{"role", m.role}, {"content", m.content}};
}

}  // namespace llm
