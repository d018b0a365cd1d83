// The strict reader of the settings files and the writer behind every JSON file: reading never
// throws, it accepts only valid UTF-8, and whatever it accepts writes out as valid UTF-8 that
// reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "jsonutil.hpp"
#include "unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto plain = jsonutil::parse_strict(text);
    auto ordered = jsonutil::parse_strict_ordered(text);
    FUZZ_CHECK(plain.ok() == ordered.ok(), "both strict readers agree");
    if (!plain.ok()) return 0;
    FUZZ_CHECK(unicode::is_valid_utf8(text), "only valid UTF-8 reads");

    for (int indent : {-1, 2}) {
        const std::string out = jsonutil::dump(*plain, indent);
        FUZZ_CHECK(unicode::is_valid_utf8(out), "dump writes valid UTF-8");
        auto again = jsonutil::parse_strict(out);
        FUZZ_CHECK(again.ok(), "what dump writes reads back");
        // Text with invalid UTF-8 is replaced on the way out, so only valid text must round-trip.
        if (unicode::is_valid_utf8(text)) FUZZ_CHECK(*again == *plain, "the value survives a round trip");
        FUZZ_CHECK(unicode::is_valid_utf8(jsonutil::dump(*ordered, indent)), "ordered dump writes valid UTF-8");
    }
    (void)jsonutil::whole_number(*plain);
    return 0;
}
