// How a command answers: its one reply, and the channels a question streams its events on. The
// command layer and the window's page channel share these.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace commands {

// Sends one event's JSON text on a question's channel; false when it could not be delivered.
using EventSender = std::function<bool(const std::string& event_json)>;
// Turns the value of "onEvent" into the channel it names; nothing when it names none.
using ChannelLookup = std::function<std::optional<EventSender>(const nlohmann::json& value)>;
// Receives the one reply of an invocation: success with the result's JSON text, or failure with
// the error as a JSON string.
using ReplyFn = std::function<void(bool ok, std::string json_text)>;

}  // namespace commands
