// A store seeded through the store's own writer, with vectors that the fake embedding server's
// query vectors meet: notes, and conversation windows of three chats whose names overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.hpp"
#include "platform/feature_hash.hpp"

namespace mcp_test {

// Seconds of the conversation windows; notes use milliseconds.
inline constexpr std::int64_t kT0 = 1'790'000'000;  // 2026-09-21

inline void put(db::Connection& conn, const std::string& path, const std::string& source, const std::string& title,
                std::int64_t mtime, const std::vector<db::Chunk>& chunks) {
    std::vector<std::vector<float>> vectors;
    for (const auto& c : chunks) vectors.push_back(feature_hash::embed("search_document: " + c.content));
    db::DocumentRow row{path, source, title, "hash-" + path, mtime, 100};
    auto st = db::replace_document(conn, row, chunks, vectors);
    ASSERT_TRUE(st.ok()) << st.error().display();
}

// Chats, least recently active first: Design team (iMessage, one window), Team (WhatsApp, four
// windows w1..w4) and Team lunch (WhatsApp, one window). A note "/notes/Trip.md" with two
// chunks. `many_notes` more one-chunk notes about flights, for limit tests.
inline void seed(db::Connection& conn, int many_notes = 0) {
    put(conn, "imessage/design/w1", "imessage", "Messages with Design team · 21 Sep", kT0 + 10,
        {{"Design team, 21 Sep", "Me: the mockups are ready"}});
    for (int i = 1; i <= 4; ++i) {
        put(conn, "whatsapp/team/w" + std::to_string(i), "whatsapp", "WhatsApp with Team · window " + std::to_string(i),
            kT0 + 100 + i, {{"Team, window " + std::to_string(i), "  Sam: message number " + std::to_string(i) + "  "}});
    }
    put(conn, "whatsapp/team-lunch/w1", "whatsapp", "WhatsApp with Team lunch · 22 Sep", kT0 + 1000,
        {{"Team lunch, 22 Sep", "Alex: lunch at noon on Friday?"}});
    put(conn, "/notes/Trip.md", "notes", "Trip", kT0 * 1000,
        {{"Flights", "Tamsin flies back on Friday from Lisbon.\n"}, {"", "  Hotel booked near the river.  "}});
    for (int i = 0; i < many_notes; ++i) {
        put(conn, "/notes/flight-" + std::to_string(i) + ".md", "notes", "Flight " + std::to_string(i),
            kT0 * 1000 + i, {{"Flight " + std::to_string(i), "Flight number " + std::to_string(i) + " to Lisbon"}});
    }
}

}  // namespace mcp_test
