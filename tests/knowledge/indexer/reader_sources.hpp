#pragma once

// What the indexer-thread tests of the app readers share: the quick timings, sending a job and
// waiting for it, what the store holds for a source, and a source's reported error.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/store_fixture.hpp"
#include "indexer.hpp"
#include "support/indexer_timings.hpp"

namespace reader_sources {

using support::use_quick_timings;

// Sends `job`, then waits until the batch holding it has finished.
inline void run(indexer::IndexerHandle& handle, indexer::Job job) {
    ASSERT_TRUE(handle.send(std::move(job)));
    std::promise<void> done;
    auto finished = done.get_future();
    ASSERT_TRUE(handle.send(indexer::Job::Barrier{std::move(done)}));
    finished.get();
}

struct Stored {
    std::string path;
    std::string title;
    std::string content;
    bool operator==(const Stored&) const = default;
};

// The documents of `source` in the store at `store_path`, by path, each with its chunk's text.
inline std::vector<Stored> stored(const std::filesystem::path& store_path, const std::string& source) {
    store_test::RawDb raw(store_path);
    const auto paths = raw.column("SELECT d.path FROM documents d WHERE d.source = '" + source + "' ORDER BY d.path");
    std::vector<Stored> out;
    for (const auto& p : paths) {
        out.push_back({p, *raw.text("SELECT title FROM documents WHERE path = '" + p + "'"),
                       *raw.text("SELECT c.content FROM chunks c JOIN documents d ON d.id = c.doc_id "
                                 "WHERE d.path = '" + p + "'")});
    }
    return out;
}

// The error the indexer reports for source `id` (none when it synced).
inline std::optional<std::string> error_of(indexer::IndexerHandle& handle, const std::string& id) {
    for (const auto& s : handle.status().sources) {
        if (s.id == id) return s.error;
    }
    ADD_FAILURE() << "no source " << id;
    return std::nullopt;
}

}  // namespace reader_sources
