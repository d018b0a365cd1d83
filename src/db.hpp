// The store: one SQLite file with documents, chunks, the full-text index and the vector index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace db {

// One retrieved chunk. `distance` is the cosine distance to the query vector (0.0 where an
// operation uses no vector); `timestamp` is the document's time for every source but notes.
struct SearchHit {
    std::int64_t chunk_id = 0;
    std::string path;
    std::string source;
    std::string title;
    std::string heading;
    std::string content;
    double distance = 0.0;
    std::optional<std::int64_t> timestamp;

    bool operator==(const SearchHit&) const = default;
};

}  // namespace db
