// Reading one window with Apple's model through the bridge.
#pragma once

#include <string>
#include <vector>

#include "apple/client.hpp"
#include "error.hpp"
#include "llm.hpp"

namespace extractor {

// Asks Apple's model (Private Cloud when `pcc`, else on-device) for the window's promises in the
// bridge's "promises" mode with the two prompt messages (system, user): the structured reply as
// compact JSON text, or the empty text when the model cannot read the excerpt or gave no
// structured reply. When the on-device model refuses (Guardrail or Refusal), one permissive
// plain completion follows and its text is the reply. `stop` is the generation's stop test; a
// stopped generation gives the empty text. Failures are `Apple` errors. Blocks its thread.
Result<std::string> apple_extract(const std::vector<llm::ChatMessage>& messages, bool pcc, bool with_fulfilled,
                                  const apple::StopTest& stop);

}  // namespace extractor
