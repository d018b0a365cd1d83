// The share decisions questions wait for, held in the application state under their request
// numbers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/ask.hpp"
#include "runtime.hpp"

namespace {

// A question asked again under the same number replaces the older entry; the older wait, ending
// afterwards, must not take the newer question's entry with it.
TEST(ShareDecisions, AnEndedWaitLeavesTheNewerEntryUnderItsNumber) {
    commands::AppState state;
    const commands::DecisionSender older = commands::open_decision(state, 7);
    const commands::DecisionSender newer = commands::open_decision(state, 7);

    EXPECT_EQ(commands::wait_for_decision(state, 7, [] { return true; }, older), std::nullopt);
    EXPECT_TRUE(older->closed());
    ASSERT_TRUE(state.has_pending_decisions());

    commands::confirm_share(state, 7, "share");
    EXPECT_EQ(newer->try_recv(), std::optional<std::string>("share"));
    EXPECT_FALSE(state.has_pending_decisions());

    // Taken once: a second decision for the number reaches nobody.
    commands::confirm_share(state, 7, "local");
    EXPECT_EQ(newer->try_recv(), std::nullopt);
}

}  // namespace
