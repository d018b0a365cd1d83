// Writing to a person: the channel of their latest conversation, a draft of the next message by
// the cloud model (when the sharing rules let the conversation leave this Mac) or the local chat
// model, and handing a message to the conversation's application. Nothing is ever sent from
// here; the user sends it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "actions.hpp"
#include "chatmodel.hpp"
#include "clocks.hpp"
#include "commands/table.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "privacy.hpp"
#include "router.hpp"
#include "runtime.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNoConversation = "There's no conversation to reply in.";
// The local chat server did not answer at all: which model the draft needs, not the transfer's
// error. A conversation that may leave this Mac could also be drafted by a cloud model.
constexpr const char* kNoLocalModel =
    "Drafting this message needs Quillet's model on this Mac, and it isn't running. Set it up in Settings "
    "\u2192 Models.";
constexpr const char* kNoModelAtAll =
    "Drafting this message needs a model: Quillet's model on this Mac isn't running, and no cloud model is "
    "connected. Set one up in Settings \u2192 Models.";
// The same two where this build cannot get Quillet's model, so no set-up could mend them: what can
// draft here instead is a chat server of the user's own, or, for a conversation the sharing rules
// let leave this Mac, a cloud model.
constexpr const char* kNoLocalModelHere =
    "Drafting this message needs a model on this Mac, and none is running. To draft here, run a chat server of "
    "your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this Mac) and reopen Quillet.";
constexpr const char* kNoModelAtAllHere =
    "Drafting this message needs a model: none is running on this Mac, and no cloud model is connected. Connect a "
    "cloud model in Settings \u2192 Models, or run a chat server of your own (at the address in VANTEL_CHAT_URL, or "
    "on port 8080 of this Mac) and reopen Quillet.";
constexpr std::size_t kOpenLines = 5;
constexpr std::uint32_t kLocalTokens = 400;
constexpr float kLocalTemperature = 0.6f;
constexpr std::uint32_t kCloudTokens = 8000;

constexpr const char* kDraftPrompt =
    "You write a message for the user to send. The conversation so far is below; lines from \"Me\" are the user.\n"
    "Write only the text the user would send next: short and natural, in the same language, script and tone the "
    "user uses in this conversation (Roman Urdu if they write in it), with no quotes, notes or explanation. For "
    "email, write just the body.\n"
    "Never invent facts, links, amounts, times or attachments that aren't in the conversation or the request; where "
    "one is needed and unknown, write a placeholder in brackets like [link] or [time].";

// One "still open" line and the conversation its promise was found in.
struct OpenLine {
    std::string text;
    std::string source;
    std::string path;
};

// What drafting knows about a person, read in one store step: the newest open promises for a
// draft made here, and the newest of those whose own conversation may leave this Mac for one
// made by a cloud model.
struct DraftContext {
    actions::Channel channel;
    std::string name;
    std::string tail;
    std::vector<OpenLine> open_lines;
    std::vector<OpenLine> shareable_lines;
};

std::string first_word(const std::string& name) {
    const auto start = name.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string::npos) return name;
    const auto end = name.find_first_of(" \t\n\r\f\v", start);
    return name.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

