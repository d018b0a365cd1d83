// Question answering: reading what a question asks, and every text the answer engines send to a
// language model (the answer prompt, follow-up rewriting, follow-up suggestions, and the Apple
// and command-line forms of the answer prompt).
//
// Everything declared here is a pure function of its arguments and, where it says so, of the
// current time read through `clocks::get()`; the local calendar is the process's time zone.
// Nothing here stores, logs or fails unless its declaration says so. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli_prompt.hpp"
#include "error.hpp"

namespace db {
struct SearchHit;
class Connection;
struct SharedConnection;
}  // namespace db
namespace llm {
struct ChatMessage;
class LlmClient;
}  // namespace llm
namespace runtime {
class Runtime;
}  // namespace runtime

namespace rag {

// ---------------------------------------------------------------------------------------------
// Question intent
// ---------------------------------------------------------------------------------------------

// A time span named by a question. Behaves as an enumeration (`rag::Window::Today`, switch,
// comparison) and carries the rule that turns it into a start time.
class Window {
public:
    enum Value { Today, Yesterday, Week, LastWeek, Month };

    constexpr Window(Value v) : v_(v) {}             // NOLINT: implicit by design
    constexpr operator Value() const { return v_; }  // NOLINT

    // The start of the window for `now` (both Unix seconds): local midnight of the date that lies
    // the window's days before now's local date (`Today` reaches back to the previous day while
    // the local time is before 05:00). A local midnight that occurs twice gives the earlier
    // instant; one that does not occur, or a date off the calendar, gives `now` minus the days
    // × 86400 (without the 05:00 rule). The window ends at `now`.
    std::int64_t since(std::int64_t now) const;

private:
    Value v_;
};

// What a question asks, read by fixed word lists; depends only on the question text.
struct Intent {
    std::vector<std::string> words;    // lower-cased, in question order, duplicates kept
    std::vector<std::string> sources;  // source ids named, in source-table order, each once
    bool latest = false;               // asks about the current or latest state
    bool upcoming = false;             // asks about what lies ahead
    bool promises = false;             // asks about promises or commitments
    std::optional<Window> window;      // a time span named by the question

    static Intent parse(std::string_view question);

    // Whether the question names the conversation with this display name.
    bool names_chat(std::string_view name) const;

    bool operator==(const Intent&) const = default;
};

// The words worth a full-text search: at least three characters, neither stop words nor the
// time and auxiliary cue words of `Intent::parse`; order and duplicates kept.
std::vector<std::string> keyword_words(const std::vector<std::string>& words);

// ---------------------------------------------------------------------------------------------
// Records received from the interface
// ---------------------------------------------------------------------------------------------

// Where to look: one source id, or one conversation's path prefix (up to its last "/"), or
// neither for everything.
struct Scope {
    std::optional<std::string> source;
    std::optional<std::string> chat;

    // From {"source", "chat"} (absent or null means not set, other keys ignored) or from
    // [source, chat]. Any other shape fails with an `Other` message naming "struct Scope".
    static Result<Scope> from_json(const nlohmann::json& value);
    // The same from JSON text; a key given twice is also a failure.
    static Result<Scope> from_json_text(std::string_view text);

    bool operator==(const Scope&) const = default;
};

// One earlier turn of a conversation, as it was shown. `shared`: the turn's text already went to
// a cloud model or Private Cloud.
struct Turn {
    std::string question;
    std::string answer;
    bool shared = false;

    // From {"question", "answer", "shared"} (shared absent or null means false, other keys
    // ignored) or from [question, answer] / [question, answer, shared]. Any other shape fails
    // with an `Other` message naming "struct Turn".
    static Result<Turn> from_json(const nlohmann::json& value);
    // The same from JSON text; a key given twice is also a failure.
    static Result<Turn> from_json_text(std::string_view text);

