// Unicode text work on UTF-8 strings, through ICU; never locale-dependent.
// All functions are pure and thread-safe. Invalid UTF-8 bytes are read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace unicode {

// Full Unicode lower-casing (root locale), e.g. "STRASSE" → "strasse", "İ" → "i̇".
std::string lower(std::string_view text);
// Full Unicode upper-casing (root locale), where one character may become several: "ß" → "SS".
std::string upper(std::string_view text);

// The Unicode scalar values of `text`.
std::u32string decode(std::string_view text);
// UTF-8 of the scalar values.
std::string encode(std::u32string_view text);
// Appends the UTF-8 of one scalar value; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode(char32_t c);

// The character that begins at byte `i` (U+FFFD for an invalid sequence), moving `i` past it;
// `i` must be below the text's size. For reading a text only as far as needed.
char32_t next_char(std::string_view text, std::size_t& i);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);
// The first `n` scalar values of `text` (the whole text when shorter).
std::string take_chars(std::string_view text, std::size_t n);

// Character classes.
bool is_alphabetic(char32_t c);       // the Alphabetic property
bool is_letter(char32_t c);           // general category L*
bool is_numeric(char32_t c);          // general category N*
bool is_alphanumeric(char32_t c);     // is_alphabetic || is_numeric
bool is_white_space(char32_t c);      // the White_Space property

// Trims White_Space characters at both ends.
std::string trim(std::string_view text);

// The grapheme clusters of `text`, in order.
std::vector<std::string> graphemes(std::string_view text);

// Whether byte `i` of `text` begins a UTF-8 character (true at the end of the text).
bool is_char_boundary(std::string_view text, std::size_t i);

// Lossy conversion: invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace unicode
