// The rows of the question road: "ask", "cancel_ask" and "confirm_share".
#include "commands/ask.hpp"
#include "commands/table.hpp"

namespace commands::bodies {

// Arguments are read in the table's order, and `QL_ARG` returns the first failure. "onEvent" is
// read last, so argument errors come before the channel is looked up.
Reply ask(Call& c) {
    QL_ARG(question, c.args.text("question"));
    QL_ARG(k, c.args.opt_count("k"));
    QL_ARG(think, c.args.opt_boolean("think"));
    // Kept in its result: moving the optional list out trips a false warning of g++ 12.
    auto history = c.args.opt_record("history", rag::turns_from_json);
    if (!history.ok()) return history.take_error();
    QL_ARG(scope, c.args.opt_record("scope", rag::Scope::from_json));
    QL_ARG(engine, c.args.opt_text("engine"));
    QL_ARG(conversation, c.args.opt_text("conversation"));
    QL_ARG(on_event, c.args.channel("onEvent"));

    AskArgs a;
    a.question = std::move(question);
    a.k = k;
    a.think = think.value_or(false);
    // The result holds an optional list. An absent or null "history" leaves the question with no
    // earlier turns.
    if (history->has_value()) a.history = std::move(**history);
    // An absent or null "scope" keeps the default scope.
    if (scope) a.scope = std::move(*scope);
    a.engine = std::move(engine);
    a.conversation = std::move(conversation);
    AskChannel channel(std::move(on_event));
    // A failure of `ask` becomes the reply. On success the reply is null, since the answer travels
    // as events on "onEvent".
    QL_TRY(commands::ask(c.state, a, channel));
    return nlohmann::ordered_json(nullptr);
}

Reply cancel_ask(Call& c) {
    commands::cancel_ask(c.state);
    return nlohmann::ordered_json(nullptr);
}

Reply confirm_share(Call& c) {
    // "request" must be a non-negative whole number. A number with no waiting question is ignored.
    QL_ARG(request, c.args.count("request"));
    QL_ARG(decision, c.args.text("decision"));
    commands::confirm_share(c.state, request, decision);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace commands::bodies