    bool operator==(const Turn&) const = default;
};

// A conversation's earlier turns, oldest first, from a JSON array of turns.
Result<std::vector<Turn>> turns_from_json(const nlohmann::json& value);
Result<std::vector<Turn>> turns_from_json_text(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Answer prompt
// ---------------------------------------------------------------------------------------------

// The chat messages of an answer: the system rules for the intent of `query` (the standalone
// question), the last four turns of `history` (oldest first), and the user message with the
// numbered excerpts of `hits` and the question as typed, with the notes the program can work
// out from the passages and the clock.
std::vector<llm::ChatMessage> build_conversation(std::string_view question, std::string_view query,
                                                 const std::vector<db::SearchHit>& hits,
                                                 const std::vector<Turn>& history);

// The question as a model reads it: `question` trimmed, followed by "\n(In context: {query})" when
// the trimmed `query` differs from it. What the sharing log records of a question sent.
std::string question_in_context(std::string_view question, std::string_view query);

// The capitalised words of `question` that look like names and that no passage mentions, in
// order of appearance, each once.
std::vector<std::string> missing_names(std::string_view question, const std::vector<db::SearchHit>& hits);

// The block of one passage as the prompts show it; `index` counts from 0 and is printed plus one.
std::string excerpt(std::size_t index, const db::SearchHit& hit, std::int64_t now);

// "Thu 10 Dec 2026, 2 days ago": the local date of `time` and its day relative to `now`'s local
// date. Empty when either lies off the calendar.
std::string when_label(std::int64_t time, std::int64_t now);

// `text` trimmed and cut to at most `limit` characters, "…" marking a cut.
std::string clip(std::string_view text, std::size_t limit);

// `text` without citation marks such as "[1]" or "[2, 3]".
std::string strip_citations(std::string_view text);

// The note about the previous turn that the Apple form puts before its prompt; nothing without
// a turn.
std::optional<std::string> conversation_note(const std::optional<Turn>& turn);

// ---------------------------------------------------------------------------------------------
// Follow-up rewriting and suggestions
// ---------------------------------------------------------------------------------------------

// The request (system, user) asking a model to rewrite `question` as a standalone question,
// given the last four turns of `history`.
std::vector<llm::ChatMessage> condense_messages(const std::vector<Turn>& history, std::string_view question);

// The standalone question to retrieve with: the model's cleaned reply, or the question as typed
// when the reply is unusable, either way passed through `keep_time_meaning`.
std::string parse_condensed(std::string_view reply, std::string_view question,
                            const std::vector<Turn>& history);

// `condensed`, or the question as typed (with the previous question in parentheses where there
// is one) when the rewrite lost the question's time meaning or a source kind.
std::string keep_time_meaning(std::string_view condensed, std::string_view question,
                              const std::vector<Turn>& history);

// `messages` with the follow-up rule appended to the first system message.
std::vector<llm::ChatMessage> with_followup_rules(std::vector<llm::ChatMessage> messages);

// The request (system, user) for follow-up questions after an answer; `sources` are the titles
// of the sources shown with the answer (the first six are used).
std::vector<llm::ChatMessage> followup_messages(std::string_view question, std::string_view answer,
                                                const std::vector<std::string>& sources);

// At most three follow-up questions read from the lines of `text`: cleaned, at most 120
// characters, distinct, never the question itself.
std::vector<std::string> parse_followups(std::string_view text, std::string_view question);

// The first non-blank line of a model reply without list marks, labels and quotes; nothing
// when that line cleans to nothing or there is no such line.
std::optional<std::string> clean_line(std::string_view text);

// The answer prompt for Apple's models as (instructions, prompt). `plain`: a plain-text answer
// with follow-ups after the marker; otherwise a structured reply. `note` goes before the prompt.
std::pair<std::string, std::string> apple_prompt(std::string_view question, std::string_view query,
                                                 const std::vector<db::SearchHit>& hits,
                                                 const std::optional<std::string>& note, bool plain);

// ---------------------------------------------------------------------------------------------
// Passage selection and retrieval
// ---------------------------------------------------------------------------------------------

// The passages a question is answered from: at most `k`, in final order, chosen from the store
// searches the intent calls for around the `query` vector (768 floats); the first store failure
// otherwise. Reads the store and the local time zone; changes nothing. Runs on the caller's
// thread and connection.
Result<std::vector<db::SearchHit>> select(db::Connection& conn, std::span<const float> query, const Intent& intent,
                                          std::size_t k, std::int64_t now, const Scope& scope);

// The start of the span of recent conversations that a question about tomorrow's plans reads
// (Unix seconds): the local midnight six days before the reference day, which is today's local
// date, or tomorrow's from 05:00 local time. A midnight that occurs twice gives the earlier
// instant; one that does not occur, or a date off the calendar, gives `now` minus seven days.
std::int64_t plans_cutoff(std::int64_t now);

// Characters of a question that retrieval reads (its intent, its keywords and its vector). A
// question is rarely longer; a pasted e-mail or document is, and its whole text would cost the
// store one full-text count per word and overrun the embedding server's batch. The whole
// question still goes to the model that answers.
inline constexpr std::size_t kMaxRetrievalChars = 2000;

// What retrieval reads of a trimmed question: its first `kMaxRetrievalChars` characters, with
// white space at the cut removed. Pure.
std::string retrieval_text(std::string_view question);

// The query-side embedding of `text` ("search_query: " + text) through the client's embedding
// server. Blocks until the server answers, or until `stop` (asked every 100 ms) says so.
Result<std::vector<float>> embed_query(const llm::LlmClient& client, std::string_view text,
                                       const llm::StopTest& stop = {});

// The passages for `question`: trimmed and cut to its `retrieval_text`, its intent read,
// embedded, then selected on one of the
// runtime's blocking threads while that thread holds the store's mutex (held for exactly the
// selection). Ready at once with an empty list for a blank question. The future never throws:
// every failure (the embedding request, the store, a task that could not run) is its error.
// Callable from any thread, including one outside the runtime (wait on the future there).
std::future<Result<std::vector<db::SearchHit>>> retrieve_scoped(runtime::Runtime& rt,
                                                                std::shared_ptr<db::SharedConnection> store,
                                                                std::shared_ptr<const llm::LlmClient> client,
                                                                std::string question, std::size_t k, Scope scope);

}  // namespace rag
