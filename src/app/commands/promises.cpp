// The people, promise and extraction commands: the people list and a person's page, the promise
// lists and their status, the track record and promise quality, the label export, and the
// user's extraction window. Each does its store work in one store step; the Reminders call that
// follows a status change runs only after the step has let go of the store.
#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "clocks.hpp"
#include "commands/table.hpp"
#include "db.hpp"
#include "graph.hpp"
#include "graph/export.hpp"
#include "graph/views.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "reminders.hpp"
#include "runtime.hpp"

namespace commands {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kPeopleLimit = 500;
constexpr std::int64_t kDefaultTrackDays = 90;
constexpr std::int64_t kMaxDays = 3650;

template <class T>
table::Reply as_json(Result<T> r) {
    if (!r) return r.take_error();
    return Json(*r);
}

// A signed decimal integer: optional "+" or "-", digits only, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return std::nullopt;
    }
    // Read with the sign so that the lowest value still fits.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

}  // namespace

namespace bodies {

Reply people_list(Call& c) {
    QL_ARG(query, c.args.opt_text("query"));
    const std::string q = query.value_or(std::string());
    return as_json(with_reader<std::vector<graph::PersonSummary>>(
        c.state, [&](db::Connection& conn) { return graph::people(conn, q, kPeopleLimit); }));
}

Reply person_detail(Call& c) {
    QL_ARG(key, c.args.text("key"));
    const std::int64_t now = clocks::get().now_s();
    auto detail = with_reader<std::optional<graph::PersonDetail>>(c.state, [&](db::Connection& conn) {
        return graph::person_detail(conn, key, now, shown_since(conn));
    });
    if (!detail) return detail.take_error();
    return *detail ? Json(**detail) : Json(nullptr);
}

Reply promises_list(Call& c) {
    QL_ARG(direction, c.args.opt_text("direction"));
    QL_ARG(include_done, c.args.opt_boolean("includeDone"));
    return as_json(with_reader<std::vector<graph::Fact>>(c.state, [&](db::Connection& conn) {
        return graph::promises(conn, direction, include_done.value_or(false), shown_since(conn));
    }));
}

Reply set_promise_status(Call& c) {
    QL_ARG(id, c.args.integer("id"));
    QL_ARG(status, c.args.text("status"));
    if (status != "open" && status != "done" && status != "dismissed") {
        return error::Error::other("unknown status " + status);
    }
    auto reminder = with_reader<std::optional<std::string>>(
        c.state, [&](db::Connection& conn) { return graph::set_fact_status(conn, id, status); });
    if (!reminder) return reminder.take_error();
    if (*reminder) {
        // The store is released by now: a slow Reminders run holds up no other store command.
        // The reminder staying as it was is no failure of the status change.
        const bool completed = status != "open";
        try {
            auto done = c.state.runtime->spawn_blocking(
                [id = **reminder, completed] { return reminders::set_completed(id, completed); });
            const Status changed = done.get();
            if (!changed) logging::get("vantel_lib::commands")->warn("reminder not updated: {}", changed.error().display());
        } catch (const std::exception& e) {
            logging::get("vantel_lib::commands")->warn("reminder not updated: {}", e.what());
        }
    }
    return Json(nullptr);
}

Reply track_record(Call& c) {
    QL_ARG(days, c.args.opt_integer("days"));
    const std::int64_t now = clocks::get().now_s();
    const std::int64_t n = days ? std::clamp<std::int64_t>(*days, 1, kMaxDays) : kDefaultTrackDays;
    return as_json(with_reader<graph::TrackRecord>(
        c.state, [&](db::Connection& conn) { return graph::track_record(conn, now, n); }));
}

Reply promise_quality(Call& c) {
    return as_json(with_reader<graph::PromiseQuality>(
        c.state, [](db::Connection& conn) { return graph::promise_quality(conn); }));
}

Reply export_labels(Call& c) {
    auto data = home::data_dir();
    if (!data) return data.take_error();
    const std::filesystem::path path = *data / "eval-labels.jsonl";
    auto written = with_reader<std::size_t>(c.state,
                                            [&](db::Connection& conn) { return graph::export_labels(conn, path); });
    if (!written) return written.take_error();
    // The reply is dumped with invalid UTF-8 replaced, which shows a path of other bytes.
    return Json::array({path.string(), static_cast<std::uint64_t>(*written)});
}

Reply set_extraction_days(Call& c) {
    QL_ARG(days, c.args.integer("days"));
    const std::int64_t clamped = std::clamp<std::int64_t>(days, 1, kMaxDays);
    const std::string text = std::to_string(clamped);
    auto done = with_reader<bool>(c.state, [&](db::Connection& conn) -> Result<bool> {
        // Not one transaction: what was written before a failure stays.
        QL_TRY(db::set_meta(conn, "extraction_days", text));
        auto shown = db::get_meta(conn, "extraction_shown_days");
        if (!shown) return shown.take_error();
        const std::int64_t shown_days = (*shown ? decimal(**shown) : std::nullopt).value_or(0);
        // A smaller window narrows the views at once; a larger one waits for the extractor.
        if (shown_days > clamped) QL_TRY(db::set_meta(conn, "extraction_shown_days", text));
        QL_TRY(db::set_meta(conn, "extraction_stopped", "0"));
        return true;
    });
    if (!done) return done.take_error();
    return Json(nullptr);
}

Reply set_extraction_stopped(Call& c) {
    QL_ARG(stopped, c.args.boolean("stopped"));
    auto done = with_reader<bool>(c.state, [&](db::Connection& conn) -> Result<bool> {
        QL_TRY(db::set_meta(conn, "extraction_stopped", stopped ? "1" : "0"));
        return true;
    });
    if (!done) return done.take_error();
    return Json(nullptr);
}

}  // namespace bodies
}  // namespace commands
