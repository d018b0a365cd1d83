// The values every engine shares.
#include "engine.hpp"

namespace engine {

Fitted Fitted::all(const std::vector<db::SearchHit>& hits) {
    Fitted f;
    f.hits = hits;
    f.kept = hits;
    return f;
}

}  // namespace engine
