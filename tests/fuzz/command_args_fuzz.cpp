// The command layer's argument reader over any payload the window might send: every reader
// returns a value or a failure (never throws), failures name the key and command, and the texts
// and lists it hands to a command body are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "commands/args.hpp"
#include "fuzz_check.hpp"
#include "unicode.hpp"

namespace {

// A success passes. A failure's display text must begin with the framing for this key and the
// command name "fuzz".
template <class R>
void expect_framed(const R& result, std::string_view key) {
    if (result.ok()) return;
    const std::string text = result.error().display();
    FUZZ_CHECK(text.find("invalid args `" + std::string(key) + "` for command `fuzz`") == 0,
               "a failure names the key and the command");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // `FuzzedDataProvider` takes integers from the end of the input, so the payload is what
    // remains at the front. A short input yields a smaller number built from the bytes it has.
    const auto order = in.ConsumeIntegral<std::uint32_t>();
    const std::string payload = in.ConsumeRemainingBytesAsString();

    auto checked = commands::args::parse_checked(payload);
    // A successful parse is only allowed when the whole payload is valid UTF-8.
    if (checked.ok()) FUZZ_CHECK(unicode::is_valid_utf8(payload), "only UTF-8 reads");

    // One reader serves all eight reads, so the fuzzer exercises sequences of different reads over
    // the same payload.
    commands::args::Reader reader("fuzz", payload);
    static constexpr std::string_view keys[] = {"text", "limit", "id", "ids", "on", "value", "query", "x"};
    for (std::size_t i = 0; i < 8; ++i) {
        // Step i reads the key index from bits starting at 4·i and the reader kind from bits
        // starting at 3·i+1. An `order` of 0 therefore asks `text("text")` eight times.
        const std::string_view key = keys[(order >> (i * 4)) % 8];
        switch ((order >> (i * 3 + 1)) % 9) {
            case 0: {
                auto r = reader.text(key);
                if (r) FUZZ_CHECK(unicode::is_valid_utf8(*r), "a text is valid UTF-8");
                expect_framed(r, key);
                break;
            }
            case 1: expect_framed(reader.opt_text(key), key); break;
            case 2: expect_framed(reader.boolean(key), key); break;
            case 3: expect_framed(reader.integer(key), key); break;
            case 4: expect_framed(reader.opt_count(key), key); break;
            case 5: {
                auto r = reader.text_list(key);
                if (r) {
                    for (const auto& s : *r) FUZZ_CHECK(unicode::is_valid_utf8(s), "list texts are valid UTF-8");
                }
                expect_framed(r, key);
                break;
            }
            case 6: expect_framed(reader.object(key), key); break;
            case 7: expect_framed(reader.value(key), key); break;
            // The ninth kind, value 8, lands here.
            default: expect_framed(reader.opt_integer(key), key); break;
        }
    }
    return 0;
}
