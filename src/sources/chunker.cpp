/*
 * Turns a Markdown note into titled chunks of bounded size. parse_markdown runs the steps in
 * order: CRLF pairs become LF, split_frontmatter separates a leading "---" block, title_of picks
 * the title, to_blocks cuts the body into blocks, split_long cuts oversized blocks, and pack
 * merges blocks into chunks. Blocks are cut at blank lines, headings and code fences, and each
 * block records the heading path above it. The UTF-8 helpers at the top let trimming and cutting
 * step one character at a time, so a well-formed character is never split.
 */
#include "chunker.hpp"

#include <cstdint>

#include "unicode.hpp"

namespace chunker {

namespace {

// Lies above U+10FFFF, so it never equals a real code point; is_space rejects it before the
// Unicode lookup.
constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The character starting at byte `i`. A byte that does not begin a well-formed UTF-8 sequence
// counts as a character of its own, so cutting between characters never splits a valid one and
// never rewrites bytes we do not understand.
Decoded decode_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte's high bits give the sequence length and its low payload bits. `min` is the
    // smallest code point that needs that length; for example, lead 0xC3 gives length 2 and a
    // start value of 3.
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return {kInvalid, 1};
    }
    // A sequence cut off by the end of the view counts as one stray byte.
    if (i + length > s.size()) return {kInvalid, 1};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms are rejected, as are values past U+10FFFF and surrogates. For example, C0 80
    // decodes to 0, which is below 0x80, so each of those two bytes counts alone.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
    return {cp, length};
}

// The character ending just before byte `end`.
Decoded decode_before(std::string_view s, std::size_t end) {
    // Requires end > 0. It steps back over at most three continuation bytes, and accepts the
    // result only if the decoded sequence ends exactly at `end`; otherwise the single byte before
    // `end` counts as a character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_at(s, start);
    if (d.code_point != kInvalid && start + d.length == end) return d;
    return {kInvalid, 1};
}

bool is_space(char32_t c) { return c != kInvalid && unicode::is_white_space(c); }

std::string_view trim_start(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const Decoded d = decode_at(s, begin);
        if (!is_space(d.code_point)) break;
        begin += d.length;
    }
    return s.substr(begin);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        const Decoded d = decode_before(s, end);
        if (!is_space(d.code_point)) break;
        end -= d.length;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
    // Always yields at least one line. Empty text gives one empty line, and a trailing "\n" gives
    // a trailing empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Only a CR that directly precedes LF is dropped; a lone CR stays in the text.
std::string normalise_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// A fence is three backticks or tildes after any leading whitespace, and any info string may
// follow them.
bool is_fence(std::string_view line) {
    const std::string_view s = trim_start(line);
    return s.size() > 2 && (s.starts_with("```") || s.starts_with("~~~"));
}

struct Heading {
    int level;
    std::string_view text;
};

// Matches 1–6 '#' at column 0 followed by a space, because only the end of the line is trimmed
// first. "## Plans ##" gives level 2 and "Plans"; "#Plans", "# " and "# ##" give nothing.
std::optional<Heading> heading_of(std::string_view line) {
    const std::string_view s = trim_end(line);
    std::size_t hashes = 0;
    while (hashes < s.size() && s[hashes] == '#') ++hashes;
    if (hashes < 1 || hashes > 6 || hashes >= s.size() || s[hashes] != ' ') return std::nullopt;
    std::string_view text = trim(s.substr(hashes + 1));
    while (!text.empty() && text.back() == '#') text.remove_suffix(1);
    text = trim(text);
    if (text.empty()) return std::nullopt;
    return Heading{static_cast<int>(hashes), text};
}

// A frontmatter title wins unless it is empty. Only a "# " at the very start of a line counts, and
// a bare "# " line selects the fallback title.
std::string title_of(const Frontmatter& fm, std::string_view fallback_title) {
    if (fm.title) return fm.title->empty() ? std::string(fallback_title) : *fm.title;
    // Deliberately blind to fences: the first "# " line names the note wherever it stands.
    for (const std::string_view line : split_lines(fm.body)) {
        if (!line.starts_with("# ")) continue;
        const std::string_view text = trim(line.substr(2));
        return std::string(text.empty() ? fallback_title : text);
    }
    return std::string(fallback_title);
}

bool is_heading(const Block& b) { return b.level.has_value(); }

// The heading comes from the first non-heading block's path, so a group of only headings yields no
// chunk. Empty path entries are skipped; the blocks are joined with blank lines.
std::optional<Chunk> close_group(const std::vector<const Block*>& group, std::string_view title) {
    const Block* first_text = nullptr;
    for (const Block* b : group) {
        if (!is_heading(*b)) {
            first_text = b;
            break;
        }
    }
    if (!first_text) return std::nullopt;

    std::vector<std::string_view> sections;
    for (const std::string& entry : first_text->path) {
        if (!entry.empty()) sections.push_back(entry);
    }
    // A note titled by its own first heading would otherwise say the title twice.
    if (!sections.empty() && sections.front() == title) sections.erase(sections.begin());

    Chunk chunk;
    chunk.heading = title;
    for (const std::string_view s : sections) {
        chunk.heading += " > ";
        chunk.heading += s;
    }
    for (const Block* b : group) {
        if (!chunk.content.empty()) chunk.content += "\n\n";
        chunk.content += b->text;
    }
    return chunk;
}

}  // namespace

