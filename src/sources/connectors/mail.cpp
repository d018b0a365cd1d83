// Mail: reading the Envelope Index into one window per e-mail, grouped by correspondent.
#include "connectors/mail.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "clocks.hpp"
#include "connectors/imessage.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "connectors/people.hpp"
#include "profile/file.hpp"
#include "unicode.hpp"
#include "words.hpp"

namespace mail {

namespace {

namespace appdb = connectors::appdb;
namespace fs = std::filesystem;

// The logger is fetched on the first call and cached in a function-local static.
std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::mail");
    return logger;
}

// Only e-mails received within this span before now are read. Older mail never reaches a window.
constexpr std::int64_t kWindowSeconds = 31'104'000;  // 360 days
// The number of summary bytes in each e-mail window. join_words and truncate both use it.
constexpr std::size_t kBodyBytes = 1400;

// The summaries table and messages.summary are absent from this list. has_column and a prepare
// probe detect them at collect time instead.
const std::vector<appdb::Required>& required_columns() {
    static const std::vector<appdb::Required> required = {
        {"messages", {"ROWID", "sender", "subject", "date_received", "mailbox", "deleted"}},
        {"subjects", {"ROWID", "subject"}},
        {"addresses", {"ROWID", "address", "comment"}},
        {"recipients", {"message", "address"}},
        {"mailboxes", {"ROWID", "url"}},
    };
    return required;
}

// A mailbox whose lower-cased URL contains any of these as a substring, anywhere in the URL, has
// its e-mails dropped.
constexpr std::string_view kExcludedWords[] = {"junk", "spam", "trash", "deleted", "draft", "bin"};
// Substrings that mark a sender's address as automated. They are checked only for incoming mail,
// so mail sent to such an address is still kept.
constexpr std::string_view kAutomatedMarkers[] = {
    "noreply", "no-reply", "donotreply", "do-not-reply", "notification", "newsletter", "mailer-daemon", "bounce",
    "updates@", "news@", "marketing", "promo", "digest", "alerts@", "info@", "support@",
};

// True when any word occurs anywhere in text. Matching is case-sensitive, so callers pass
// lower-cased text.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The number of a version folder's name: "V", an optional "+", and an unsigned 32-bit decimal.
std::optional<std::uint32_t> version_number(std::string_view name) {
    // "V10" and "V+10" give 10. "V", "V+" and "V1x" give nothing, as does any value above
    // 4294967295.
    if (name.empty() || name.front() != 'V') return std::nullopt;
    name.remove_prefix(1);
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The value is checked after every digit, so it never exceeds 0xFFFFFFFF * 10 + 9, well
        // inside uint64.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The summary's words joined by single spaces. Joining stops once the text is longer than a body
// of `kBodyBytes`, so cutting it gives the body that the whole summary would.
std::string join_words(std::string_view text) {
    std::string out;
    bool space = false;
    // The size is tested before each character, so the result may pass kBodyBytes by a space and
    // one character. truncate then still sees it as too long and adds "…", just as it would for
    // the full summary.
    for (std::size_t i = 0; i < text.size() && out.size() <= kBodyBytes;) {
        const char32_t c = unicode::next_char(text, i);
        if (unicode::is_white_space(c)) {
            // A space is emitted only before the next non-white character and only after some
            // output. This drops leading and trailing white space, and "a \n\t b" becomes "a b".
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        unicode::append_utf8(out, c);
    }
    return out;
}

// A comment trimmed of white space, then of double quotes at both ends.
std::string clean_comment(std::string_view comment) {
    // Trimming happens once, before the quotes are stripped. For example, "\" Ann \"" becomes "
    // Ann " with its inner spaces kept.
    std::string trimmed = unicode::trim(comment);
    std::size_t start = 0;
    std::size_t end = trimmed.size();
    while (start < end && trimmed[start] == '"') ++start;
    while (end > start && trimmed[end - 1] == '"') --end;
    return trimmed.substr(start, end - start);
}

}  // namespace

Result<fs::path> default_folder() {
    auto home = home::dir();
    if (!home) return home.take_error();
    return *home / "Library/Mail";
}

// Only messages.summary is checked. Any failure to prepare or step counts as absent.
bool has_column(appdb::Db& db) {
    auto stmt = db.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('messages') WHERE name = ?1)");
    if (!stmt) return false;
    stmt->bind(1, std::string_view("summary"));
    auto row = stmt->step();
    if (!row || !*row) return false;
    return stmt->int64(0).value_or(0) != 0;
}

MailConnector::MailConnector(fs::path mail_folder, std::optional<fs::path> profile_path)
    : mail_folder_(std::move(mail_folder)), profile_path_(std::move(profile_path)) {}

// Uses the Envelope Index under the highest-numbered version folder. Numbers are compared, so
// "V10" beats "V9". Pairs with equal numbers fall back to comparing paths.
Result<fs::path> MailConnector::db_path(const fs::path& mail_folder) {
    std::error_code ec;
    fs::directory_iterator it(mail_folder, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return error::Error::other(words::here("Mail isn't set up on this Mac."));
        return error::Error::other(imessage::full_disk_access_message("Mail"));
    }
    std::vector<std::pair<std::uint32_t, fs::path>> found;
    // An iteration error stops the scan but keeps what was already found.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Names are made valid UTF-8 first. Entries without a version number are skipped.
        const auto number = version_number(unicode::to_valid_utf8(it->path().filename().string()));
        if (!number) continue;
        fs::path index = it->path() / "MailData" / "Envelope Index";
        std::error_code file_ec;
        if (fs::is_regular_file(index, file_ec)) found.emplace_back(*number, std::move(index));
    }
    if (found.empty()) return error::Error::other(words::here("Mail isn't set up on this Mac (no mail index found)."));
    std::sort(found.begin(), found.end());
    return found.back().second;
}

