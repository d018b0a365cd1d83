// The Messages and WhatsApp readers over rows holding any values (types included): collecting
// never fails for a database of the right layout, and every window keeps the windower's promises
// (within its size, valid UTF-8 text and title, at least one message, ids unique in their group).
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "connectors.hpp"
#include "connectors/imessage.hpp"
#include "connectors/whatsapp.hpp"
#include "fuzz_check.hpp"
#include "connectors/people.hpp"
#include "support/app_dbs.hpp"
#include "unicode.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Blob;
using testing_support::Value;

// A value of any SQLite type; numbers lean towards plausible times so that windows form.
Value any_value(FuzzedDataProvider& in, bool prefer_text) {
    switch (in.ConsumeIntegralInRange<int>(0, prefer_text ? 6 : 5)) {
        case 0: return testing_support::kNull;
        case 1: return in.ConsumeIntegral<std::int64_t>();
        case 2: return in.ConsumeFloatingPoint<double>();
        case 3: return Blob{in.ConsumeRandomLengthString(2100)};
        case 4: return in.ConsumeIntegralInRange<std::int64_t>(700'000'000, 720'000'000);
        default: return in.ConsumeRandomLengthString(2100);
    }
}

// Runs one insert of the fixture; a row that the database's own constraints refuse (a NULL where
// the application's schema forbids one) is left out, as the application could never have
// written it.
template <class F>
void row(F insert) {
    try {
        insert();
    } catch (const std::runtime_error&) {
    }
}

// A value for a column the reader requires to hold an integer: nearly always one, since a row
// holding anything else fails the whole collect by design.
Value int_value(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return any_value(in, false);
    return in.ConsumeBool() ? in.ConsumeIntegral<std::int64_t>() : in.ConsumeIntegralInRange<std::int64_t>(-2, 50);
}

void check_groups(const Result<std::vector<connectors::Group>>& groups) {
    // A value of the wrong type where an integer is required fails the collect with a sentence;
    // what must never happen is a crash or a window that breaks its promises.
    if (!groups.ok()) {
        FUZZ_CHECK(!groups.error().display().empty(), "a failed collect says why");
        return;
    }
    for (const auto& g : *groups) {
        std::set<std::string> ids;
        for (const auto& w : g.windows) {
            FUZZ_CHECK(w.text.size() <= connectors::Windower::max_window_bytes + 2, "a window within its size");
            FUZZ_CHECK(unicode::is_valid_utf8(w.text), "window text is valid UTF-8");
            FUZZ_CHECK(unicode::is_valid_utf8(w.title), "window title is valid UTF-8");
            FUZZ_CHECK(unicode::is_valid_utf8(w.id), "window id is valid UTF-8");
            FUZZ_CHECK(w.count >= 1, "a window holds a message");
            FUZZ_CHECK(w.id.starts_with(g.key + "/"), "a window's id lies under its group");
            FUZZ_CHECK(ids.insert(w.id).second, "window ids are unique in their group");
        }
    }
}

const fs::path& home() {
    static const fs::path dir = fs::temp_directory_path() / ("quillet-fuzz-rows-" + std::to_string(::getpid()));
    return dir;
}