Result<std::optional<std::string>> person_name(db::Connection& conn, const std::string& key) {
    auto stmt = db::detail::cached(conn, "SELECT name FROM persons WHERE key = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(key));
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<std::string>();
    auto name = stmt->text(0);
    if (!name) return name.take_error();
    return std::optional<std::string>(std::move(*name));
}

// A promise line goes to a cloud model only when its own conversation may: the person's other
// chats can be private, or of a source that is not shared, whatever the conversation replied in.
Result<std::pair<std::vector<OpenLine>, std::vector<OpenLine>>> open_lines(db::Connection& conn, const std::string& key,
                                                                            const std::string& first,
                                                                            const privacy::SharingRules& rules) {
    auto stmt = db::detail::cached(conn,
                                   "SELECT direction, text, due, source, path FROM facts WHERE person_key = ?1 AND "
                                   "kind = 'promise' AND status = 'open' ORDER BY ts DESC");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(key));
    std::vector<OpenLine> all;
    std::vector<OpenLine> shareable;
    while (all.size() < kOpenLines || shareable.size() < kOpenLines) {
        auto row = stmt->step();
        if (!row) return row.take_error();
        if (!*row) break;
        auto direction = stmt->text(0);
        auto text = stmt->text(1);
        auto due = stmt->optional_int64(2);
        auto source = stmt->text(3);
        auto path = stmt->text(4);
        // A row that does not read this way is skipped, not a failure.
        if (!direction || !text || !due || !source || !path) continue;
        const std::string who = *direction == "me" ? "You promised" : first + " promised";
        std::string when;
        if (*due) when = " (due " + timefmt::format(**due, "%a %-d %b") + ")";
        OpenLine line{"- " + who + ": " + *text + when, std::move(*source), std::move(*path)};
        if (shareable.size() < kOpenLines && rules.allows_path(line.source, line.path)) shareable.push_back(line);
        if (all.size() < kOpenLines) all.push_back(std::move(line));
    }
    return std::pair{std::move(all), std::move(shareable)};
}

Result<DraftContext> draft_context(db::Connection& conn, const std::string& key, const privacy::SharingRules& rules) {
    auto channel = actions::channel_for(conn, key);
    if (!channel) return channel.take_error();
    if (!*channel) return error::Error::other(kNoConversation);
    auto name = person_name(conn, key);
    if (!name) return name.take_error();
    if (!*name) return error::Error(error::DbFailure{SQLITE_DONE, "Query returned no rows"});
    auto tail = actions::conversation_tail(conn, (*channel)->prefix);
    if (!tail) return tail.take_error();
    auto lines = open_lines(conn, key, first_word(**name), rules);
    if (!lines) return lines.take_error();
    return DraftContext{std::move(**channel), std::move(**name), std::move(*tail), std::move(lines->first),
                        std::move(lines->second)};
}

std::string label_of(const actions::Channel& channel) {
    if (channel.kind == "mail") return "Email thread";
    return channel.is_group ? "Group chat" : "Chat";
}

// The reply without surrounding white space and double quotes.
std::string cleaned(const std::string& reply) {
    std::string s = unicode::trim(reply);
    const auto start = s.find_first_not_of('"');
    if (start == std::string::npos) return {};
    const auto end = s.find_last_not_of('"');
    return unicode::trim(s.substr(start, end - start + 1));
}

// Whether set-up could give this machine Quillet's model; a state that says nothing counts as yes.
bool local_model_obtainable(const AppState& state) {
    if (!state.chat_model) return true;
    const chatmodel::ChatModelStatus chat = state.chat_model->status();
    return router::local_obtainable(chatmodel::state_text(chat.state), chat.downloadable);
}

template <class F>
auto on_blocking_thread(AppState& state, F fn) -> decltype(fn()) {
    return state.runtime->spawn_blocking(std::move(fn)).get();
}

// The drafting prompt and request.
std::vector<llm::ChatMessage> draft_messages(const std::string& label, const std::string& name, const std::string& tail,
                                             const std::vector<OpenLine>& open, const std::optional<std::string>& instruction,
                                             std::int64_t now) {
    std::string ask = instruction ? unicode::trim(*instruction) : std::string();
    if (ask.empty()) ask = "Reply to their latest message.";
    std::string section;
    if (!open.empty()) {
        section = "\n\nStill open between you (not done yet):\n";
        for (std::size_t i = 0; i < open.size(); ++i) section += (i ? "\n" : "") + open[i].text;
    }
    const std::string today = timefmt::format(now, "%A %-d %B %Y");
    return {llm::ChatMessage::system(kDraftPrompt),
            llm::ChatMessage::user(label + " with " + name + ":\n" + tail + section + "\n\nToday is " + today + ". " + ask)};
}

}  // namespace

