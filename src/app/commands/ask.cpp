// The command "ask" on the local and cloud roads, the rewrite of a follow-up question, and the
// share decision: "confirm_share" hands it over, `wait_for_decision` waits for it.
#include <algorithm>
#include <chrono>
#include <utility>

#include "chatmodel.hpp"
#include "clocks.hpp"
#include "cloud.hpp"
#include "commands/ask.hpp"
#include "commands/ask_detail.hpp"
#include "db.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "privacy.hpp"
#include "runtime.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace commands {
namespace {

// The reply limits passed to `complete` for a follow-up rewrite: 80 tokens when the local server
// rewrites, 120 when a cloud model does.
constexpr std::uint32_t kLocalCondenseTokens = 80;
constexpr std::uint32_t kCloudCondenseTokens = 120;
// `wait_for_decision` gives up after 600 seconds and receives for at most 250 ms at a time, so a
// stop or the deadline is noticed within about a quarter second. That is up to 2400 polls for one
// question.
constexpr std::chrono::seconds kDecisionWait{600};
constexpr std::chrono::milliseconds kDecisionPoll{250};

// These fixed sentences pass through `words::here` before use. The first is the failure of "ask"
// on a cloud-only machine with no cloud connection. The other two are the answer when every match
// must stay on this machine.
constexpr std::string_view kCloudOnlyUnconnected =
    "This Mac answers with a cloud model. Connect one in Settings \u2192 Answer with.";
constexpr std::string_view kPrivateCloudOnly =
    "The matches for this question are private to this Mac, and this Mac answers with a cloud model. Allow "
    "that source in Settings \u2192 Privacy, or ask about something else.";
constexpr std::string_view kPrivateNoLocal =
    "The matches for this question are private to this Mac, and the local model isn't running. Start it in "
    "Settings, or change what the cloud can read.";

}  // namespace

namespace detail {

// The clamp happens before the cast to `size_t`, so any `uint64_t` fits. For example, absent gives
// 4, 0 gives 1, 7 stays 7 and 25 gives 10.
std::size_t clamp_k(std::optional<std::uint64_t> k) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(k.value_or(kDefaultAskK), 1, kMaxAskK));
}

// The "nothing indexed" sentence is chosen only when the scope names neither a source nor a chat.
// A scope that names either one gets the "try everything" sentence.
std::string_view nothing_found(const rag::Scope& scope) {
    if (!scope.source && !scope.chat) {
        return "Nothing is indexed yet. Add a documents folder or connect a source in Settings.";
    }
    return "Nothing in this source matches yet. Try searching everything.";
}

Result<std::vector<db::SearchHit>> retrieve(AppState& state, const std::string& query, std::size_t k,
                                            const rag::Scope& scope, const engine::StopTest& stop) {
    // A query that is blank after trimming and `retrieval_text` returns no hits without calling
    // the embedding server. The same text feeds both the intent and the embedding.
    const std::string trimmed = rag::retrieval_text(unicode::trim(query));
    if (trimmed.empty()) return std::vector<db::SearchHit>{};
    const rag::Intent intent = rag::Intent::parse(trimmed);
    // The embedding request runs on the question's own thread; only the selection waits for the
    // store, in the store queue, so a question never holds the store while the server answers.
    auto vector = rag::embed_query(*state.llm, trimmed, stop);
    if (!vector) return vector.take_error();
    // The current time is read in seconds, once, from the program's clock and handed to
    // `rag::select`.
    const std::int64_t now = clocks::get().now_s();
    return with_reader<std::vector<db::SearchHit>>(
        state, [&](db::Connection& conn) { return rag::select(conn, *vector, intent, k, now, scope); });
}

// One pass puts each hit into exactly one list and keeps the original order. For example, hits A
// (allowed), B (not), C (allowed) give shareable [A, C] and kept [B].
Split split_by_rules(const privacy::SharingRules& rules, const std::vector<db::SearchHit>& hits) {
    Split s;
    for (const auto& h : hits) (rules.allows(h) ? s.shareable : s.kept).push_back(h);
    return s;
}

// A failed append only warns, so the caller goes on to send the passages whether or not the entry
// was written.
void log_shared(AppState& state, const std::string& to, std::string_view question,
                const std::vector<db::SearchHit>& passages, const std::optional<std::string>& conversation) {
    const auto entry = privacy::SharedEntry::make(to, question, passages).in_conversation(conversation);
    auto written = privacy::append_log(state.shared_log_file, entry);
    if (!written) logging::get("commands")->warn("shared log: {}", written.error().display());
}

}  // namespace detail

