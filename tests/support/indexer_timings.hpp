#pragma once

// Short debounce and queue times for an indexer a test or a test program starts, so that it
// waits milliseconds rather than seconds.

#include <chrono>

#include "indexer.hpp"

namespace support {

inline void use_quick_timings(indexer::IndexerConfig& config) {
    using namespace std::chrono_literals;
    config.min_sync_interval = 0ms;
    config.debounce_quiet = 20ms;
    config.debounce_max = 200ms;
    config.queue_poll = 2ms;
}

}  // namespace support
