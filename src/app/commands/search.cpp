// Search and follow-up suggestions: passages for a query without an answer, and follow-up
// questions after an answer that came without them.
#include <algorithm>
#include <utility>

#include "chatmodel.hpp"
#include "clocks.hpp"
#include "commands.hpp"
#include "db.hpp"
#include "engine.hpp"
#include "llm.hpp"
#include "rag.hpp"
#include "unicode.hpp"

namespace commands {
namespace {

constexpr std::uint64_t kDefaultK = 5;
constexpr std::uint64_t kMaxK = 50;
constexpr std::uint32_t kFollowupTokens = 120;
constexpr float kFollowupTemperature = 0.6f;

}  // namespace

Result<std::vector<db::SearchHit>> search(AppState& state, const std::string& query, std::optional<std::uint64_t> k,
                                          const std::optional<rag::Scope>& scope) {
    const std::size_t count = static_cast<std::size_t>(std::clamp<std::uint64_t>(k.value_or(kDefaultK), 1, kMaxK));
    const std::string trimmed = rag::retrieval_text(unicode::trim(query));
    if (trimmed.empty()) return std::vector<db::SearchHit>{};

    const rag::Intent intent = rag::Intent::parse(trimmed);
    // The embedding request runs on this command thread without the store; only the selection
    // waits for the store, in the store queue.
    auto vector = rag::embed_query(*state.llm, trimmed);
    if (!vector) return vector.take_error();
    const std::int64_t now = clocks::get().now_s();
    const rag::Scope where = scope.value_or(rag::Scope{});
    return with_reader<std::vector<db::SearchHit>>(state, [&](db::Connection& conn) {
        return rag::select(conn, *vector, intent, count, now, where);
    });
}

Result<std::vector<std::string>> suggest_followups(AppState& state, const std::string& question,
                                                   const std::string& answer, const std::vector<std::string>& sources,
                                                   const std::optional<std::string>& engine) {
    const auto messages = rag::followup_messages(question, answer, sources);
    if (engine && (*engine == "apple" || *engine == "privateCloud" || *engine == "pcc")) {
        // Always the on-device model: follow-ups are not worth sending to Private Cloud.
        auto reply = engine::AppleEngine::complete(messages.at(0).content, messages.at(1).content, kFollowupTokens);
        if (!reply) return std::vector<std::string>{};
        return rag::parse_followups(*reply, question);
    }
    if (chatmodel::cloud_only()) return std::vector<std::string>{};
    auto reply = state.llm->complete(messages, kFollowupTokens, kFollowupTemperature);
    if (!reply) return reply.take_error();
    return rag::parse_followups(*reply, question);
}

}  // namespace commands
