// Handing a drafted message to the conversation's application: the text goes to the clipboard,
// and the application opens, prefilled where its link format allows. Nothing is ever sent.
#include <charconv>
#include <system_error>
#include <string_view>

#include "actions.hpp"
#include "connectors/appdb.hpp"
#include "connectors/imessage.hpp"
#include "connectors/whatsapp.hpp"
#include "db/sql.hpp"
#include "platform/desktop.hpp"
#include "unicode.hpp"

namespace actions {
namespace {

// conversation_tail keeps at most this many bytes from the end of the joined windows; the cut
// moves forward to a character boundary, so the result can be a few bytes shorter.
constexpr std::size_t kTailMaxBytes = 3000;
// open_message checks whether an opener's Other message ends with this sentence; when it does, it
// adds that the message is on the clipboard.
constexpr std::string_view kUnavailable = "isn't available on this system.";

// Appends one byte as "%" and two uppercase hex digits, high nibble first; e.g. '?' (0x3F) becomes
// "%3F".
void percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

// Only ASCII letters and digits, independent of locale, so every byte of a multi-byte UTF-8
// character is percent-encoded by the callers.
bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An address from someone's mail header or a chat handle, put into a link. A plain address goes
// in unchanged; any other byte is encoded so it cannot add fields to the link (a "?" or "&"
// would add a hidden copy to the draft).
std::string link_address(std::string_view address) {
    std::string out;
    for (unsigned char c : address) {
        if (is_alnum(c) || c == '.' || c == '-' || c == '_' || c == '+' || c == '@') out += static_cast<char>(c);
        else percent(out, c);
    }
    return out;
}

// The chat's row id after `head`: the whole rest must be a 64-bit integer.
std::optional<std::int64_t> row_id_after(std::string_view prefix, std::string_view head) {
    if (!prefix.starts_with(head)) return std::nullopt;
    const std::string_view rest = prefix.substr(head.size());
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return id;
}

// The phone number of a one-to-one WhatsApp chat. A database that cannot be opened gives no
// address; a failing query is the operation's failure.
Result<std::optional<std::string>> whatsapp_number(std::int64_t chat) {
    auto path = whatsapp::db_path();
    // A missing path or a database that will not open gives no number rather than an error, so
    // channel_for still returns the channel, without an address.
    if (!path) return std::optional<std::string>();
    auto wa = whatsapp::open(*path);
    if (!wa) return std::optional<std::string>();
    auto stmt = wa->prepare("SELECT ZCONTACTJID FROM ZWACHATSESSION WHERE Z_PK = ?1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, chat);
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<std::string>();
    if (stmt->is_null(0)) return std::optional<std::string>();
    auto jid = stmt->name(0);
    if (!jid) return jid.take_error();
    const auto at = jid->find('@');
    if (at == std::string::npos || at == 0 || std::string_view(*jid).substr(at + 1) != kWhatsAppUserDomain) {
        return std::optional<std::string>();
    }
    for (std::size_t i = 0; i < at; ++i) {
        if ((*jid)[i] < '0' || (*jid)[i] > '9') return std::optional<std::string>();
    }
    return std::optional<std::string>(jid->substr(0, at));
}

// The single handle of a Messages chat; nothing for a group, no handle, or any failure.
std::optional<std::string> messages_handle(std::int64_t chat) {
    auto path = imessage::default_db_path();
    if (!path) return std::nullopt;
    auto chat_db = connectors::appdb::open(*path);
    if (!chat_db) return std::nullopt;
    auto stmt = chat_db->prepare(
        "SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id WHERE j.chat_id = ?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, chat);
    std::vector<std::string> handles;
    for (;;) {
        auto row = stmt->step();
        // Unlike whatsapp_number, every failure here collapses to nothing instead of failing the
        // caller.
        if (!row) return std::nullopt;
        if (!*row) break;
        auto id = stmt->name(0);
        if (!id) return std::nullopt;
        handles.push_back(std::move(*id));
        // A second handle means several participants, so the scan stops at once; no single address
        // exists for them.
        if (handles.size() > 1) return std::nullopt;
    }
    if (handles.size() != 1) return std::nullopt;
    return handles.front();
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Spaces become "%20", never "+", and each byte of a UTF-8 character is encoded on its own; e.g.
// "é" (C3 A9) becomes "%C3%A9".
std::string enc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else percent(out, c);
    }
    return out;
}

nlohmann::ordered_json Channel::to_json() const {
    nlohmann::ordered_json j;
    j["kind"] = kind;
    j["prefix"] = prefix;
    j["address"] = address ? nlohmann::ordered_json(*address) : nlohmann::ordered_json(nullptr);
    j["prefill"] = prefill;
    j["isGroup"] = is_group;
    return j;
}

Result<std::optional<Channel>> channel_for(db::Connection& conn, const std::string& person_key) {
    // Picks the conversation whose stored documents have the latest mtime; substr matches the path
    // prefix literally, so "%" or "_" in a prefix need no escaping. A conversation without
    // documents has a NULL maximum, which SQLite sorts last when descending.
    auto stmt = db::detail::cached(
        conn,
        "SELECT pc.prefix, pc.source, p.kind FROM person_conversations pc JOIN persons p ON p.key = pc.person_key\n"
        "          WHERE pc.person_key = ?1 AND pc.source IN ('whatsapp', 'imessage', 'mail')\n"
        "          ORDER BY (SELECT max(d.mtime) FROM documents d WHERE substr(d.path, 1, length(pc.prefix) + 1) = "
        "pc.prefix || '/') DESC\n"
        "          LIMIT 1");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(person_key));
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::optional<Channel>();
    auto prefix = stmt->text(0);
    if (!prefix) return prefix.take_error();
    auto source = stmt->text(1);
    if (!source) return source.take_error();
    auto kind = stmt->text(2);
    if (!kind) return kind.take_error();

    Channel ch;
    ch.kind = std::move(*source);
    ch.prefix = std::move(*prefix);
    ch.is_group = *kind == "group";
    if (ch.kind == "mail") {
        constexpr std::string_view kHead = "mail://person/";
        // A mail prefix carries the address itself after its head; mail always opens prefilled
        // when the address is there.
        if (ch.prefix.starts_with(kHead)) {
            ch.address = ch.prefix.substr(kHead.size());
            ch.prefill = true;
        }
    } else if (ch.kind == "whatsapp") {
        if (auto chat = row_id_after(ch.prefix, "whatsapp://chat/")) {
            auto number = whatsapp_number(*chat);
            // A failing WhatsApp query fails the whole look-up; an unreadable database only leaves
            // the address and prefill unset.
            if (!number) return number.take_error();
            if (*number) {
                ch.address = std::move(*number);
                ch.prefill = true;
            }
        }
    } else if (ch.kind == "imessage") {
        // Messages gets an address but no prefill: its link carries only the handle, so the text
        // travels by clipboard.
        if (auto chat = row_id_after(ch.prefix, "imessage://chat/")) ch.address = messages_handle(*chat);
    }
    return std::optional<Channel>(std::move(ch));
}

std::optional<std::string> conversation_address(std::string_view prefix) {
    constexpr std::string_view kMail = "mail://person/";
    // An empty address after the head gives nothing here, as it does for the other kinds.
    if (prefix.starts_with(kMail) && prefix.size() > kMail.size()) return std::string(prefix.substr(kMail.size()));
    if (auto chat = row_id_after(prefix, "whatsapp://chat/")) {
        auto number = whatsapp_number(*chat);
        // WhatsApp query failures are dropped here, unlike in channel_for.
        return number ? std::move(*number) : std::nullopt;
    }
    if (auto chat = row_id_after(prefix, "imessage://chat/")) return messages_handle(*chat);
    return std::nullopt;
}

Result<std::string> conversation_tail(db::Connection& conn, const std::string& prefix) {
    // The two newest chunks: documents newest first by mtime, then chunks by descending id, so
    // both may come from one document.
    auto stmt = db::detail::cached(
        conn,
        "SELECT c.content FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
        "          WHERE substr(d.path, 1, length(?1) + 1) = ?1 || '/' ORDER BY d.mtime DESC, c.id DESC LIMIT 2");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(prefix));
    std::vector<std::string> newest_first;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto content = row.text(0);
        if (!content) return content.take_error();
        newest_first.push_back(std::move(*content));
        return {};
    }));
    std::string tail;
    // Walks backwards so the older window comes first; e.g. newest_first = [B, A] gives "A\nB".
    for (std::size_t i = newest_first.size(); i-- > 0;) {
        if (i + 1 < newest_first.size()) tail += '\n';
        tail += newest_first[i];
    }
    // e.g. a 3,010-byte tail gives cut = 10; when byte 10 falls inside a character, cut advances
    // past it, so at most 3,000 bytes remain.
    if (tail.size() > kTailMaxBytes) {
        std::size_t cut = tail.size() - kTailMaxBytes;
        while (cut < tail.size() && !unicode::is_char_boundary(tail, cut)) ++cut;
        tail.erase(0, cut);
    }
    return tail;
}

