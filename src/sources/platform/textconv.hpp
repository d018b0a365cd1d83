// Plain text of word-processor documents, the work behind the `textutil` converter: DOCX and ODT
// (zip archives of XML, read with libzip), RTF, and legacy binary Word files (through Debian's
// `catdoc`). The format is judged by the file's content, not its name, since ".doc" files are
// often RTF in disguise. Every function is thread-safe and keeps no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace process {
class Runner;
}  // namespace process

namespace textconv {

// Characters of text a conversion produces at most: the indexer keeps no more than this, so
// a document that would say more (or a repeat count that would) stops here instead of filling
// memory. The text then ends one character past the bound, possibly inside that character.
inline constexpr std::size_t kMaxTextChars = 600'000;
// An RTF file, or a DOCX or ODT body part once uncompressed, larger than this (the largest file
// the indexer accepts) is refused with "{path} is too large to read"; a zip entry is refused by
// its declared size before it is inflated, and one whose declaration lies is read no further.
inline constexpr std::size_t kMaxInputBytes = 83'886'080;
// The most spaces one ODF "s" element stands for.
inline constexpr std::size_t kMaxSpaceRepeat = 1024;

// The text of the document at `path` as UTF-8: every paragraph ends with "\n", tabs stay "\t".
// Fails (`Other`, a sentence that names the file) when the file cannot be read, is too large to
// read, is not one of the four formats, or is damaged. `runner` runs catdoc for a binary Word
// file; for the other formats it is not used. The text stops after `max_chars` characters (see
// `kMaxTextChars`); catdoc's output is not cut.
Result<std::string> convert(const std::filesystem::path& path, process::Runner& runner,
                            std::size_t max_chars = kMaxTextChars);

// The text of an RTF document: groups, control words, "\par" breaks, "\'xx" bytes read as
// Windows-1252, "\uN" characters with their fallbacks skipped, and the destinations that hold no
// body text (font and colour tables, style sheet, document information, pictures, headers and
// footers, and every "\*" destination) left out. Never fails: what it cannot read is left out.
// Stops after `max_chars` characters, as `convert` does.
std::string rtf_text(std::string_view rtf, std::size_t max_chars = kMaxTextChars);

}  // namespace textconv
