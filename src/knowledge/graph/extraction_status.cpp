/*
 * Turns the extractor's status into the object the interface reads; the keys come out in insertion
 * order, and a missing pause reason or ETA becomes null.
 */
#include "graph/extraction_status.hpp"

namespace graph {

nlohmann::ordered_json to_json(const ExtractionStatus& s) {
    nlohmann::ordered_json j;
    j["done"] = s.done;
    j["total"] = s.total;
    j["running"] = s.running;
    j["paused"] = s.paused ? nlohmann::ordered_json(*s.paused) : nlohmann::ordered_json(nullptr);
    j["firstPassDone"] = s.first_pass_done;
    j["etaSeconds"] = s.eta_seconds ? nlohmann::ordered_json(*s.eta_seconds) : nlohmann::ordered_json(nullptr);
    j["days"] = s.days;
    j["shownDays"] = s.shown_days;
    j["stopped"] = s.stopped;
    j["cloud"] = s.cloud;
    return j;
}

}  // namespace graph
