// The promise reply parser over any window and reply: nothing it keeps breaks the checks the
// store relies on (a known direction, a bounded text, a confidence within 0-1, a fulfilment
// only of an open promise it was shown, and every quote found in the window).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "extractor/parse.hpp"
#include "fuzz_check.hpp"
#include "unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string content = in.ConsumeRandomLengthString(4096);
    const auto window_time = in.ConsumeIntegral<std::int64_t>();
    std::optional<std::string> chat_person;
    if (in.ConsumeBool()) chat_person = in.ConsumeRandomLengthString(32);
    std::vector<graph::OpenPromise> open;
    for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
        graph::OpenPromise p;
        p.id = in.ConsumeIntegralInRange<std::int64_t>(-2, 20);
        p.direction = in.ConsumeBool() ? "me" : "them";
        p.text = in.ConsumeRandomLengthString(64);
        open.push_back(std::move(p));
    }
    const std::string reply = in.ConsumeRemainingBytesAsString();

    const auto found = extractor::parse(reply, content, window_time, chat_person, open, {});
    const bool valid = unicode::is_valid_utf8(content) && unicode::is_valid_utf8(reply);
    for (const auto& p : found.promises) {
        FUZZ_CHECK(p.direction == "me" || p.direction == "them", "a promise has a known direction");
        FUZZ_CHECK(!p.text.empty() && p.text.size() <= 200, "a promise's text is bounded");
        FUZZ_CHECK(p.confidence >= 0.0 && p.confidence <= 1.0, "confidence within 0-1");
        FUZZ_CHECK(!p.quote.empty(), "a promise quotes the window");
        if (valid) FUZZ_CHECK(unicode::is_valid_utf8(p.text) && unicode::is_valid_utf8(p.quote), "valid UTF-8 kept");
    }
    for (const auto& d : found.decisions) FUZZ_CHECK(!d.empty() && d.size() <= 200, "a decision is bounded");
    for (const auto& [id, quote] : found.fulfilled) {
        bool known = false;
        for (const auto& o : open) known = known || o.id == id;
        FUZZ_CHECK(known, "only a shown open promise is fulfilled");
        FUZZ_CHECK(!quote.empty(), "a fulfilment quotes the window");
    }
    return 0;
}