// The steps follow the chat database's open: locate the file, open it, then check columns. SQLite
// failures from either step go through denied_or.
Result<appdb::Db> MailConnector::open(const fs::path& mail_folder) {
    auto path = db_path(mail_folder);
    if (!path) return path.take_error();
    auto db = appdb::open(*path);
    if (!db) return imessage::denied_or(db.error(), "Mail");
    auto missing = appdb::first_missing(*db, required_columns());
    if (!missing) return imessage::denied_or(missing.error(), "Mail");
    if (*missing) {
        return error::Error::other("Mail's index layout changed (" + **missing +
                                   " is missing); Quillet needs an update");
    }
    return db;
}

// db_path is recomputed on each call, so a newer version folder changes what is watched. Nothing
// is watched while no index can be found.
std::optional<connectors::WatchSpec> MailConnector::watch() const {
    auto path = db_path(mail_folder_);
    if (!path) return std::nullopt;
    return connectors::WatchSpec{path->parent_path(), "Envelope Index"};
}

Status MailConnector::check() {
    auto db = open(mail_folder_);
    if (!db) return db.take_error();
    return {};
}

// The highest ROWID of messages, or 0 when the table is empty. collect compares e-mail ids with
// since in the same terms.
Result<std::int64_t> MailConnector::cursor() {
    auto db = open(mail_folder_);
    if (!db) return db.take_error();
    auto stmt = db->prepare("SELECT COALESCE(max(ROWID), 0) FROM messages");
    if (!stmt) return stmt.take_error();
    auto row = stmt->step();
    if (!row) return row.take_error();
    return stmt->int64(0);
}

