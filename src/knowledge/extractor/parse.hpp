// Reading a model's reply about one window into the promises, decisions and fulfilments that
// survive the checks against the window's own words. The reply is never trusted: every item
// must quote the window, and a promise must pass the phrase, direction and speaker tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/prompt.hpp"
#include "graph.hpp"

namespace extractor {

// The promises, decisions and fulfilments of `reply` (its first JSON object, read leniently)
// that pass the checks against `content`; the mentions are left empty. `chat_person` is the
// conversation's owner when one person owns it. Never fails or throws: anything unreadable
// yields fewer items. Pure apart from the local time zone (the due time is 18:00 local).
graph::Found parse(std::string_view reply, std::string_view content, std::int64_t window_time,
                   const std::optional<std::string>& chat_person, const std::vector<graph::OpenPromise>& open_promises,
                   const std::vector<std::string>& dismissed_quotes);

// The index of the line a quote comes from: the first whose normalised text holds the normalised
// quote, else the line it overlaps most (at least 0.6; the later of equals). Pure.
std::optional<std::size_t> line_of(std::string_view quote, const std::vector<Line>& lines);

}  // namespace extractor
