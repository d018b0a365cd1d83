#include "bridge/text.hpp"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace quillet_ai {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        if (len == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < len; ++k, ++j) {
            const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (j >= n || static_cast<unsigned char>(bytes[j]) < l || static_cast<unsigned char>(bytes[j]) > h) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(bytes.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            // One replacement for the longest valid beginning of a sequence, as Unicode advises.
            out.append(kReplacement);
            i = j;
        }
    }
    return out;
}

bool grapheme_boundary(const std::string& text, std::size_t offset) {
    if (offset == 0 || offset >= text.size()) return true;
    // Creating a break iterator loads rule data; one per thread is reused.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) iterator.reset();
    }
    if (!iterator) {
        // Without ICU's data, a character boundary is the best split left.
        return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
    }
    status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
    iterator->setText(ut, status);
    // Offsets are the UTF-8 text's own bytes because the iterator reads through UText.
    const bool boundary = U_SUCCESS(status) && iterator->isBoundary(static_cast<int32_t>(offset));
    utext_close(ut);
    return boundary;
}

}  // namespace quillet_ai
