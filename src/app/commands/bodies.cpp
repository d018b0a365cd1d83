// The bodies of the built commands: engine status, the cloud connection, search and
// conversations. Each reads its arguments in the table's order and answers its record's JSON.
#include "actions.hpp"
#include "commands/table.hpp"
#include "db.hpp"
#include "rag.hpp"
#include "runtime.hpp"

namespace commands::bodies {
namespace {

using Json = nlohmann::ordered_json;

// A non-object gets the standard invalid-type text. An object that `from_json` refuses gets this
// fixed description. `record` wraps either one in the frame's "invalid args" text.
Result<router::Settings> read_settings(const nlohmann::json& v) {
    if (!v.is_object()) return error::Error::other(args::invalid_type(v, "struct Settings"));
    if (auto s = router::Settings::from_json(v)) return *s;
    return error::Error::other(
        "invalid value: map, expected struct Settings with a choice of \"apple\", \"privateCloud\", \"local\", "
        "\"cloud\" or null and boolean autoPrivateCloud and privateCloudConsent");
}

// Types with a `to_json` member use it, and others convert through `nlohmann::ordered_json`.
// Failures pass through unchanged.
template <class T>
Reply as_json(Result<T> r) {
    if (!r) return r.take_error();
    if constexpr (requires { r->to_json(); }) {
        return r->to_json();
    } else {
        return Json(*r);
    }
}

}  // namespace

Reply search(Call& c) {
    QL_ARG(query, c.args.text("query"));
    QL_ARG(k, c.args.opt_count("k"));
    QL_ARG(scope, c.args.opt_record("scope", rag::Scope::from_json));
    return as_json(commands::search(c.state, query, k, scope));
}

Reply suggest_followups(Call& c) {
    QL_ARG(question, c.args.text("question"));
    QL_ARG(answer, c.args.text("answer"));
    // An absent source list is passed on as empty. An absent engine stays absent.
    QL_ARG(sources, c.args.opt_text_list("sources"));
    QL_ARG(engine, c.args.opt_text("engine"));
    return as_json(commands::suggest_followups(c.state, question, answer, sources.value_or(std::vector<std::string>{}),
                                               engine));
}

Reply ai_status(Call& c) {
    QL_ARG(refresh, c.args.opt_boolean("refresh"));
    // Without "refresh" the status is read with refresh off.
    return ai_status_of(c.state, refresh.value_or(false)).to_json();
}

Reply set_ai_settings(Call& c) {
    QL_ARG(settings, c.args.record("settings", read_settings));
    return as_json(commands::set_ai_settings(c.state, settings));
}

Reply llm_health(Call& c) { return commands::llm_health(c.state).to_json(); }

Reply cloud_status(Call& c) { return commands::cloud_status(c.state).to_json(); }

Reply cloud_connect(Call& c) {
    QL_ARG(provider, c.args.record("provider", cloud::provider_from_json));
    QL_ARG(api_key, c.args.opt_text("apiKey"));
    return as_json(commands::connect(c.state, provider, api_key));
}

Reply cloud_set_model(Call& c) {
    QL_ARG(model, c.args.text("model"));
    return as_json(commands::cloud_set_model(c.state, model));
}

Reply cloud_disconnect(Call& c) { return as_json(commands::cloud_disconnect(c.state)); }

Reply list_chats(Call& c) {
    // The chats are read first, and a failure returns before any address lookup.
    auto chats = commands::list_chats(c.state);
    if (!chats) return chats.take_error();
    // The addresses come from other applications' databases: read off the store's mutex.
    return c.state.runtime->spawn_blocking([&] { return chats_json(*chats, actions::conversation_address); }).get();
}

}  // namespace commands::bodies
