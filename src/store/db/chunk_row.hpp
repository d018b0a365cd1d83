#pragma once
// A stored chunk with its document's path, source and title, as the extractor's windows and the
// topics' items read it.

#include <cstdint>
#include <string>

#include "db/internal.hpp"

namespace db::detail {

struct ChunkRow {
    std::string path;
    std::string source;
    std::string title;
    std::string content;
    std::int64_t ts = 0;  // the document's mtime
};

// Columns 0 to 4 of the current row: path, source, title, content and an integer time.
inline Result<ChunkRow> read_chunk_row(const Stmt& stmt) {
    ChunkRow r;
    auto path = stmt.text(0);
    if (!path) return path.take_error();
    auto source = stmt.text(1);
    if (!source) return source.take_error();
    auto title = stmt.text(2);
    if (!title) return title.take_error();
    auto content = stmt.text(3);
    if (!content) return content.take_error();
    auto ts = stmt.int64(4);
    if (!ts) return ts.take_error();
    r.path = std::move(*path);
    r.source = std::move(*source);
    r.title = std::move(*title);
    r.content = std::move(*content);
    r.ts = *ts;
    return r;
}

}  // namespace db::detail
