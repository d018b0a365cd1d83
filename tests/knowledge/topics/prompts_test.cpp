// The excerpts chosen for the model and the request texts, against golden files.
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "privacy.hpp"
#include "support/tz.hpp"
#include "topics.hpp"

namespace {

using topics::Cluster;
using topics::Item;

// Reads the file under the source tree in binary mode, so it is compared byte for byte; a missing
// file fails the test and yields an empty string.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(QUILLET_SOURCE_DIR) + "/tests/knowledge/topics/golden/" + name, std::ios::binary);
    EXPECT_TRUE(in) << "missing golden file " << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Item item(std::string source, std::string path, std::string conversation, std::string title = "t",
          std::string content = "c", std::int64_t ts = 0) {
    Item it;
    it.source = std::move(source);
    it.path = std::move(path);
    it.conversation = std::move(conversation);
    it.title = std::move(title);
    it.content = std::move(content);
    it.ts = ts;
    return it;
}

// Four shared sources with one whatsapp chat marked private; the source messages is not shared.
privacy::SharingRules rules() {
    privacy::SharingRules r;
    r.shared_sources = {"notes", "whatsapp", "mail", "calendar"};
    r.private_chats = {"whatsapp/secret"};
    return r;
}

// Sizes and newline counts are checked first, so a golden file that was cut short or had its line
// endings changed fails apart from the text comparison.
TEST(TopicsPrompts, InstructionsMatchTheirGoldenFiles) {
    const std::string plan = golden("plan_instructions.txt");
    const std::string merge = golden("merge_instructions.txt");
    EXPECT_EQ(plan.size(), 2306u);
    EXPECT_EQ(std::count(plan.begin(), plan.end(), '\n'), 13);
    EXPECT_EQ(merge.size(), 616u);
    EXPECT_EQ(std::count(merge.begin(), merge.end(), '\n'), 2);
    EXPECT_EQ(topics::plan_instructions(), plan);
    EXPECT_EQ(topics::merge_instructions(), merge);
}

// shortened keeps text of up to 360 bytes; longer text keeps at most 359 bytes plus a three-byte
// ellipsis, backing off to the start of a UTF-8 character, so a result is at most 362 bytes.
TEST(TopicsPrompts, Shortened) {
    const std::string exact(360, 'a');
    EXPECT_EQ(topics::shortened(exact), exact);
    EXPECT_EQ(topics::shortened(std::string(361, 'a')), std::string(359, 'a') + "\u2026");
    // A cut inside "é" (bytes 358 and 359) moves back to its start.
    EXPECT_EQ(topics::shortened(std::string(358, 'a') + "\u00e9" + "tail"), std::string(358, 'a') + "\u2026");
    // A cut right after a whole character keeps it.
    EXPECT_EQ(topics::shortened(std::string(357, 'a') + "\u00e9" + "tail"), std::string(357, 'a') + "\u00e9\u2026");
}

// Private chats and unshared sources give no excerpt, and fewer than two shareable items give none
// at all. In the seven-item case the open item 6 comes first, then 0 and 2 bring in conversations
// a and b, then 1 and 3 fill the remaining places in cluster order, five in all; the
// six-conversation case also stops at five.
TEST(TopicsPrompts, ExcerptChoice) {
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::unordered_set<std::string> open_paths;
        std::vector<std::size_t> want;
    };
    auto wa = [](std::string conv, int n) {
        return item("whatsapp", "whatsapp/" + conv + "/w" + std::to_string(n), "whatsapp/" + conv);
    };
    const std::vector<Case> cases = {
        {"all private", {wa("secret", 1), wa("secret", 2), wa("secret", 3)}, {}, {}},
        {"sources not shared",
         {item("messages", "messages/a/1", "messages/a"), item("messages", "messages/b/1", "messages/b")}, {}, {}},
        {"one shareable", {wa("secret", 1), wa("ana", 1), item("messages", "messages/b/1", "messages/b")}, {}, {}},
        {"two shareable", {wa("secret", 1), wa("ana", 1), wa("ana", 2)}, {}, {1, 2}},
        {"seven from three conversations, open facts first",
         {wa("a", 1), wa("a", 2), wa("b", 1), wa("a", 3), wa("c", 1), wa("b", 2), wa("c", 2)},
         {"whatsapp/c/w2"},
         {6, 0, 2, 1, 3}},
        {"six from six conversations",
         {wa("a", 1), wa("b", 1), wa("c", 1), wa("d", 1), wa("e", 1), wa("f", 1)},
         {"whatsapp/f/w1"},
         {5, 0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cluster cl;
        // Cluster items are the positions 0 to n-1, so expected indices are positions in the
        // case's item list.
        for (std::size_t i = 0; i < c.items.size(); ++i) cl.items.push_back(i);
        EXPECT_EQ(topics::excerpts_for(cl, c.items, rules(), c.open_paths), c.want);
    }
}

TEST(TopicsPrompts, PlanRequestMatchesItsGoldenFile) {
    // A zone with daylight saving, so the request's dates must come out as local dates rather than
    // UTC ones.
    testing_support::ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    using testing_support::local;
    std::string note;
    while (note.size() < 360) note += "Lisbon plan notes. ";
    note.resize(360);
    std::string mail;
    while (mail.size() < 361) mail += "Hotel deposit due. ";
    mail.resize(361);

    const std::vector<Item> items = {
        item("whatsapp", "whatsapp/ana/2026-05-18", "whatsapp/ana", "Chat with Ana \u00b7 18 May",
             "[09:00] Ana: Lisbon flights are booked for June", local(2026, 5, 18, 9, 0)),
        item("notes", "/home/u/notes/lisbon.md", "/home/u/notes/lisbon.md", "Lisbon trip", note, 0),
        // 00:30 local is still the 17th in UTC: the date must be local.
        item("mail", "mail/bo/1", "mail/bo", "Hotel deposit", mail, local(2026, 5, 18, 0, 30)),
        item("whatsapp", "whatsapp/cy/2026-05-19", "whatsapp/cy", "Chat with Cy \u00b7 19 May",
             std::string(358, 'x') + "\u00e9tail", local(2026, 5, 19, 8, 0)),
        item("calendar", "calendar/home/ev1", "calendar/home", "Dentist", "Dentist appointment", local(2026, 6, 2, 10, 0)),
    };
    const std::vector<Cluster> candidates = {
        {{0, 1, 2}, {"lisbon", "flights", "booked", "june", "hotel", "trip", "deposit", "tickets", "extra"}, 3.0f},
        {{4}, {"dentist"}, 2.0f},
        {{3, 2}, {"deposit", "hotel"}, 1.0f},
    };
    // Each group names a candidate and its items: the first uses candidate 0, the second candidate
    // 2, and item 2 sits in both, so the excerpt numbers run 0, 1, 2, 3, 2 across the groups.
    const std::vector<topics::Group> groups = {{0, {0, 1, 2}}, {2, {3, 2}}};
    std::vector<topics::Feedback> feedback;
    feedback.push_back({"not_in_plan", "Ignored", {}, "whatsapp/ana"});
    // Twenty corrections of kind not_plan, numbered 20 down to 1, follow one of kind not_in_plan
    // tied to a conversation; the golden file fixes which of them the request lists.
    for (int i = 20; i >= 1; --i) feedback.push_back({"not_plan", "Not plan " + std::to_string(i), {}, std::nullopt});

    const auto req = topics::plan_request(local(2026, 5, 20, 12, 0), feedback, candidates, groups, items);
    EXPECT_EQ(req.user, golden("plan_request_user.txt"));
    EXPECT_EQ(req.excerpts, (std::vector<std::size_t>{0, 1, 2, 3, 2}));

    // Only corrections of the other kind: no correction line.
    const auto plain = topics::plan_request(local(2026, 5, 20, 12, 0), {feedback.front()}, candidates, groups, items);
    EXPECT_EQ(plain.user.find("NOT plans"), std::string::npos);
    // Without the correction line the request opens with the date line and goes straight to the
    // first group.
    EXPECT_TRUE(plain.user.starts_with("Today is Wed 20 May 2026.\n\n## Group 1\n"));
}

TEST(TopicsPrompts, SharedWordsAreOnlyWordsTheSentExcerptsCarry) {
    // A group found through a private chat: its strongest word occurs only there, and a word cut
    // off by the shortening never leaves either.
    std::string long_note(355, 'a');
    // wombatkey starts at byte 363 (7 for "Garden ", 355 for the letters, then a space), past the
    // 359 bytes that shortened keeps.
    long_note = "Garden " + long_note + " wombatkey";
    const std::vector<Item> items = {
        item("whatsapp", "whatsapp/secret/w1", "whatsapp/secret", "Chat with Cy", "[09:00] Cy: zebrafinch garden party"),
        item("whatsapp", "whatsapp/ana/w1", "whatsapp/ana", "Chat with Ana", "[10:00] Ana: garden party on Sunday"),
        item("notes", "/n/garden.md", "/n/garden.md", "Garden", long_note),
    };
    Cluster cl{{0, 1, 2}, {"zebrafinch", "garden", "wombatkey", "party", "sunday"}, 1.0f};
    // groups_of leaves out item 0 from the private chat, so only items 1 and 2 form the group.
    const auto groups = topics::groups_of({cl}, items, rules(), {});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].items, (std::vector<std::size_t>{1, 2}));
    const auto req = topics::plan_request(0, {}, {cl}, groups, items);
    // Shared words keep the cluster's keyword order, and sunday counts though the excerpt writes
    // it capitalised.
    EXPECT_NE(req.user.find("\nShared words: garden, party, sunday\n"), std::string::npos) << req.user;
    for (const char* kept : {"zebrafinch", "wombatkey"}) {
        SCOPED_TRACE(kept);
        EXPECT_EQ(req.user.find(kept), std::string::npos) << req.user;
    }
}

// The second plan has no outcome; the golden file shows how such a plan is listed.
TEST(TopicsPrompts, MergeRequestMatchesItsGoldenFile) {
    std::vector<topics::Plan> plans(2);
    plans[0].title = "Lisbon trip, June 2026";
    plans[0].outcome = "You fly to Lisbon in June.";
    plans[1].title = "Hotel deposit";
    EXPECT_EQ(topics::merge_request(plans), golden("merge_request_user.txt"));
}

}  // namespace