namespace bodies {

Reply message_channel(Call& c) {
    QL_ARG(key, c.args.text("key"));
    auto channel = with_reader<std::optional<actions::Channel>>(
        c.state, [&](db::Connection& conn) { return actions::channel_for(conn, key); });
    if (!channel) return channel.take_error();
    return *channel ? (*channel)->to_json() : Json(nullptr);
}

Reply open_message(Call& c) {
    QL_ARG(key, c.args.text("key"));
    QL_ARG(text, c.args.text("text"));
    QL_ARG(subject, c.args.opt_text("subject"));
    // Only the channel is found under the store's mutex; a slow application holds up nothing.
    auto channel = with_reader<std::optional<actions::Channel>>(
        c.state, [&](db::Connection& conn) { return actions::channel_for(conn, key); });
    if (!channel) return channel.take_error();
    if (!*channel) return error::Error::other(kNoConversation);
    auto opened = on_blocking_thread(c.state, [&] { return actions::open_message(**channel, text, subject); });
    if (!opened) return opened.take_error();
    return Json(*opened);
}

Reply draft_message(Call& c) {
    QL_ARG(key, c.args.text("key"));
    QL_ARG(instruction, c.args.opt_text("instruction"));
    const privacy::SharingRules rules = c.state.sharing_copy();
    auto context =
        with_reader<DraftContext>(c.state, [&](db::Connection& conn) { return draft_context(conn, key, rules); });
    if (!context) return context.take_error();
    const DraftContext& ctx = *context;
    const std::string label = label_of(ctx.channel);
    const std::int64_t now = clocks::get().now_s();
    const bool shareable = rules.allows_path(ctx.channel.kind, ctx.channel.prefix + "/x");

    std::optional<cloud::Cloud> model;
    bool cloud_failed = false;
    if (shareable && !rules.confirm_before_sending) {
        auto built = c.state.cloud();
        if (built) {
            model.emplace(std::move(*built));
        } else {
            cloud_failed = true;
        }
    }

    Result<std::string> reply = std::string();
    std::string drafted_by;
    if (!model) {
        if (chatmodel::cloud_only()) {
            return error::Error::other(words::here(
                cloud_failed ? "This Mac drafts with a cloud model. Connect one in Settings \u2192 Answer with."
                             : "This conversation stays on this Mac, and this Mac drafts with a cloud model. Allow it "
                               "in Settings \u2192 Privacy to draft here."));
        }
        reply = c.state.llm->complete(draft_messages(label, ctx.name, ctx.tail, ctx.open_lines, instruction, now),
                                      kLocalTokens, kLocalTemperature);
        if (!reply && reply.error().http() && reply.error().http()->connection_refused) {
            const bool obtainable = local_model_obtainable(c.state);
            const char* text = cloud_failed ? (obtainable ? kNoModelAtAll : kNoModelAtAllHere)
                                            : (obtainable ? kNoLocalModel : kNoLocalModelHere);
            return error::Error::other(words::here(text));
        }
        drafted_by = "this Mac";
    } else {
        drafted_by = model->label();
        // Logged before anything leaves: the conversation tail and every promise line sent.
        std::vector<db::SearchHit> passages;
        db::SearchHit passage;
        passage.path = ctx.channel.prefix;
        passage.source = ctx.channel.kind;
        passage.title = label + " with " + ctx.name;
        passage.heading = passage.title;
        passage.content = ctx.tail;
        passages.push_back(std::move(passage));
        for (const auto& line : ctx.shareable_lines) {
            db::SearchHit promise;
            promise.path = line.path;
            promise.source = line.source;
            promise.title = "Still open between you";
            promise.heading = promise.title;
            promise.content = line.text;
            passages.push_back(std::move(promise));
        }
        const auto entry = privacy::SharedEntry::make(drafted_by, "Draft a message to " + ctx.name, passages);
        if (auto logged = privacy::append_log(c.state.shared_log_file, entry); !logged) {
            logging::get("vantel_lib::commands")->warn("shared log: {}", logged.error().display());
        }
        reply = model->complete(draft_messages(label, ctx.name, ctx.tail, ctx.shareable_lines, instruction, now),
                                kCloudTokens);
    }
    if (!reply) return reply.take_error();
    std::string text = cleaned(*reply);
    if (text.empty()) return error::Error::other("The model didn't write anything. Try again.");
    return Draft{std::move(text), std::move(drafted_by)}.to_json();
}

}  // namespace bodies
}  // namespace commands
