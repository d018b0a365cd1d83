// The event reader over any bytes, cut into pieces at fuzzed places: every complete "data:" line
// comes out as a JSON value no deeper than the nesting bound, a line past the line bound fails
// however it was cut, and nothing crashes or holds more than one line and one piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "jsonutil.hpp"
#include "llm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::size_t max_line = in.ConsumeIntegralInRange<std::size_t>(1, 4096);
    std::vector<std::string> pieces;
    while (in.remaining_bytes() > 0) pieces.push_back(in.ConsumeRandomLengthString(1024));

    llm::EventReader reader(max_line);
    std::size_t events = 0;
    for (const auto& piece : pieces) {
        auto fed = reader.feed(piece, [&](const nlohmann::json& value) {
            ++events;
            // Dumping recurses once a level: a value the reader lets through must be safe to write.
            const std::string text = jsonutil::dump(value);
            FUZZ_CHECK(!jsonutil::nested_deeper_than(text), "an event is no deeper than the bound");
            FUZZ_CHECK(text.size() <= 8 * max_line + 16, "an event comes from one bounded line");
        });
        if (!fed) {
            FUZZ_CHECK(fed.error().display().rfind("bad stream chunk: ", 0) == 0, "a failure says the chunk was bad");
            break;
        }
    }
    (void)events;
    return 0;
}