// Without a leading "---\n" and a later "\n---", the whole text is the body and there is no title.
// The body starts after the newline that follows the closing marker, so when no such newline
// exists the body is empty. Only the first "title:" line is read, with quotes stripped from both
// ends.
Frontmatter split_frontmatter(std::string_view text) {
    if (text.size() <= 3 || !text.starts_with("---\n")) return {std::nullopt, std::string(text)};
    const std::size_t close = text.find("\n---", 4);
    if (close == std::string_view::npos) return {std::nullopt, std::string(text)};

    Frontmatter fm;
    const std::size_t body_start = text.find('\n', close + 4);
    if (body_start != std::string_view::npos) fm.body = std::string(text.substr(body_start + 1));

    for (const std::string_view line : split_lines(text.substr(4, close - 4))) {
        if (!line.starts_with("title:")) continue;
        std::string_view value = trim(line.substr(6));
        while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
        fm.title = std::string(value);
        break;
    }
    return fm;
}

// `path` holds the open heading texts by level. A heading of level L truncates the path to L−1
// entries and then appends itself. A skipped level leaves an empty entry: "# A" followed by "###
// C" gives {"A", "", "C"}.
std::vector<Block> to_blocks(std::string_view body) {
    std::vector<Block> blocks;
    std::vector<std::string_view> pending;
    std::vector<std::string> path;
    bool in_fence = false;

    // Joins the pending lines and trims the result, so the first line's indentation is lost; text
    // that is only whitespace produces no block.
    const auto flush = [&] {
        std::string joined;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += pending[i];
        }
        pending.clear();
        const std::string_view text = trim(joined);
        if (!text.empty()) blocks.push_back(Block{std::nullopt, path, std::string(text)});
    };

    for (const std::string_view line : split_lines(body)) {
        if (is_fence(line)) {
            // The lines of a fence, including both fence lines and any blank lines inside, form
            // one block. An unclosed fence runs to the final flush.
            if (!in_fence) {
                flush();
                pending.push_back(line);
            } else {
                pending.push_back(line);
                flush();
            }
            in_fence = !in_fence;
            continue;
        }
        if (in_fence) {
            pending.push_back(line);
            continue;
        }
        if (const std::optional<Heading> h = heading_of(line)) {
            flush();
            path.resize(static_cast<std::size_t>(h->level - 1));
            path.emplace_back(h->text);
            blocks.push_back(Block{h->level, path, std::string(trim(line))});
            continue;
        }
        if (trim(line).empty()) {
            flush();
        } else {
            pending.push_back(line);
        }
    }
    flush();
    return blocks;
}

// Blocks within chunk_size_bytes pass through unchanged. Longer blocks are cut at line ends, and a
// line that is itself too long is cut between characters. Every piece keeps the level and path of
// the original block, so each piece stays at most chunk_size_bytes.
std::vector<Block> split_long(std::vector<Block> blocks) {
    std::vector<Block> out;
    out.reserve(blocks.size());
    for (Block& block : blocks) {
        if (block.text.size() <= chunk_size_bytes) {
            out.push_back(std::move(block));
            continue;
        }
        std::string piece;
        const auto emit = [&] {
            out.push_back(Block{block.level, block.path, std::move(piece)});
            piece.clear();
        };
        for (const std::string_view line : split_lines(block.text)) {
            if (!piece.empty() && piece.size() + line.size() >= chunk_size_bytes) emit();
            for (std::size_t i = 0; i < line.size();) {
                const std::size_t length = decode_at(line, i).length;
                if (!piece.empty() && piece.size() + length > chunk_size_bytes) emit();
                piece.append(line.substr(i, length));
                i += length;
            }
            // A piece keeps its final line end, unless its last line filled it to the size.
            if (piece.size() < chunk_size_bytes) piece += '\n';
        }
        // Only the last piece loses its trailing line end and spaces.
        piece.resize(trim_end(piece).size());
        if (!piece.empty()) emit();
    }
    return out;
}

// Each block counts 2 extra bytes for the "\n\n" that joins it, so a 100-byte block adds 102. A
// group closes when the next block would push it past chunk_size_bytes. It also closes when a
// level 1–2 heading arrives and the group already holds more than section_threshold_bytes.
std::vector<Chunk> pack(const std::vector<Block>& blocks, std::string_view title) {
    std::vector<Chunk> chunks;
    std::vector<const Block*> group;
    std::size_t running = 0;

    const auto close = [&] {
        if (std::optional<Chunk> c = close_group(group, title)) chunks.push_back(std::move(*c));
        group.clear();
        running = 0;
    };

    for (const Block& b : blocks) {
        const bool major = b.level && *b.level <= 2;
        const std::size_t size = b.text.size() + 2;
        if (!group.empty() && (running + size > chunk_size_bytes || (major && running > section_threshold_bytes))) {
            const Block* last = group.back();
            close();
            // Repeat a short closing passage so text cut in two keeps its context, but only
            // where it fits beside the next block: a chunk must not outgrow the chunk size.
            if (!major && !is_heading(*last) && last->text.size() <= overlap_ceiling_bytes &&
                last->text.size() + 2 + size <= chunk_size_bytes) {
                group.push_back(last);
                running = last->text.size() + 2;
            }
        }
        group.push_back(&b);
        running += size;
    }
    if (!group.empty()) close();
    return chunks;
}

ParsedNote parse_markdown(std::string_view text, std::string_view fallback_title) {
    // Line ends are normalised first because split_frontmatter looks for "---\n" exactly; with
    // CRLF endings the frontmatter would go unseen.
    const std::string normalised = normalise_line_ends(text);
    const Frontmatter fm = split_frontmatter(normalised);
    ParsedNote note;
    note.title = title_of(fm, fallback_title);
    note.chunks = pack(split_long(to_blocks(fm.body)), note.title);
    return note;
}

}  // namespace chunker
