// The answer events of a question and the senders every answering road shares.
#include <exception>
#include <utility>

#include "commands/ask.hpp"
#include "db.hpp"
#include "jsonutil.hpp"
#include "logging.hpp"

namespace commands {
namespace {

using Json = nlohmann::ordered_json;

// Every named constructor below goes through here, pairing a kind with its data object.
AskEvent make(AskEvent::Kind kind, Json data) {
    AskEvent e;
    e.kind = kind;
    e.data = std::move(data);
    return e;
}

// The {"text": ...} object shared by the query, thinking, token, notice and replace events.
Json text_data(std::string_view text) {
    Json d = Json::object();
    d["text"] = std::string(text);
    return d;
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

AskEvent AskEvent::query(std::string_view text) { return make(Kind::Query, text_data(text)); }

// Each hit goes through its own JSON conversion; no hits give an empty "hits" array, never null.
AskEvent AskEvent::sources(const std::vector<db::SearchHit>& hits) {
    Json list = Json::array();
    for (const auto& h : hits) list.push_back(Json(h));
    Json d = Json::object();
    d["hits"] = std::move(list);
    return make(Kind::Sources, std::move(d));
}

AskEvent AskEvent::followups(const std::vector<std::string>& questions) {
    Json d = Json::object();
    d["questions"] = questions;
    return make(Kind::Followups, std::move(d));
}

AskEvent AskEvent::thinking(std::string_view text) { return make(Kind::Thinking, text_data(text)); }
AskEvent AskEvent::token(std::string_view text) { return make(Kind::Token, text_data(text)); }

// A missing label or note is sent as null, so the route event always carries all four keys.
AskEvent AskEvent::route(std::string_view engine, const std::optional<std::string>& label, std::uint64_t shared,
                         const std::optional<std::string>& note) {
    Json d = Json::object();
    d["engine"] = std::string(engine);
    d["label"] = or_null(label);
    d["shared"] = shared;
    d["note"] = or_null(note);
    return make(Kind::Route, std::move(d));
}

// Carries the request number, how many items would be shared and the label they would go to.
AskEvent AskEvent::confirm_share(std::uint64_t request, std::uint64_t count, std::string_view label) {
    Json d = Json::object();
    d["request"] = request;
    d["count"] = count;
    d["label"] = std::string(label);
    return make(Kind::ConfirmShare, std::move(d));
}

AskEvent AskEvent::consent(std::uint64_t request) {
    Json d = Json::object();
    d["request"] = request;
    return make(Kind::Consent, std::move(d));
}

AskEvent AskEvent::notice(std::string_view text) { return make(Kind::Notice, text_data(text)); }
AskEvent AskEvent::replace(std::string_view text) { return make(Kind::Replace, text_data(text)); }

// Timings are null when the answer has none; "stopped" tells whether the answer was cut short.
AskEvent AskEvent::done(const std::optional<Json>& timings, bool stopped) {
    Json d = Json::object();
    d["timings"] = timings ? *timings : Json(nullptr);
    d["stopped"] = stopped;
    return make(Kind::Done, std::move(d));
}

// The event names the page receives, one per kind.
std::string_view AskEvent::name() const {
    switch (kind) {
        case Kind::Query: return "query";
        case Kind::Sources: return "sources";
        case Kind::Followups: return "followups";
        case Kind::Thinking: return "thinking";
        case Kind::Token: return "token";
        case Kind::Route: return "route";
        case Kind::ConfirmShare: return "confirmShare";
        case Kind::Consent: return "consent";
        case Kind::Notice: return "notice";
        case Kind::Replace: return "replace";
        case Kind::Done: return "done";
    }
    // Reached only by a value outside the enum; it is named as a done event.
    return "done";
}

// The shape on the wire: {"event": name, "data": data}.
nlohmann::ordered_json AskEvent::to_json() const {
    Json j = Json::object();
    j["event"] = std::string(name());
    j["data"] = data;
    return j;
}

std::string AskEvent::text() const { return jsonutil::dump(to_json()); }

void AskChannel::send(const AskEvent& event) {
    // One send at a time keeps the events of one question in the order they were made, whichever
    // thread (the question's or an engine's callback) makes them.
    std::lock_guard lock(mu_);
    // A missing sender, a false return and an exception all end the same way: the event is dropped
    // and logged at debug level, and the question goes on, since nothing is thrown back to the
    // caller.
    try {
        if (!sender_ || !sender_(event.text())) {
            logging::get("commands")->debug("answer event {} dropped", event.name());
        }
    } catch (const std::exception& e) {
        logging::get("commands")->debug("answer event {} dropped: {}", event.name(), e.what());
    } catch (...) {
        logging::get("commands")->debug("answer event {} dropped", event.name());
    }
}

// True once the shared counter no longer holds this request's number: for request 7, a counter
// moved on to 8 stops it. The test holds its own share of the counter, so it stays valid however
// long the engine keeps it.
engine::StopTest stop_test(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t request) {
    return [counter = std::move(counter), request] { return counter->load(std::memory_order_seq_cst) != request; };
}

// Holds the channel by reference, so the channel must outlive every use of the sink; each text
// piece becomes the event of its kind.
engine::Sink text_sink(AskChannel& channel) {
    return [&channel](const engine::TextEvent& piece) {
        switch (piece.kind) {
            case engine::TextEvent::Kind::Delta: channel.send(AskEvent::token(piece.text)); break;
            case engine::TextEvent::Kind::Replace: channel.send(AskEvent::replace(piece.text)); break;
            case engine::TextEvent::Kind::Thinking: channel.send(AskEvent::thinking(piece.text)); break;
        }
    };
}

// A fixed answer in the same shape a streamed one ends with: sources, the whole text as one token,
// then done with no timings and not stopped.
void say(AskChannel& channel, const std::vector<db::SearchHit>& hits, std::string_view text) {
    channel.send(AskEvent::sources(hits));
    channel.send(AskEvent::token(text));
    channel.send(AskEvent::done(std::nullopt, false));
}

// Done always comes last. A replace event resends the full text when the answer asks for it, and
// followups are sent only for an answer that was not stopped and has some.
void finish_answer(AskChannel& channel, const engine::Answer& answer) {
    if (answer.replace) channel.send(AskEvent::replace(answer.text));
    if (!answer.stopped && !answer.followups.empty()) channel.send(AskEvent::followups(answer.followups));
    channel.send(AskEvent::done(answer.stats, answer.stopped));
}

// One overload per engine type, each with the same body, so every engine streams through the same
// sink and stop test.
Result<engine::Answer> stream_answer(const engine::LocalEngine& engine, const engine::Question& question,
                                     const engine::Fitted& fitted, AskChannel& channel, const engine::StopTest& stop) {
    return engine.answer(question, fitted, text_sink(channel), stop);
}

Result<engine::Answer> stream_answer(const engine::AppleEngine& engine, const engine::Question& question,
                                     const engine::Fitted& fitted, AskChannel& channel, const engine::StopTest& stop) {
    return engine.answer(question, fitted, text_sink(channel), stop);
}

Result<engine::Answer> stream_answer(const engine::CloudEngine& engine, const engine::Question& question,
                                     const engine::Fitted& fitted, AskChannel& channel, const engine::StopTest& stop) {
    return engine.answer(question, fitted, text_sink(channel), stop);
}

}  // namespace commands
