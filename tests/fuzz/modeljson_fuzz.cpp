// The lenient reader of model replies: whatever the reply, every reader returns without
// throwing, and what it returns keeps its stated shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "modeljson.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const nlohmann::json value = modeljson::object(reply);
    FUZZ_CHECK(value.is_null() || value.is_object(), "object() gives an object or null");

    const auto items = modeljson::list(value, {"items", "promises", "plans"});
    for (const auto& item : items) {
        (void)modeljson::text(item);
        (void)modeljson::integer(item);
        if (auto d = modeljson::date(item)) {
            FUZZ_CHECK(d->month >= 1 && d->month <= 12 && d->day >= 1 && d->day <= 31, "date in range");
        }
        if (auto t = modeljson::time(item)) {
            FUZZ_CHECK(t->hour >= 0 && t->hour <= 23 && t->minute >= 0 && t->minute <= 59 && t->second >= 0 &&
                           t->second <= 60,
                       "time of day in range");
        }
    }
    for (const auto& s : modeljson::strings(value.is_object() && value.contains("items") ? value["items"] : value, 8)) {
        FUZZ_CHECK(s.size() <= 160, "strings() keeps short texts only");
    }
    // The members of any object read the same way, whatever their type.
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            (void)key;
            (void)modeljson::text(member);
            (void)modeljson::integer(member);
            (void)modeljson::date(member);
            (void)modeljson::time(member);
        }
    }
    return 0;
}
