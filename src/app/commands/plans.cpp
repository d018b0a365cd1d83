// The brief and plan commands: the daily brief and its going-quiet dismissals, the plan list,
// a plan's page, the request for a rebuild, the last rebuild's note and the user's corrections.
// The extractor thread rebuilds the plans; these commands only read them and leave requests.
#include <optional>
#include <string>

#include "brief.hpp"
#include "clocks.hpp"
#include "commands/table.hpp"
#include "db.hpp"
#include "topics.hpp"

namespace commands::bodies {
namespace {

using Json = nlohmann::ordered_json;

// Runs a store step that answers nothing.
Reply nothing(Call& c, const std::function<Status(db::Connection&)>& step) {
    auto done = with_reader<bool>(c.state, [&](db::Connection& conn) -> Result<bool> {
        QL_TRY(step(conn));
        return true;
    });
    if (!done) return done.take_error();
    return Json(nullptr);
}

}  // namespace

Reply daily_brief(Call& c) {
    const std::int64_t now = clocks::get().now_s();
    auto b = with_reader<brief::Brief>(c.state, [&](db::Connection& conn) { return brief::build(conn, now); });
    if (!b) return b.take_error();
    Json j;
    brief::to_json(j, *b);
    return j;
}

Reply dismiss_drift(Call& c) {
    QL_ARG(key, c.args.text("key"));
    return nothing(c, [&](db::Connection& conn) { return brief::dismiss_drift(conn, key); });
}

Reply topics_list(Call& c) {
    auto list = with_reader<std::vector<topics::TopicSummary>>(
        c.state, [](db::Connection& conn) { return topics::summaries(conn, std::nullopt); });
    if (!list) return list.take_error();
    Json out = Json::array();
    for (const auto& t : *list) out.push_back(t.to_json());
    return out;
}

Reply topic_detail(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    auto detail = with_reader<std::optional<topics::TopicDetail>>(
        c.state, [&](db::Connection& conn) { return topics::detail(conn, id, shown_since(conn)); });
    if (!detail) return detail.take_error();
    return *detail ? (*detail)->to_json() : Json(nullptr);
}

Reply refresh_topics(Call& c) {
    return nothing(c, [](db::Connection& conn) { return db::set_meta(conn, "topics_requested", "1"); });
}

Reply plans_health(Call& c) {
    // A read failure counts as no note: this command never fails on the store's account.
    auto note = with_reader<std::optional<std::string>>(c.state, [](db::Connection& conn) -> Result<std::optional<std::string>> {
        auto read = db::get_meta(conn, "plans_health");
        if (!read || !*read || (*read)->empty()) return std::optional<std::string>();
        return *read;
    });
    if (!note || !*note) return Json(nullptr);
    return Json(**note);
}

Reply plan_feedback(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    QL_ARG(kind, c.args.text("kind"));
    QL_ARG(path, c.args.opt_text("path"));
    return nothing(c, [&](db::Connection& conn) { return topics::give_feedback(conn, id, kind, path); });
}

}  // namespace commands::bodies
