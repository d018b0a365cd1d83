// The read-only views of the people graph: the people list, a person's page, the promise list,
// the track record and the promise-quality figures.
#pragma once

#include <cstdint>
#include <string>

namespace graph {

// One stored document (a conversation window or a calendar week) shown on a page or a plan.
struct TimelineItem {
    std::string path;
    std::string source;
    std::string heading;  // the document's title
    std::string content;  // the text of its chunk
    std::int64_t ts = 0;  // the document's time
    bool mention = false; // found by a mention or by name, not in the person's own conversations
    bool operator==(const TimelineItem&) const = default;
};

// {"path", "source", "heading", "content", "ts", "mention"}.
template <class Json>
void to_json(Json& j, const TimelineItem& t) {
    j = Json::object();
    j["path"] = t.path;
    j["source"] = t.source;
    j["heading"] = t.heading;
    j["content"] = t.content;
    j["ts"] = t.ts;
    j["mention"] = t.mention;
}

}  // namespace graph
