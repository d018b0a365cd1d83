// The promise-finding prompt and the lines of a window that the reply's checks read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "llm.hpp"

namespace extractor {

// The two messages that ask a model for the promises, decisions and fulfilments of one window:
// the system text (the fixed task, with the fulfilment rule when `open_promises` is not empty
// and the user's dismissed quotes when there are any) and the user text (the excerpt's date in
// local time, its title and content, then the open promises with their ids). Stored texts are
// written on one line each. Pure apart from the local time zone; never fails.
std::vector<llm::ChatMessage> messages(std::string_view title, std::string_view content, std::int64_t window_time,
                                       const std::vector<graph::OpenPromise>& open_promises,
                                       const std::vector<std::string>& dismissed_quotes);

// The stored texts `messages` carries besides the excerpt, each exactly as it is written there:
// the dismissed quotes, then the open promises. What the sharing log records of them. Pure.
std::vector<std::string> carried_lines(const std::vector<graph::OpenPromise>& open_promises,
                                       const std::vector<std::string>& dismissed_quotes);

// The fixed parts of the system text (for tests and the Apple reader's callers).
std::string_view base_prompt();
std::string_view fulfilled_addition();

// One line of a window: its speaker (none for a header line, or a chat line without one) and
// its text.
struct Line {
    std::optional<std::string> speaker;
    std::string text;
    bool operator==(const Line&) const = default;
};

// The window's lines, in order; blank lines are skipped and the others kept untrimmed. A line
// "[time] Name: text" gives the speaker Name; a mail header line ("From: ", "To: ",
// "Subject: ") has no speaker and no text; any other line is `sender`'s (none in chats). Pure.
std::vector<Line> lines(std::string_view content, const std::optional<std::string>& sender);

}  // namespace extractor