// The local server is tried first unless the machine is cloud-only. Its success ends the call, so
// a cloud rewrite happens only when the local one was skipped or failed. For example, with two
// earlier turns of which one was never shared, the local rewrite becomes `query` and `shared`
// falls back to the trimmed question.
Condensed condense(const llm::LlmClient& client, const std::vector<rag::Turn>& history,
                   const std::vector<rag::Turn>& shared, std::string_view question, const cloud::Cloud* cloud,
                   const engine::StopTest& stop) {
    const std::string trimmed = unicode::trim(question);
    // A first question has no turns to draw on, so no model is asked.
    if (history.empty()) return {trimmed, trimmed};
    if (!chatmodel::cloud_only()) {
        auto reply = client.complete(rag::condense_messages(history, question), kLocalCondenseTokens, 0.0f, stop);
        if (reply) {
            std::string query = rag::parse_condensed(*reply, question, history);
            // The local model read every turn: its rewrite may carry what was never shared.
            const bool all_shared =
                std::all_of(history.begin(), history.end(), [](const rag::Turn& t) { return t.shared; });
            return {query, all_shared ? query : trimmed};
        }
        logging::get("commands")->warn("local condense failed: {}", reply.error().display());
    }
    // A question stopped meanwhile asks no other model.
    if (cloud != nullptr && !shared.empty() && !(stop && stop())) {
        // Only turns that already went to a cloud model may go there again.
        auto reply = cloud->complete(rag::condense_messages(shared, question), kCloudCondenseTokens, stop);
        // Checking the rewrite's time meaning may add the previous question: for what is sent,
        // only a shared one.
        if (reply) return {rag::parse_condensed(*reply, question, history), rag::parse_condensed(*reply, question, shared)};
        // A failed cloud rewrite is only logged, and the call falls through to the trimmed
        // question.
        logging::get("commands")->warn("cloud condense failed: {}", reply.error().display());
    }
    // Both forms are the trimmed question when no model rewrote it: local skipped or failed, no
    // cloud, no shared turns, or a stop.
    return {trimmed, trimmed};
}

Status ask(AppState& state, const AskArgs& args, AskChannel& channel) {
    // Numbering the question stops every earlier one at its next stop test.
    const std::uint64_t request = state.ask_counter->fetch_add(1, std::memory_order_seq_cst) + 1;
    // The test is bound to this question's number. Any later increment, by a newer "ask" or by
    // "cancel_ask", makes it true.
    const engine::StopTest stop = stop_test(state.ask_counter, request);

    // Apple's roads are taken before any cloud setup. "privateCloud" and "pcc" both choose Private
    // Cloud.
    if (args.engine == "privateCloud" || args.engine == "pcc") return ask_apple(state, args, channel, request, stop, true);
    if (args.engine == "apple") return ask_apple(state, args, channel, request, stop, false);

    // A cloud-only machine needs a cloud whatever the engine says, and a missing connection
    // becomes the fixed sentence. Otherwise only engine "cloud" uses one and returns the
    // connection's own error. Any other or absent engine takes the local road.
    const bool cloud_only = chatmodel::cloud_only();
    std::optional<cloud::Cloud> cloud;
    if (cloud_only) {
        auto made = state.cloud();
        if (!made) return error::Error::other(words::here(kCloudOnlyUnconnected));
        cloud.emplace(std::move(*made));
    } else if (args.engine == "cloud") {
        auto made = state.cloud();
        if (!made) return made.take_error();
        cloud.emplace(std::move(*made));
    }

    // Only the turns marked shared, in order, may reach a cloud model, both for the rewrite and
    // for the answer.
    std::vector<rag::Turn> shared_turns;
    for (const auto& t : args.history) {
        if (t.shared) shared_turns.push_back(t);
    }
    const std::string trimmed = unicode::trim(args.question);
    // While the user is to be asked before sharing, nothing goes to the cloud model ahead of the
    // answer, the rewrite included: a "cancel" must mean nothing left.
    const bool ask_first = cloud && state.sharing_copy().confirm_before_sending;
    const Condensed condensed = condense(*state.llm, args.history, shared_turns, args.question,
                                         cloud && !ask_first ? &*cloud : nullptr, stop);
    const std::string& query = condensed.query;
    // The "query" event is sent only when the rewrite differs from the trimmed question.
    if (query != trimmed) channel.send(AskEvent::query(query));

    const std::size_t k = detail::clamp_k(args.k);
    auto found = detail::retrieve(state, query, k, args.scope, stop);
    if (!found && stop()) found = std::vector<db::SearchHit>{};  // the wait was ended by the stop
    if (!found) return found.take_error();
    const std::vector<db::SearchHit>& hits = *found;

    // Stopped after retrieval: the found sources and a stopped "done" are sent, and no model is
    // asked.
    if (stop()) {
        channel.send(AskEvent::sources(hits));
        channel.send(AskEvent::done(std::nullopt, true));
        return {};
    }
    // No matches: a fixed answer from `nothing_found`, with no model asked.
    if (hits.empty()) {
        say(channel, hits, detail::nothing_found(args.scope));
        return {};
    }

    std::vector<db::SearchHit> passages = hits;
    std::optional<std::string> note;
    std::optional<privacy::SharingRules> rules;
    // When any match must stay here, there are three cases. If the machine is not cloud-only and
    // the local chat is healthy, the cloud is dropped and every hit goes local ("private").
    // Otherwise, if some matches may be shared, only those go to the cloud ("partial"). Otherwise
    // a fixed refusal is sent. For example, 4 hits with 1 kept and the local model down give 3
    // passages and "partial". With nothing kept, all hits go and `note` stays empty.
    if (cloud) {
        rules = state.sharing_copy();
        auto split = detail::split_by_rules(*rules, hits);
        if (!split.kept.empty()) {
            if (!cloud_only && state.llm->health().chat) {
                cloud.reset();
                note = "private";
            } else if (!split.shareable.empty()) {
                passages = std::move(split.shareable);
                note = "partial";
            } else {
                channel.send(AskEvent::sources(hits));
                channel.send(AskEvent::route("local", std::nullopt, 0, std::string("private")));
                channel.send(AskEvent::token(words::here(cloud_only ? kPrivateCloudOnly : kPrivateNoLocal)));
                channel.send(AskEvent::done(std::nullopt, false));
                return {};
            }
        }
    }

    // `rules` is set whenever `cloud` still holds a value here. The sources are shown before the
    // request so the user sees what would be shared.
    if (cloud && rules->confirm_before_sending) {
        // Open before asking: the interface may answer before the wait begins.
        auto opened = open_decision(state, request);
        channel.send(AskEvent::sources(passages));
        channel.send(AskEvent::confirm_share(request, passages.size(), cloud->label()));
        const auto decision = wait_for_decision(state, request, stop, std::move(opened));
        // "local" answers on this machine with every hit and the note "kept". "share" goes on to
        // the cloud. Anything else, including no decision after a stop, the deadline or a closed
        // channel, ends as stopped.
        if (decision == "local") {
            cloud.reset();
            passages = hits;
            note = "kept";
        } else if (decision != "share") {
            channel.send(AskEvent::done(std::nullopt, true));
            return {};
        }
    }

    // The sources are sent again with the final list. After "local" that list is all hits rather
    // than the shareable ones.
    channel.send(AskEvent::sources(passages));
    const engine::Fitted fitted = engine::Fitted::all(passages);

    if (cloud) {
        // The share wait may have lasted minutes, so the stop is checked again before anything is
        // logged or sent.
        if (stop()) {
            channel.send(AskEvent::done(std::nullopt, true));
            return {};
        }
        const std::string label = cloud->label();
        // Written before anything leaves this computer, with the question as the model reads it.
        detail::log_shared(state, label, rag::question_in_context(args.question, condensed.shared), passages,
                           args.conversation);
        channel.send(AskEvent::route("cloud", label, passages.size(), note));
        const engine::CloudEngine eng(*cloud);
        // The cloud reads only the shared rewrite and the shared turns, and never thinks.
        const engine::Question q{args.question, condensed.shared, passages, shared_turns, passages.size(), false};
        auto answer = stream_answer(eng, q, fitted, channel, stop);
        if (!answer) return answer.take_error();
        // With `replace` cleared, `finish_answer` sends no "replace" event for a cloud answer.
        answer->replace = false;
        finish_answer(channel, *answer);
        return {};
    }

    // The local road reads the full rewrite and every earlier turn. Its note is "private", "kept"
    // or null.
    channel.send(AskEvent::route("local", std::nullopt, 0, note));
    const engine::LocalEngine eng(*state.llm);
    const engine::Question q{args.question, query, passages, args.history, passages.size(), args.think};
    auto answer = stream_answer(eng, q, fitted, channel, stop);
    if (!answer) return answer.take_error();
    finish_answer(channel, *answer);
    return {};
}

