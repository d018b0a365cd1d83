// The promise extractor's progress as the interface reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace graph {

// One writer (the extractor thread); every reader takes a copy. A plain value.
struct ExtractionStatus {
    std::uint64_t done = 0;   // windows of the day window read with their current content
    std::uint64_t total = 0;  // windows of the day window
    bool running = false;     // a model is reading a window, or plans are being built
    std::optional<std::string> paused;  // why the extractor waits, or what it does instead
    bool first_pass_done = false;
    std::optional<std::int64_t> eta_seconds;
    std::int64_t days = 0;
    std::int64_t shown_days = 0;
    bool stopped = false;
    bool cloud = false;  // this Mac is cloud-only

    bool operator==(const ExtractionStatus&) const = default;
};

// {"done", "total", "running", "paused", "firstPassDone", "etaSeconds", "days", "shownDays",
// "stopped", "cloud"}, in this order; absent values are null.
nlohmann::ordered_json to_json(const ExtractionStatus& s);

}  // namespace graph
