// Plain text of word-processor documents, the work behind the `textutil` converter: DOCX and ODT
// (zip archives of XML, read with libzip), RTF, and legacy binary Word files (through Debian's
// `catdoc`). The format is judged by the file's content, not its name, since ".doc" files are
// often RTF in disguise. Every function is thread-safe and keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace process {
class Runner;
}  // namespace process

namespace textconv {

// The text of the document at `path` as UTF-8: every paragraph ends with "\n", tabs stay "\t".
// Fails (`Other`, a sentence that names the file) when the file cannot be read, is not one of the
// four formats, or is damaged. `runner` runs catdoc for a binary Word file; for the other formats
// it is not used.
Result<std::string> convert(const std::filesystem::path& path, process::Runner& runner);

// The text of an RTF document: groups, control words, "\par" breaks, "\'xx" bytes read as
// Windows-1252, "\uN" characters with their fallbacks skipped, and the destinations that hold no
// body text (font and colour tables, style sheet, document information, pictures, headers and
// footers, and every "\*" destination) left out. Never fails: what it cannot read is left out.
std::string rtf_text(std::string_view rtf);

}  // namespace textconv
