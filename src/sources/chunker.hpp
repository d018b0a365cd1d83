// Turns the text of one Markdown note into a title and the chunks that are embedded, stored and
// cited. Every function here is pure and thread-safe and never fails; sizes are bytes of UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chunker {

inline constexpr std::size_t chunk_size_bytes = 1600;
inline constexpr std::size_t section_threshold_bytes = 299;
inline constexpr std::size_t overlap_ceiling_bytes = 300;

struct Chunk {
    std::string heading;  // the title, then section names, joined by " > "
    std::string content;
    bool operator==(const Chunk&) const = default;
};

struct ParsedNote {
    std::string title;
    std::vector<Chunk> chunks;  // in document order
    bool operator==(const ParsedNote&) const = default;
};

// The unit between parsing and packing: a heading line (with `level`) or a paragraph or fenced
// block (without). `path` holds one entry per heading level in force, possibly empty ones.
struct Block {
    std::optional<int> level;
    std::vector<std::string> path;
    std::string text;
    bool operator==(const Block&) const = default;
};

struct Frontmatter {
    std::optional<std::string> title;  // present when a "title:" line was found, possibly empty
    std::string body;                  // the text after the front matter, or all of it
};

// The title and chunks of a note; `fallback_title` (the file name without its extension) is
// the title when the note names none.
ParsedNote parse_markdown(std::string_view text, std::string_view fallback_title);

// Separates a leading "---" block from the body. Expects "\n" line ends.
Frontmatter split_frontmatter(std::string_view text);

// Headings, paragraphs and fenced blocks of the body, each with the heading path in force.
std::vector<Block> to_blocks(std::string_view body);

// Replaces every block longer than the chunk size by pieces, cut at line ends where possible
// and otherwise between characters.
std::vector<Block> split_long(std::vector<Block> blocks);

// Groups blocks into chunks under the note's title.
std::vector<Chunk> pack(const std::vector<Block>& blocks, std::string_view title);

}  // namespace chunker