Result<std::string> open_message(const Channel& channel, const std::string& text,
                                 const std::optional<std::string>& subject) {
    // The copy comes first so the text is on the clipboard whatever the opener does; a failed copy
    // returns before anything opens.
    QL_TRY(desktop::get().copy(text));

    Status opened;
    if (channel.kind == "mail" && channel.address) {
        opened = desktop::get().open("mailto:" + link_address(*channel.address) + "?subject=" +
                                     enc(subject.value_or("")) + "&body=" + enc(text));
    } else if (channel.kind == "whatsapp" && channel.address && channel.prefill) {
        opened = desktop::get().open("whatsapp://send?phone=" + link_address(*channel.address) + "&text=" + enc(text));
    } else if (channel.kind == "imessage" && channel.address) {
        opened = desktop::get().open("imessage://" + link_address(*channel.address));
    } else {
        // Anything without a usable link opens an application alone: Messages for imessage,
        // WhatsApp for every other kind, including mail without an address.
        opened = desktop::get().open_app(channel.kind == "imessage" ? "Messages" : "WhatsApp", std::nullopt);
    }
    if (!opened) {
        const std::string* sentence = opened.error().other_text();
        // The text did reach the clipboard: say where it is.
        if (sentence && ends_with(*sentence, kUnavailable)) {
            return error::Error::other(*sentence + " The message is on the clipboard.");
        }
        // A link that carries the text can be longer than the system lets one argument be; the
        // opener then never starts, and its path and the system's words would tell the user
        // nothing.
        if (const auto* io = opened.error().io(); io && io->code == std::errc::argument_list_too_long) {
            const std::string_view app = channel.kind == "mail" ? "Mail" : channel.kind == "imessage" ? "Messages" : "WhatsApp";
            return error::Error::other("The draft is too long to hand to " + std::string(app) +
                                       "; it is on the clipboard.");
        }
        return opened.take_error();
    }
    // The word follows the channel's prefill flag, not the branch taken: mail with an address
    // reports "prefilled", Messages "copied".
    return std::string(channel.prefill ? "prefilled" : "copied");
}

}  // namespace actions