// No question takes the new number, so every running question's stop test turns true.
void cancel_ask(AppState& state) { state.ask_counter->fetch_add(1, std::memory_order_seq_cst); }

// An empty sender means no question waits under `request`, and then nothing happens. The send's
// result is ignored.
void confirm_share(AppState& state, std::uint64_t request, const std::string& decision) {
    const DecisionSender sender = state.take_decision(request);
    // The question may have gone meanwhile; its closed channel refuses the decision.
    if (sender) (void)sender->send(decision);
}

// A fresh channel is made on each call. The caller keeps it to pass to `wait_for_decision`, so a
// decision sent before the wait starts is already queued.
DecisionSender open_decision(AppState& state, std::uint64_t request) {
    auto decisions = std::make_shared<runtime::Channel<std::string>>();
    state.put_decision(request, decisions);
    return decisions;
}

std::optional<std::string> wait_for_decision(AppState& state, std::uint64_t request, const engine::StopTest& stop,
                                             DecisionSender opened) {
    // A missing `opened` makes the wait open the entry itself, which suits callers that ask the
    // interface only after the wait has begun.
    const DecisionSender decisions = opened ? std::move(opened) : open_decision(state, request);
    const auto deadline = clocks::get().steady_now() + kDecisionWait;
    std::optional<std::string> decision;
    for (;;) {
        // Each round checks the stop first, then the deadline, then receives for up to 250 ms. A
        // decision or a closed channel ends the loop.
        if (stop && stop()) break;
        if (clocks::get().steady_now() > deadline) break;
        decision = decisions->recv_for(kDecisionPoll);
        if (decision || decisions->closed()) break;
    }
    // The entry is dropped and then closed, so a later "confirm_share" either finds no sender or a
    // closed one.
    state.drop_decision(request, decisions);
    decisions->close();
    return decision;
}

}  // namespace commands
