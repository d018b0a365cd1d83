// Person context: what is open with the people an event names, and what they last said.
#include <string>

#include "brief.hpp"
#include "brief/internal.hpp"
#include "clocks.hpp"
#include "extractor/names.hpp"
#include "unicode.hpp"

namespace brief {
namespace {

constexpr std::size_t kOpenLines = 3;

// The first word of a display name, or the whole name when it has none.
std::string first_name(std::string_view name) {
    std::u32string word;
    for (const char32_t c : unicode::decode(name)) {
        if (unicode::is_white_space(c)) {
            if (!word.empty()) break;
        } else {
            word.push_back(c);
        }
    }
    return word.empty() ? std::string(name) : unicode::encode(word);
}

}  // namespace

Result<NameMap> name_map(db::Connection& conn) {
    auto listed = graph::people(conn, "", 10000);
    if (!listed) return listed.take_error();
    // The listing runs from the most recent contact to the least; the last namesake stays.
    NameMap map;
    for (auto& p : *listed) map.insert_or_assign(p.name, NamedPerson{p.key, p.kind});
    return map;
}

Result<std::vector<PersonContext>> people_in(db::Connection& conn, const extractor::Names& names,
                                             const NameMap& map, std::string_view text, std::size_t limit,
                                             std::int64_t since) {
    auto found = names.find(text);
    // Names that turn out to be groups or unknown still use up their place.
    if (found.size() > limit) found.resize(limit);
    std::vector<PersonContext> out;
    for (const auto& name : found) {
        const auto person = map.find(name);
        if (person == map.end() || person->second.kind != "person") continue;
        auto context = person_context(conn, person->second.key, name, since);
        if (!context) return context.take_error();
        out.push_back(std::move(*context));
    }
    return out;
}

Result<PersonContext> person_context(db::Connection& conn, std::string_view key, std::string_view name,
                                     std::int64_t since) {
    PersonContext context{std::string(key), std::string(name), {}, std::nullopt, std::nullopt};
    auto detail = graph::person_detail(conn, key, clocks::get().now_s(), since);
    if (!detail) return detail.take_error();
    if (!*detail) return context;

    const auto first = first_name(name);
    for (const auto& promise : (*detail)->promises) {
        if (context.open.size() == kOpenLines) break;
        if (promise.status != "open") continue;
        const std::string who = promise.direction == "me" ? "You promised" : first + " promised";
        context.open.push_back(who + ": " + promise.text);
    }

    for (const auto& item : (*detail)->timeline) {
        if (item.mention) continue;
        const auto lines = detail::text_lines(item.content);
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->empty()) continue;
            const auto chat = chat_line(*line);
            if (!chat || chat->first == "Me") continue;
            context.last_message = std::string(chat->second);
            context.last_ts = item.ts;
            return context;
        }
    }
    return context;
}

}  // namespace brief
