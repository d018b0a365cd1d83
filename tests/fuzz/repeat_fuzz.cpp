// The repeating-event expansion over any rule: starts ascending, none after the end, never more
// than the count or the step limit allows.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <optional>

#include <fuzzer/FuzzedDataProvider.h>

#include "calendar.hpp"
#include "fuzz_check.hpp"

// A zone with summer time, so that skipped and repeated local hours occur.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    return 0;
}

// Reads each parameter from the fuzz input in a fixed order, so one input always gives one rule;
// the checks below must hold for any values.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto first = in.ConsumeIntegral<std::int64_t>();
    const auto frequency = in.ConsumeIntegralInRange<std::int64_t>(-1, 6);
    // Half the time the interval is any 64-bit value, so huge steps are exercised; otherwise it
    // lies in a small range that also covers zero and negatives.
    const auto interval = in.ConsumeBool() ? in.ConsumeIntegral<std::int64_t>()
                                           : in.ConsumeIntegralInRange<std::int64_t>(-2, 400);
    std::optional<std::int64_t> count;
    if (in.ConsumeBool()) count = in.ConsumeIntegral<std::int64_t>();
    std::int64_t until = 0;
    // The end is either any value, or first plus an offset from one day before to about forty
    // years after; if that sum overflows, the end falls back to first.
    if (in.ConsumeBool()) {
        until = in.ConsumeIntegral<std::int64_t>();
    } else if (__builtin_add_overflow(first, in.ConsumeIntegralInRange<std::int64_t>(-86'400, 40LL * 365 * 86'400),
                                      &until)) {
        until = first;
    }

    const auto starts = calendar::expand(first, frequency, interval, count, until);
    FUZZ_CHECK(starts.size() <= 5'001, "at most the step limit");
    // For a count of zero or below no bound is checked; otherwise the result holds at most count
    // starts.
    if (count) FUZZ_CHECK(starts.size() <= static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)) || *count <= 0,
                          "at most `count` starts");
    // Only frequencies 1 to 4 may produce starts; -1, 0, 5 and 6 must give an empty list.
    if (frequency < 1 || frequency > 4) FUZZ_CHECK(starts.empty(), "an unknown frequency gives nothing");
    for (std::size_t i = 0; i < starts.size(); ++i) {
        FUZZ_CHECK(starts[i] <= until, "no start after the end");
        if (i > 0) FUZZ_CHECK(starts[i - 1] < starts[i], "starts ascend");
    }
    return 0;
}
