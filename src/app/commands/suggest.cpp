// The suggested action after an answer: a question that reads like a request to do something is
// turned into a reminder, an event or a message to offer under the answer. The model that reads
// it follows the engine that answered, and the question goes to a cloud model without asking
// only when the sharing rules do not ask first; nothing is stored and nothing is logged.
#include <optional>
#include <string>
#include <vector>

#include "actions.hpp"
#include "chatmodel.hpp"
#include "clocks.hpp"
#include "commands/table.hpp"
#include "engine.hpp"
#include "llm.hpp"
#include "timefmt.hpp"
#include "unicode.hpp"

namespace commands {
namespace {

constexpr std::size_t kAnswerChars = 2500;
constexpr std::uint32_t kSmallTokens = 200;
constexpr std::uint32_t kCloudTokens = 8000;

constexpr const char* kActionPrompt =
    "Decide whether the user is asking their assistant to do one of these:\n"
    "0. Remind them to do something, or add a to-do (\"remind me to call Dovrin tomorrow\", \"add pick up the cake to "
    "my reminders\"): reply {\"kind\": \"reminder\", \"title\": \"the to-do, starting with a verb\", \"date\": "
    "\"YYYY-MM-DD\" or null, \"time\": \"HH:MM\" or null, \"notes\": \"one line or null\"}.\n"
    "1. Put an event or meeting on their calendar: reply {\"kind\": \"event\", \"title\": \"short title\", \"date\": "
    "\"YYYY-MM-DD\", \"time\": \"HH:MM\" or null for all day, \"durationMinutes\": 60, \"notes\": \"one line or "
    "null\"}. Resolve relative dates (\"Friday\", \"tomorrow\") from today's date; take details from the assistant's "
    "answer when the request refers to them.\n"
    "2. Write, reply or send a message to a person or group: reply {\"kind\": \"message\", \"person\": \"their name as "
    "written\", \"instruction\": \"what the message should say, in a few words\"}.\n"
    "Otherwise reply {\"kind\": \"none\"}. Questions about the past (\"what did Tamsin send?\") are not actions. Reply "
    "with JSON only.";

}  // namespace

namespace bodies {

Reply suggest_action(Call& c) {
    QL_ARG(question, c.args.text("question"));
    QL_ARG(answer, c.args.text("answer"));
    QL_ARG(engine, c.args.opt_text("engine"));
    using Json = nlohmann::ordered_json;
    if (!actions::sounds_like_action(question)) return Json(nullptr);

    const std::string today = timefmt::format(clocks::get().now_s(), "%A %-d %B %Y");
    const std::string request = "Today is " + today + ".\nThe user asked: " + question +
                                "\nThe assistant answered: " + unicode::take_chars(answer, kAnswerChars);
    const std::vector<llm::ChatMessage> messages{llm::ChatMessage::system(kActionPrompt),
                                                 llm::ChatMessage::user(request)};

    Result<std::string> reply = std::string();
    if (engine && (*engine == "apple" || *engine == "privateCloud")) {
        // Always the on-device model; its failure only means no suggestion.
        reply = engine::AppleEngine::complete(kActionPrompt, request, kSmallTokens);
        if (!reply) return Json(nullptr);
    } else if (const bool cloud_only = chatmodel::cloud_only(); cloud_only || (engine && *engine == "cloud")) {
        // While the user is asked before sharing, only a question the cloud model just answered,
        // which the user chose to share, may go there; a cloud-only Mac has no other model.
        const bool chosen = engine && *engine == "cloud";
        if (!chosen && c.state.sharing_copy().confirm_before_sending) return Json(nullptr);
        auto model = c.state.cloud();
        if (!model) return model.take_error();
        reply = model->complete_json(messages, kCloudTokens);
    } else {
        reply = c.state.llm->complete_json(messages, kSmallTokens);
    }
    if (!reply) return reply.take_error();

    auto action = with_reader<std::optional<actions::Action>>(
        c.state, [&](db::Connection& conn) { return actions::parse_action(conn, *reply); });
    if (!action) return action.take_error();
    return *action ? actions::to_json(**action) : Json(nullptr);
}

}  // namespace bodies
}  // namespace commands
