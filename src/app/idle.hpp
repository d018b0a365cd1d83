// The extractor's idle work, composed at start-up: what the application does with its promises
// once the reader has caught up (plans rebuilt, promises mirrored to Reminders, the reader's
// self-test). The extractor runs these slots without depending on the modules behind them.
#pragma once

#include "extractor/thread.hpp"

namespace idle {

// Fills every unset idle slot of `options` with the real one: the plan rebuild (`topics::rebuild`)
// over the data folder's settings, with the options' key store and provider addresses; the
// Reminders sync (`reminders::sync`); and the self-test (`selftest::run_if_model_changed`).
// Without a data folder the plan step stays unset.
void compose(extractor::Options& options);

}  // namespace idle
