/*
 * Implements the UTF-8 helpers on top of ICU. `next_char` decodes one scalar value with ICU's
 * U8_NEXT and turns an ill-formed sequence into U+FFFD; casing, decoding, counting, trimming and
 * `to_valid_utf8` all loop over it, so they agree on where replacements fall. `append_utf8` is the
 * single encoder behind `encode`, `take_chars` and `to_valid_utf8`. `graphemes` first repairs its
 * input, then splits it with a per-thread ICU character break iterator reading the bytes through
 * UText.
 */
#include "unicode.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace unicode {

namespace {

// Returned for every ill-formed sequence and written in place of values UTF-8 cannot encode; a
// real U+FFFD in the text decodes to the same value.
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// ICU's U8_NEXT consumes the maximal ill-formed subpart of a bad sequence, so every decoder here
// agrees on where U+FFFD goes.
char32_t next_char(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    auto pos = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(s, pos, length, c);
    i = static_cast<std::size_t>(pos);
    // U8_NEXT leaves a negative value in `c` for an ill-formed sequence, and `pos` has already
    // moved past it.
    return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    // Checked before choosing a length, so the branches below see only encodable values; for
    // example 0x20AC takes the three-byte branch and yields E2 82 AC.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lower(std::string_view text) {
    icu::UnicodeString u;
    // Decoding through `next_char` means ICU only ever sees U+FFFD in place of bad bytes; the root
    // locale keeps the mapping language-neutral, and the result may be longer or shorter than the
    // input.
    for (std::size_t i = 0; i < text.size();) u.append(static_cast<UChar32>(next_char(text, i)));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string upper(std::string_view text) {
    icu::UnicodeString u;
    for (std::size_t i = 0; i < text.size();) u.append(static_cast<UChar32>(next_char(text, i)));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    // One scalar value per byte at most, so this capacity is never exceeded.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out += next_char(text, i);
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    // Only a lower bound: any character past U+007F grows the string beyond it.
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

std::string encode(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Each call consumes at least one byte, so the loop ends; an invalid sequence counts as one
    // character.
    for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
    return n;
}

std::string take_chars(std::string_view text, std::size_t n) {
    std::string out;
    // `taken` counts scalar values, not bytes; an invalid sequence counts as one and comes out as
    // U+FFFD.
    for (std::size_t i = 0, taken = 0; i < text.size() && taken < n; ++taken) {
        append_utf8(out, next_char(text, i));
    }
    return out;
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string trim(std::string_view text) {
    // Working on scalar values lets non-ASCII White_Space such as U+3000 be trimmed; invalid bytes
    // in the kept middle come back as U+FFFD.
    std::u32string chars = decode(text);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
    return encode(std::u32string_view(chars).substr(begin, end - begin));
}

std::vector<std::string> graphemes(std::string_view text) {
    std::vector<std::string> out;
    // Both the ICU path and the fallback then cut only well-formed bytes, and each cluster is a
    // substring of the repaired text.
    const std::string valid = to_valid_utf8(text);
    if (valid.empty()) return out;

    // Creating a break iterator loads rule data; one per thread is reused.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failed creation leaves no iterator, so the next call on this thread tries again.
        if (U_FAILURE(status)) iterator.reset();
    }
    if (!iterator) {
        // Without ICU's data every character stands alone, which is still a valid split.
        for (std::size_t i = 0; i < valid.size();) {
            const std::size_t start = i;
            next_char(valid, i);
            out.emplace_back(valid.substr(start, i - start));
        }
        return out;
    }

    status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, valid.data(), static_cast<int64_t>(valid.size()), &status);
    iterator->setText(ut, status);
    // Offsets come back in the UTF-8 text's own bytes because the iterator reads through UText.
    int32_t start = iterator->first();
    // `first()` gives 0, and each boundary after it closes one cluster running from the previous
    // boundary.
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        out.emplace_back(valid.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        start = end;
    }
    // The iterator keeps no pointer into `valid` past this call.
    icu::UnicodeString empty;
    iterator->setText(empty);
    utext_close(ut);
    return out;
}

bool is_char_boundary(std::string_view text, std::size_t i) {
    // The end of the text counts as a boundary; any offset past it does not.
    if (i >= text.size()) return i == text.size();
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto start = static_cast<int32_t>(i);
    // Moves `start` back to the lead byte of the character holding byte `i`; for "é" (C3 A9) and i
    // = 1 it moves to 0, so the answer is false.
    U8_SET_CP_START(s, 0, start);
    return static_cast<std::size_t>(start) == i;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    for (int32_t pos = 0; pos < length;) {
        UChar32 c = 0;
        U8_NEXT(s, pos, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        // Ill-formed bytes, and also a literal U+FFFD, are written as the encoded U+FFFD; every
        // other character is copied byte for byte, so well-formed input comes back unchanged.
        if (next_char(bytes, i) == kReplacement) {
            append_utf8(out, kReplacement);
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace unicode
