// The Markdown chunker over any note: no chunk is empty or above the chunk size, and a note in
// valid UTF-8 gives a title and chunks in valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chunker.hpp"
#include "fuzz_check.hpp"
#include "unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = unicode::is_valid_utf8(text);
    const auto note = chunker::parse_markdown(text, "fuzzed note");
    if (valid) FUZZ_CHECK(unicode::is_valid_utf8(note.title), "title stays valid UTF-8");
    for (const auto& chunk : note.chunks) {
        FUZZ_CHECK(!chunk.content.empty(), "no empty chunk");
        FUZZ_CHECK(chunk.content.size() <= chunker::chunk_size_bytes, "chunk within the chunk size");
        if (valid) {
            FUZZ_CHECK(unicode::is_valid_utf8(chunk.content), "chunk stays valid UTF-8");
            FUZZ_CHECK(unicode::is_valid_utf8(chunk.heading), "heading stays valid UTF-8");
        }
    }
    return 0;
}