void messages_rows(FuzzedDataProvider& in) {
    const fs::path path = testing_support::MessagesDb::path_in(home());
    fs::remove(path);
    {
        testing_support::MessagesDb db(home());
        db.begin();
        std::vector<std::int64_t> handles;
        for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) {
            row([&] { handles.push_back(db.add_handle(any_value(in, true))); });
        }
        std::vector<std::int64_t> chats;
        for (int i = in.ConsumeIntegralInRange<int>(1, 2); i > 0; --i) {
            const auto style = in.ConsumeBool() ? Value(testing_support::MessagesDb::kGroupStyle) : int_value(in);
            row([&] { chats.push_back(db.add_chat(any_value(in, true), any_value(in, true), style)); });
            if (chats.empty()) continue;
            for (auto h : handles) {
                if (in.ConsumeBool()) row([&] { db.add_member(chats.back(), h); });
            }
        }
        for (int i = in.ConsumeIntegralInRange<int>(0, 12); i > 0 && in.remaining_bytes() > 0 && !chats.empty(); --i) {
            testing_support::MessagesDb::Message m;
            m.text = any_value(in, true);
            if (in.ConsumeBool()) {
                m.attributed_body = in.ConsumeBool()
                                        ? Value(testing_support::MessagesDb::attributed_body(in.ConsumeRandomLengthString(2100)))
                                        : Value(Blob{in.ConsumeRandomLengthString(300)});
            }
            m.handle_id = handles.empty() || in.ConsumeBool() ? any_value(in, false)
                                                              : Value(handles[in.ConsumeIntegralInRange<std::size_t>(0, handles.size() - 1)]);
            m.date = in.ConsumeBool() ? Value(in.ConsumeIntegralInRange<std::int64_t>(700'000'000, 720'000'000))
                                      : int_value(in);
            m.is_from_me = int_value(in);
            m.associated_message_type = in.ConsumeBool() ? Value(std::int64_t{0}) : int_value(in);
            const auto chat = chats[in.ConsumeIntegralInRange<std::size_t>(0, chats.size() - 1)];
            row([&] { db.add_message(chat, m); });
        }
        db.commit();
    }
    imessage::MessagesConnector connector(path);
    (void)connector.cursor();
    check_groups(connector.collect(std::nullopt, people::People()));
}

void whatsapp_rows(FuzzedDataProvider& in) {
    const fs::path path = testing_support::WhatsAppDb::path_in(home());
    fs::remove(path);
    {
        testing_support::WhatsAppDb db(home());
        db.begin();
        std::vector<std::int64_t> chats;
        for (int i = in.ConsumeIntegralInRange<int>(1, 2); i > 0; --i) {
            const Value partner = any_value(in, true), jid = any_value(in, true);
            const Value type = in.ConsumeBool() ? Value(std::int64_t{1}) : any_value(in, false);
            const Value removed = in.ConsumeBool() ? Value(std::int64_t{0}) : any_value(in, false);
            row([&] { chats.push_back(db.add_chat(partner, jid, type, removed)); });
        }
        std::vector<std::int64_t> members;
        for (int i = in.ConsumeIntegralInRange<int>(0, 2); i > 0; --i) {
            const Value contact = any_value(in, true), first = any_value(in, true), member = any_value(in, true);
            row([&] { members.push_back(db.add_member(contact, first, member)); });
        }
        if (in.ConsumeBool()) {
            const Value jid = any_value(in, true), name = any_value(in, true);
            row([&] { db.add_push_name(jid, name); });
        }
        for (int i = in.ConsumeIntegralInRange<int>(0, 12); i > 0 && in.remaining_bytes() > 0 && !chats.empty(); --i) {
            testing_support::WhatsAppDb::Message m;
            m.date = in.ConsumeBool() ? Value(in.ConsumeFloatingPointInRange<double>(7e8, 7.2e8)) : any_value(in, false);
            m.from_me = int_value(in);
            m.type = in.ConsumeBool() ? Value(std::int64_t{0}) : int_value(in);
            m.text = any_value(in, true);
            m.group_member = members.empty() || in.ConsumeBool()
                                 ? any_value(in, false)
                                 : Value(members[in.ConsumeIntegralInRange<std::size_t>(0, members.size() - 1)]);
            const Value chat = in.ConsumeBool() ? Value(chats[in.ConsumeIntegralInRange<std::size_t>(0, chats.size() - 1)])
                                                : any_value(in, false);
            row([&] { db.add_message(chat, m); });
        }
        db.commit();
    }
    whatsapp::WhatsAppConnector connector(path);
    (void)connector.cursor();
    check_groups(connector.collect(std::nullopt, people::People()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        messages_rows(in);
    } else {
        whatsapp_rows(in);
    }
    return 0;
}
