// The JSON forms of the plan records, as the plan views send them.
#include "topics.hpp"

namespace topics {

nlohmann::ordered_json Next::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ts"] = ts;
    j["allDay"] = all_day;
    j["what"] = what;
    return j;
}

}  // namespace topics
