// The Messages attributedBody decoder over any blob: it answers valid UTF-8 text no longer than
// the blob, or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connectors/imessage.hpp"
#include "fuzz_check.hpp"
#include "unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto text = imessage::decode_attributed_body(body)) {
        FUZZ_CHECK(unicode::is_valid_utf8(*text), "decoded text is valid UTF-8");
        // Each invalid byte becomes U+FFFD (three bytes), so the text is at most three times the blob.
        FUZZ_CHECK(text->size() <= 3 * size, "decoded text bounded by the blob");
    }
    return 0;
}
