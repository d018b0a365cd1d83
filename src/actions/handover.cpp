// Handing a drafted message to the conversation's application: the text goes to the clipboard,
// and the application opens, prefilled where its link format allows. Nothing is ever sent.
#include <string_view>

#include "actions.hpp"
#include "db/internal.hpp"
#include "platform/desktop.hpp"
#include "unicode.hpp"

namespace actions {
namespace {

constexpr std::size_t kTailMaxBytes = 3000;
constexpr std::string_view kUnavailable = "isn't available on this system.";

void percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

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

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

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

Result<std::string> conversation_tail(db::Connection& conn, const std::string& prefix) {
    auto stmt = db::detail::cached(
        conn,
        "SELECT c.content FROM documents d JOIN chunks c ON c.doc_id = d.id\n"
        "          WHERE substr(d.path, 1, length(?1) + 1) = ?1 || '/' ORDER BY d.mtime DESC, c.id DESC LIMIT 2");
    if (!stmt) return stmt.take_error();
    stmt->bind(1, std::string_view(prefix));
    std::vector<std::string> newest_first;
    for (;;) {
        auto row = stmt->step();
        if (!row) return row.take_error();
        if (!*row) break;
        auto content = stmt->text(0);
        if (!content) return content.take_error();
        newest_first.push_back(std::move(*content));
    }
    std::string tail;
    for (std::size_t i = newest_first.size(); i-- > 0;) {
        if (i + 1 < newest_first.size()) tail += '\n';
        tail += newest_first[i];
    }
    if (tail.size() > kTailMaxBytes) {
        std::size_t cut = tail.size() - kTailMaxBytes;
        while (cut < tail.size() && !unicode::is_char_boundary(tail, cut)) ++cut;
        tail.erase(0, cut);
    }
    return tail;
}

Result<std::string> open_message(const Channel& channel, const std::string& text,
                                 const std::optional<std::string>& subject) {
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
        opened = desktop::get().open_app(channel.kind == "imessage" ? "Messages" : "WhatsApp", std::nullopt);
    }
    if (!opened) {
        const std::string* sentence = opened.error().other_text();
        // The text did reach the clipboard: say where it is.
        if (sentence && ends_with(*sentence, kUnavailable)) {
            return error::Error::other(*sentence + " The message is on the clipboard.");
        }
        return opened.take_error();
    }
    return std::string(channel.prefill ? "prefilled" : "copied");
}

}  // namespace actions
