// The pieces the two question roads (ask.cpp and apple_road.cpp) share. Nothing outside
// src/app/commands includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "db.hpp"
#include "engine.hpp"
#include "privacy.hpp"
#include "rag.hpp"

namespace commands::detail {

inline constexpr std::uint64_t kDefaultAskK = 4;
inline constexpr std::uint64_t kMaxAskK = 10;

// k absent: 4; 0: 1; above 10: 10.
std::size_t clamp_k(std::optional<std::uint64_t> k);

// The fixed answer when nothing was found: for everything, or for the scope's source or chat.
std::string_view nothing_found(const rag::Scope& scope);

// At most `k` passages for the trimmed `query`: embedded on the calling thread, selected in the
// store queue. Nothing for a blank query. Fails with the embedding server's or the store's error,
// or when `stop` ends the wait for the embedding.
Result<std::vector<db::SearchHit>> retrieve(AppState& state, const std::string& query, std::size_t k,
                                            const rag::Scope& scope, const engine::StopTest& stop = {});

// The passages the rules let go to a cloud model and those they keep here, each in order.
struct Split {
    std::vector<db::SearchHit> shareable;
    std::vector<db::SearchHit> kept;
};
Split split_by_rules(const privacy::SharingRules& rules, const std::vector<db::SearchHit>& hits);

// Appends the sharing-log entry for `passages` sent to `to`; a failure is logged as the warning
// "shared log: {}" and the question goes on.
void log_shared(AppState& state, const std::string& to, std::string_view question,
                const std::vector<db::SearchHit>& passages, const std::optional<std::string>& conversation);

}  // namespace commands::detail
