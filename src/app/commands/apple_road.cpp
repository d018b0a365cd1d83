// The road of a question for Apple's models, and the local model answering instead when Apple's
// model cannot read the passages that matter.
#include <algorithm>
#include <utility>

#include "apple/apple_error.hpp"
#include "chatmodel.hpp"
#include "commands/ask.hpp"
#include "commands/ask_detail.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "router.hpp"
#include "unicode.hpp"

namespace commands {
namespace {

constexpr std::size_t kPccCandidates = 16;
constexpr std::size_t kOnDeviceCandidates = 8;
constexpr std::uint32_t kPccMajor = 27;
const std::string kPccLabel = "Apple Private Cloud";
const std::string kOnDeviceLabel = "Apple on-device";
const std::string kLocalLabel = "Quillet's model";

constexpr std::string_view kUnreadableAll = "These messages are in a language Apple's on-device model can't read yet.";
constexpr std::string_view kUnreadableBest =
    "The best matches include messages in a language Apple's on-device model can't read yet.";
constexpr std::string_view kUnreadableSome =
    "Some matching messages are in a language Apple's model can't read yet, so they were left out.";
constexpr std::string_view kUnreadableLanguage = "Apple's on-device model can't read this language yet.";
constexpr std::string_view kPrivateNotice =
    "These matches are private to this Mac, so they weren't sent to Apple Private Cloud. Answered on this Mac "
    "instead.";
constexpr std::string_view kPrivateNoModel =
    "These matches are private to this Mac, so they can't go to Apple Private Cloud, and Apple's on-device model "
    "isn't available. Change what may leave this Mac in Settings \u2192 Privacy.";

bool unsupported_language(const error::Error& e) {
    const apple::AppleError* a = e.apple_error();
    return a != nullptr && a->get_if<apple::AppleError::UnsupportedLanguage>() != nullptr;
}

// What can answer here when nothing chosen can, by the local model's state.
std::string nothing_answers_here(const AppState& state) {
    if (!state.chat_model) return router::nothing_answers_here(router::LocalModel::NeedsDownload, true, router::Place::Answer);
    const chatmodel::ChatModelStatus chat = state.chat_model->status();
    const std::string_view text = chatmodel::state_text(chat.state);
    return router::nothing_answers_here(router::local_model_for(text).value_or(router::LocalModel::NeedsDownload),
                                        router::local_obtainable(text, chat.downloadable), router::Place::Answer);
}

}  // namespace

Status answer_locally_instead(AppState& state, std::string_view question, std::string_view query,
                              const std::vector<db::SearchHit>& hits, const std::vector<rag::Turn>& history,
                              AskChannel& channel, const engine::StopTest& stop, std::string_view reason) {
    const bool cloud_only = chatmodel::cloud_only();
    if (cloud_only || !state.llm->health().chat) {
        const std::string_view then = cloud_only ? "Choose your own API key in Settings \u2192 Models to ask about these."
                                                 : "Quillet's model can: download it in Settings \u2192 Models.";
        say(channel, hits, std::string(reason) + " " + std::string(then));
        return {};
    }
    const engine::Fitted fitted = engine::Fitted::all(hits);
    channel.send(AskEvent::sources(hits));
    channel.send(AskEvent::route("local", kLocalLabel, 0, std::nullopt));
    channel.send(AskEvent::notice(std::string(reason) + " Quillet's model answered instead."));
    const engine::LocalEngine eng(*state.llm);
    const engine::Question q{question, query, hits, history, hits.size(), false};
    auto answer = stream_answer(eng, q, fitted, channel, stop);
    if (!answer) return answer.take_error();
    finish_answer(channel, *answer);
    return {};
}

Status ask_apple(AppState& state, const AskArgs& args, AskChannel& channel, std::uint64_t request,
                 const engine::StopTest& stop, bool pcc) {
    // 1. What this Mac offers now, and what the user allowed, copied once for the question.
    const apple::Status status = state.apple_status(false);
    const router::Settings settings = state.ai_copy();
    const bool on_device = status.on_device.available;
    const bool pcc_usable = status.pcc.available && apple::parse_version(status.os).first >= kPccMajor;

    // 2–3. The standalone question: the on-device model rewrites when it can, else only the local
    // model may (nothing of the conversation goes to a cloud model for it). Private Cloud reads
    // the rewrite only when every turn it may draw on was shared; otherwise the question as typed.
    const std::string trimmed = unicode::trim(args.question);
    std::string query = trimmed;
    std::string pcc_query = trimmed;
    if (!args.history.empty()) {
        if (on_device) {
            if (auto rewritten = engine::AppleEngine::condense(args.question, args.history)) {
                query = std::move(*rewritten);
                const bool all_shared = std::all_of(args.history.begin(), args.history.end(),
                                                    [](const rag::Turn& t) { return t.shared; });
                if (all_shared) pcc_query = query;
            }
        } else {
            Condensed condensed = condense(*state.llm, args.history, {}, args.question, nullptr, stop);
            query = std::move(condensed.query);
            pcc_query = std::move(condensed.shared);
        }
    }
    if (query != trimmed) channel.send(AskEvent::query(query));

    // 4. Private Cloud reads more candidates, since its context holds more.
    const std::size_t k = detail::clamp_k(args.k);
    const bool may_use_pcc = pcc || (settings.auto_private_cloud && pcc_usable);
    const std::size_t count = std::max(may_use_pcc ? kPccCandidates : kOnDeviceCandidates, k);
    auto found = detail::retrieve(state, query, count, args.scope, stop);
    if (!found && stop()) found = std::vector<db::SearchHit>{};  // the wait was ended by the stop
    if (!found) return found.take_error();
    const std::vector<db::SearchHit>& hits = *found;

    if (stop()) {  // 5
        channel.send(AskEvent::sources(hits));
        channel.send(AskEvent::done(std::nullopt, true));
        return {};
    }
    if (hits.empty()) {  // 6
        say(channel, {}, detail::nothing_found(args.scope));
        return {};
    }

    // 7. The on-device engine, which answers whenever Private Cloud does not.
    const engine::AppleEngine device(status, false);
    const engine::Question device_q{args.question, query, hits, args.history, k, false};
    bool use_pcc = pcc;
    std::vector<db::SearchHit> to_send = hits;
    std::optional<std::string> note;
    std::optional<std::string> notice;
    std::optional<engine::Fitted> device_fit;

    if (!use_pcc) {
        if (!on_device) {
            // Off macOS the question came here only because nothing else was chosen.
            say(channel, hits,
                status.macos() ? apple::unavailable_text(status.on_device.reason.value_or("unknown")) +
                                     " Choose another way to answer in Settings \u2192 Models."
                               : nothing_answers_here(state));
            return {};
        }
        // 8. Hand a question whose best passages do not fit up to Private Cloud, when allowed.
        engine::Fitted fit = device.fit(device_q);
        if (!fit.top_kept && settings.auto_private_cloud && pcc_usable) {
            use_pcc = true;
        } else {
            device_fit = std::move(fit);
        }
    }

    // The on-device answer (16), also after Private Cloud was given up.
    const auto answer_on_device = [&]() -> Status {
        if (!device_fit) device_fit = device.fit(device_q);
        if (stop()) {
            channel.send(AskEvent::done(std::nullopt, true));
            return {};
        }
        if (device_fit->hits.empty() && device_fit->unreadable > 0) {
            return answer_locally_instead(state, args.question, query, hits, args.history, channel, stop,
                                          kUnreadableAll);
        }
        if (device_fit->top_unreadable && !chatmodel::cloud_only() && state.llm->health().chat) {
            return answer_locally_instead(state, args.question, query, hits, args.history, channel, stop,
                                          kUnreadableBest);
        }
        if (device_fit->top_unreadable && !notice) notice = std::string(kUnreadableSome);
        channel.send(AskEvent::sources(device_fit->hits));
        channel.send(AskEvent::route("apple", kOnDeviceLabel, 0, note));
        if (notice) channel.send(AskEvent::notice(*notice));
        auto answer = stream_answer(device, device_q, *device_fit, channel, stop);
        if (!answer) {
            if (!unsupported_language(answer.error())) return answer.take_error();
            channel.send(AskEvent::replace(""));
            return answer_locally_instead(state, args.question, query, hits, args.history, channel, stop,
                                          kUnreadableLanguage);
        }
        finish_answer(channel, *answer);
        return {};
    };

    if (!use_pcc) return answer_on_device();

    // 9. Private Cloud must be usable and within today's quota.
    std::optional<std::string> gate;
    if (!pcc_usable) {
        gate = "Apple Private Cloud isn't available right now";
    } else if (status.pcc.quota_reached) {
        gate = "Today's Apple Private Cloud limit is reached";
    }
    if (gate) {
        if (!on_device) {
            say(channel, hits, *gate + ", and Apple's on-device model isn't available either.");
            return {};
        }
        notice = *gate + ", so this was answered on this Mac.";
        return answer_on_device();
    }

    // 10. Private Cloud counts as a cloud model for the sharing rules.
    const privacy::SharingRules rules = state.sharing_copy();
    auto split = detail::split_by_rules(rules, hits);
    if (split.shareable.empty()) {
        if (!on_device) {
            say(channel, hits, kPrivateNoModel);
            return {};
        }
        note = "private";
        notice = std::string(kPrivateNotice);
        return answer_on_device();
    }
    if (!split.kept.empty()) {
        to_send = std::move(split.shareable);
        note = "partial";
    }

    // 11–12. The one-time consent, then the confirmation the rules ask for.
    const auto decide = [&](const AskEvent& ask) -> std::optional<std::string> {
        // Open before asking: the interface may answer before the wait begins.
        auto opened = open_decision(state, request);
        channel.send(AskEvent::sources(to_send));
        channel.send(ask);
        return wait_for_decision(state, request, stop, std::move(opened));
    };
    // What a decision other than "share" leads to: the on-device answer, or a stopped question.
    const auto keep_here = [&](const std::optional<std::string>& decision) -> Status {
        if (decision == "local" && on_device) {
            to_send = hits;
            note = "kept";
            return answer_on_device();
        }
        channel.send(AskEvent::done(std::nullopt, true));
        return {};
    };
    if (!settings.private_cloud_consent) {
        const auto decision = decide(AskEvent::consent(request));
        if (decision != "share") return keep_here(decision);
        auto saved = state.save_ai([](router::Settings& s) { s.private_cloud_consent = true; });
        if (!saved) return saved.take_error();
    }
    if (rules.confirm_before_sending) {
        const auto decision = decide(AskEvent::confirm_share(request, to_send.size(), kPccLabel));
        if (decision != "share") return keep_here(decision);
    }

    // 13. Fit for Private Cloud, with at most the last turn, and only when it was shared.
    std::vector<rag::Turn> pcc_history;
    if (!args.history.empty() && args.history.back().shared) pcc_history.push_back(args.history.back());
    const engine::AppleEngine cloud_engine(status, true);
    const engine::Question pcc_q{args.question, pcc_query, to_send, pcc_history, k, false};
    const engine::Fitted pcc_fit = cloud_engine.fit(pcc_q);
    if (stop()) {
        channel.send(AskEvent::done(std::nullopt, true));
        return {};
    }
    if (pcc_fit.hits.empty() && pcc_fit.unreadable > 0) {
        return answer_locally_instead(state, args.question, query, hits, args.history, channel, stop, kUnreadableAll);
    }

    // 14. Log exactly what leaves, then send it.
    channel.send(AskEvent::sources(pcc_fit.hits));
    detail::log_shared(state, kPccLabel, rag::question_in_context(args.question, pcc_query), pcc_fit.kept,
                       args.conversation);
    channel.send(AskEvent::route("privateCloud", kPccLabel, pcc_fit.hits.size(), note));
    auto answer = stream_answer(cloud_engine, pcc_q, pcc_fit, channel, stop);
    if (answer) {
        finish_answer(channel, *answer);
        return {};
    }

    // 15. Failures this Mac can take over are answered on-device with a notice.
    const auto fallback = engine::private_cloud_fallback(answer.error());
    if (!fallback || !on_device) return answer.take_error();
    logging::get("commands")->warn("Apple Private Cloud failed, answering on-device: {}", answer.error().display());
    channel.send(AskEvent::replace(""));
    notice = *fallback;
    note.reset();
    state.forget_apple_status();
    device_fit.reset();
    return answer_on_device();
}

}  // namespace commands