Result<std::vector<connectors::Group>> MailConnector::collect(std::optional<std::int64_t> since,
                                                              const people::People& people) {
    try {
        auto db = open(mail_folder_);
        if (!db) return db.take_error();
        // now is read once. It sets the lower bound of the span and the plausibility check.
        const std::int64_t now = clocks::get().now_s();

        // A row that cannot be read costs that row only; SQLite's own failures still end the
        // collect.
        appdb::SkippedRows skipped_rows;
        // skipping wraps a row reader in an each callback that records any failure and always
        // reports success.
        const auto skipping = [&skipped_rows](auto read) {
            return [&skipped_rows, read](const appdb::Stmt& row) -> Status {
                if (auto ok = read(row); !ok) skipped_rows.add(ok.error());
                return {};
            };
        };

        std::unordered_set<std::int64_t> excluded;
        std::unordered_set<std::int64_t> sent_boxes;
        QL_TRY(db->each("SELECT ROWID, url FROM mailboxes", skipping([&](const appdb::Stmt& row) -> Status {
            auto id = row.int64(0);
            QL_TRY(id);
            auto url = row.optional_text(1);
            QL_TRY(url);
            const std::string lowered = unicode::lower(url->value_or(""));
            if (contains_any(lowered, kExcludedWords)) excluded.insert(*id);
            // Any URL containing "sent" marks its mailbox as sent mail, and a mailbox can be both
            // sent and excluded.
            if (lowered.find("sent") != std::string::npos) sent_boxes.insert(*id);
            return {};
        })));

        std::unordered_map<std::int64_t, std::pair<std::string, std::string>> addresses;
        QL_TRY(db->each("SELECT ROWID, address, comment FROM addresses", skipping([&](const appdb::Stmt& row) -> Status {
            auto id = row.int64(0);
            QL_TRY(id);
            auto address = row.optional_name(1);
            QL_TRY(address);
            auto comment = row.optional_name(2);
            QL_TRY(comment);
            // Addresses are lower-cased here, so the own set, people lookups, group keys and
            // marker checks all see lower case. The comment is kept as stored.
            addresses[*id] = {unicode::lower(address->value_or("")), comment->value_or("")};
            return {};
        })));

        std::unordered_map<std::int64_t, std::vector<std::int64_t>> recipients;
        QL_TRY(db->each("SELECT message, address FROM recipients", skipping([&](const appdb::Stmt& row) -> Status {
            auto message = row.int64(0);
            QL_TRY(message);
            auto address = row.int64(1);
            QL_TRY(address);
            // Recipients keep table order. The first one not in the own set becomes the
            // correspondent.
            recipients[*message].push_back(*address);
            return {};
        })));

        // The summary is read only when messages has a summary column and summaries can be
        // prepared; otherwise every summary is ''. Only the prepare's success is used.
        std::string summary_sql = "''";
        if (has_column(*db) && db->prepare("SELECT ROWID, summary FROM summaries")) {
            summary_sql = "COALESCE((SELECT s.summary FROM summaries s WHERE s.ROWID = m.summary), '')";
        }

        std::vector<Email> emails;
        auto stmt = db->prepare("SELECT m.ROWID, m.date_received, m.sender, COALESCE(sub.subject, ''), " + summary_sql +
                                ", m.mailbox\n"
                                "             FROM messages m LEFT JOIN subjects sub ON sub.ROWID = m.subject\n"
                                "             WHERE COALESCE(m.deleted, 0) = 0 AND m.date_received >= ?1\n"
                                "             ORDER BY m.date_received");
        if (!stmt) return stmt.take_error();
        // For example, now = 1,700,000,000 gives a bound of 1,668,896,000.
        stmt->bind(1, now - kWindowSeconds);
        appdb::SkippedRows skipped;
        // A bad column returns an error, which the loop counts as skipped. An e-mail in an
        // excluded mailbox returns success without being kept.
        const auto read_email = [&](const appdb::Stmt& row) -> Status {
            auto id = row.int64(0);
            if (!id) return id.take_error();
            auto received = row.int64(1);
            if (!received) return received.take_error();
            if (!appdb::plausible_message_time(*received, now)) {
                return error::Error::other("column 1 (date_received) holds " +
                                           connectors::fmt_time(*received, "%F") + " (Unix time " +
                                           std::to_string(*received) + "), which no e-mail can have come at");
            }
            auto sender = row.optional_int64(2);
            if (!sender) return sender.take_error();
            auto subject = row.name(3);
            if (!subject) return subject.take_error();
            // Read in place: a summary may be any size, and its window shows 1,400 bytes of it.
            auto summary = row.optional_text_view(4);
            if (!summary) return summary.take_error();
            // The query's COALESCE makes this column text. A NULL therefore fails the row as a
            // type failure.
            if (!*summary) return row.type_failure(4, "text");
            auto mailbox = row.optional_int64(5);
            if (!mailbox) return mailbox.take_error();
            if (*mailbox && excluded.contains(**mailbox)) return {};

            Email email;
            email.id = *id;
            email.received = *received;
            // An unknown or NULL sender leaves the address empty. Such an e-mail is dropped below
            // when the sender would be its correspondent.
            if (*sender) {
                if (auto known = addresses.find(**sender); known != addresses.end()) email.sender = known->second;
            }
            if (auto to = recipients.find(*id); to != recipients.end()) {
                for (std::int64_t address : to->second) {
                    if (auto known = addresses.find(address); known != addresses.end()) {
                        email.recipients.push_back(known->second);
                    }
                }
            }
            email.subject = std::move(*subject);
            email.summary = join_words(**summary);
            email.sent = *mailbox && sent_boxes.contains(**mailbox);
            emails.push_back(std::move(email));
            return {};
        };
        for (;;) {
            auto more = stmt->step();
            if (!more) return more.take_error();
            if (!*more) break;
            if (auto read = read_email(*stmt); !read) skipped.add(read.error());
        }
        if (skipped_rows.count > 0) log()->warn("{}", skipped_rows.summary("mailbox, address or recipient rows"));
        if (skipped.count > 0) log()->warn("{}", skipped.summary("e-mails"));

        // Own addresses are the senders of e-mails in sent mailboxes, plus the addresses
        // profile::emails returns when a profile path is set.
        std::unordered_set<std::string> own;
        for (const Email& email : emails) {
            if (email.sent) own.insert(email.sender.first);
        }
        if (profile_path_) {
            for (auto& address : profile::emails(*profile_path_)) own.insert(std::move(address));
        }

        std::unordered_set<std::string> changed;
        std::vector<connectors::Group> groups;
        std::unordered_map<std::string, std::size_t> group_of;
        // Incoming mail, from a sender not in a sent mailbox and not own, pairs with its sender.
        // Otherwise the first recipient who isn't own is used. An e-mail only between own
        // addresses is dropped.
        for (const Email& email : emails) {
            const std::pair<std::string, std::string>* correspondent = nullptr;
            bool incoming = false;
            if (!email.sent && !own.contains(email.sender.first)) {
                correspondent = &email.sender;
                incoming = true;
            } else {
                for (const auto& recipient : email.recipients) {
                    if (!own.contains(recipient.first)) {
                        correspondent = &recipient;
                        break;
                    }
                }
                if (correspondent == nullptr) continue;
            }
            const std::string& address = correspondent->first;
            if (address.empty()) continue;
            if (incoming && contains_any(address, kAutomatedMarkers)) continue;

            const std::string key = "mail://person/" + address;
            // A correspondent is marked changed when any of their e-mails has an id above since.
            // Their older e-mails still stay in the group.
            if (since && email.id > *since) changed.insert(key);

            std::string name;
            // The name is taken from people first, then from the cleaned address comment, then
            // from the address itself.
            if (auto known = people.name_for(address)) {
                name = std::move(*known);
            } else {
                name = clean_comment(correspondent->second);
                if (name.empty()) name = address;
            }
            const std::string from = incoming ? name : "Me";
            const std::string to = incoming ? "Me" : name;
            std::string subject = unicode::trim(email.subject);
            if (subject.empty()) subject = "(no subject)";
            // An ellipsis is added only when the joined summary passes 1,400 bytes.
            const std::string body = connectors::truncate(email.summary, kBodyBytes);

            // group_of maps each key to its index in groups. E-mails to and from one address
            // collect in one group, and groups appear in order of their first e-mail.
            auto [slot, added] = group_of.try_emplace(key, groups.size());
            if (added) groups.push_back(connectors::Group{key, {}});
            groups[slot->second].windows.push_back(connectors::Window{
                key + "/" + std::to_string(email.id),
                "Email with " + name + " \xC2\xB7 " + connectors::fmt_time(email.received, "%Y-%m-%d %H:%M") +
                    " \xC2\xB7 " + subject,
                "From: " + from + "\nTo: " + to + "\nSubject: " + subject + "\n\n" + body,
                email.received,
                1,
            });
        }
        // With since, groups with no e-mail newer than since are removed. The remaining groups
        // carry every e-mail in the span.
        if (since) std::erase_if(groups, [&](const connectors::Group& g) { return !changed.contains(g.key); });
        return groups;
    } catch (const std::exception& e) {
        // Exceptions thrown anywhere in the collect, row readers included, become an Other error
        // prefixed "Mail: " and a log warning.
        log()->warn("collect: {}", e.what());
        return error::Error::other(std::string("Mail: ") + e.what());
    }
}

}  // namespace mail
