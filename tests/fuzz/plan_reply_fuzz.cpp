// The plan reply parser over any reply: every plan it keeps refers only to items of the list
// it was given, each once, with a title of 1 to 70 bytes and a known status; the merge answer
// keeps the same promises.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "topics.hpp"

namespace {

topics::Item item(std::string conversation, std::vector<std::string> words) {
    topics::Item it;
    it.path = conversation + "/w";
    it.conversation = std::move(conversation);
    it.source = "whatsapp";
    it.words = topics::WordSet(words.begin(), words.end());
    return it;
}

void check(const std::vector<topics::Plan>& plans, std::size_t item_count) {
    for (const auto& p : plans) {
        FUZZ_CHECK(!p.title.empty() && p.title.size() <= 70, "a plan's title is 1 to 70 bytes");
        FUZZ_CHECK(p.status == "planning" || p.status == "decided" || p.status == "done", "a known status");
        std::set<std::size_t> seen;
        for (auto i : p.items) {
            FUZZ_CHECK(i < item_count, "a plan's items lie inside the list");
            FUZZ_CHECK(seen.insert(i).second, "each item once");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Items 0-4 form candidate 0 (group 1), item 5 candidate 1 (group 2); E1 = 0, E2 = 1, E3 = 5.
    static const std::vector<topics::Item> items = {
        item("whatsapp/ana", {"lisbon", "flight", "june"}), item("whatsapp/bo", {"lisbon", "hotel", "flight"}),
        item("whatsapp/ana", {"lisbon", "flight"}),         item("whatsapp/ana", {"weather"}),
        item("whatsapp/cy", {"lisbon"}),                    item("whatsapp/cy", {"sofa", "ikea", "lisbon", "flight"}),
    };
    static const std::vector<topics::Cluster> candidates = {{{0, 1, 2, 3, 4}, {"lisbon"}, 2.0f},
                                                            {{5}, {"sofa"}, 1.0f}};
    static const std::vector<topics::Group> groups = {{0, {0, 1}}, {1, {5}}};
    static const std::vector<std::size_t> excerpts = {0, 1, 5};

    FuzzedDataProvider in(data, size);
    const std::string reply = in.ConsumeRandomLengthString(size);
    const std::string merge_reply = in.ConsumeRemainingBytesAsString();

    const auto objects = topics::topic_objects(reply);
    (void)topics::unreadable(reply, objects);
    const auto plans = topics::plans_from_reply(objects, groups, excerpts, candidates, items);
    check(plans, items.size());
    const auto merged = topics::apply_merge(plans, topics::topic_objects(merge_reply), 1'765'000'000);
    check(merged, items.size());
    return 0;
}
