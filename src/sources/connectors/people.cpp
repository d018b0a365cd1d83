// Contacts lookup: reading the AddressBook databases once into two maps.
#include "connectors/people.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "connectors.hpp"
#include "connectors/appdb.hpp"
#include "home.hpp"
#include "logging.hpp"
#include "unicode.hpp"

namespace people {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDbName = "AddressBook-v22.abcddb";

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::people");
    return logger;
}

// Any filesystem error, such as a missing path or a denied permission, counts as "no file". A
// candidate that cannot be checked is left out instead of failing the listing.
bool regular_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The most of a phone number or an e-mail address that is read: far more than either can hold.
constexpr std::size_t kMaxHandleBytes = 1024;

// The record's name from its trimmed parts: "first last" trimmed, else the nickname, else the
// organization; cut to what a line shows.
std::string record_name(const std::string& first, const std::string& last, const std::string& nickname,
                        const std::string& organization) {
    // With first "Ada" and an empty last name, "Ada " trims to "Ada". When both are empty, the
    // lone space trims to nothing, so the nickname is tried next, then the organization.
    std::string full = unicode::trim(first + " " + last);
    if (full.empty()) full = nickname;
    if (full.empty()) full = organization;
    return connectors::truncate(full, People::kMaxNameBytes);
}

}  // namespace

// Example: "+1 (415) 555-0123" gives the digits "14155550123" (11 of them), and the first 2 are
// erased to keep "155550123". "555-0123" gives 7 digits and is kept whole. "12345" gives nothing.
std::optional<std::string> phone_key(std::string_view number) {
    std::string digits;
    for (char c : number) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.size() < 7) return std::nullopt;
    if (digits.size() > 9) digits.erase(0, digits.size() - 9);
    return digits;
}

std::vector<fs::path> contact_dbs(const fs::path& addressbook_dir) {
    // The main database comes first. Because the first mapping of a key wins, its names take
    // precedence over those of the "Sources" entries.
    std::vector<fs::path> candidates{addressbook_dir / kDbName};
    std::error_code ec;
    fs::directory_iterator it(addressbook_dir / "Sources", ec);
    // If "Sources" cannot be opened, `ec` is set and the loop never runs. A failing increment ends
    // the loop but keeps the entries already listed.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        candidates.push_back(it->path() / kDbName);
    }
    std::vector<fs::path> dbs;
    for (auto& p : candidates) {
        if (regular_file_exists(p)) dbs.push_back(std::move(p));
    }
    return dbs;
}

People People::load() {
    People people;
    try {
        if (auto home = home::dir(); !home) {
            log()->info("contacts: {}", home.error().display());
        } else {
            // One counter serves every database, so all skipped rows are reported in a single
            // warning after the loop.
            connectors::appdb::SkippedRows skipped;
            for (const auto& path : contact_dbs(*home / "Library/Application Support/AddressBook")) {
                if (auto added = people.add_db(path, skipped); !added) {
                    // When the error carries SQLite detail, only SQLite's message is logged;
                    // otherwise the error's full display is used.
                    const auto* db = added.error().db();
                    log()->info("contacts {}: {}", path.string(), db ? db->message : added.error().display());
                }
            }
            if (skipped.count > 0) log()->warn("contacts: {}", skipped.summary("rows"));
        }
    } catch (const std::exception& e) {
        // Allocation failures and the like: a lookup that knows fewer names is still usable.
        log()->info("contacts: {}", e.what());
    }
    // Logged on every path, including after a caught exception, so the counts show how much of the
    // lookup was filled.
    log()->info("contacts: {} phones, {} emails", people.by_phone_.size(), people.by_email_.size());
    return people;
}

Status People::add_db(const fs::path& path, connectors::appdb::SkippedRows& skipped) {
    namespace appdb = connectors::appdb;
    auto db = appdb::open(path);
    if (!db) return db.take_error();

    // A row that cannot be read costs that row only; SQLite's own failures still end the read.
    const auto skipping = [&skipped](auto read) {
        return [&skipped, read](const appdb::Stmt& row) -> Status {
            if (auto ok = read(row); !ok) skipped.add(ok.error());
            return {};
        };
    };

    // Record names keyed by Z_PK. They are read first because the phone and e-mail queries look up
    // their owner here. A record whose name came out empty is never stored, so its numbers and
    // addresses stay unmapped.
    std::unordered_map<std::int64_t, appdb::SharedText> names;
    QL_TRY(db->each("SELECT Z_PK, COALESCE(ZFIRSTNAME, ''), COALESCE(ZLASTNAME, ''), COALESCE(ZNICKNAME, ''), "
                    "COALESCE(ZORGANIZATION, '')\n             FROM ZABCDRECORD",
                    skipping([&](const appdb::Stmt& s) -> Status {
                        auto pk = s.int64(0);
                        QL_TRY(pk);
                        // Each part is read only as far as a name can show.
                        std::string fields[4];
                        for (int i = 0; i < 4; ++i) {
                            auto text = s.shown_text(i + 1, kMaxNameBytes);
                            QL_TRY(text);
                            // A column that yields no text leaves its part as an empty string.
                            if (*text) fields[i] = (*text)->str();
                        }
                        std::string name = record_name(fields[0], fields[1], fields[2], fields[3]);
                        // A repeated Z_PK overwrites the earlier name, unlike the phone and
                        // address maps, which keep their first entry.
                        if (!name.empty()) names[*pk] = std::move(name);
                        return {};
                    })));

    QL_TRY(db->each("SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER WHERE ZFULLNUMBER IS NOT NULL",
                    skipping([&](const appdb::Stmt& s) -> Status {
                        auto owner = s.int64(0);
                        QL_TRY(owner);
                        auto number = s.text(1, kMaxHandleBytes);
                        QL_TRY(number);
                        auto name = names.find(*owner);
                        if (name == names.end()) return {};
                        // `try_emplace` leaves an existing key untouched, so across rows and
                        // databases the first owner of a phone key keeps it. A number with fewer
                        // than 7 digits is dropped.
                        if (auto key = phone_key(*number)) by_phone_.try_emplace(std::move(*key), name->second);
                        return {};
                    })));

    QL_TRY(db->each("SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS WHERE ZADDRESS IS NOT NULL",
                    skipping([&](const appdb::Stmt& s) -> Status {
                        auto owner = s.int64(0);
                        QL_TRY(owner);
                        auto address = s.text(1, kMaxHandleBytes);
                        QL_TRY(address);
                        auto name = names.find(*owner);
                        if (name == names.end()) return {};
                        // Addresses are stored trimmed and lower-cased, the same form
                        // `shared_name_for` builds from a handle, so that the lookups match.
                        by_email_.try_emplace(unicode::lower(unicode::trim(*address)), name->second);
                        return {};
                    })));
    return {};
}

std::optional<connectors::appdb::SharedText> People::shared_name_for(std::string_view handle) const {
    std::string trimmed = unicode::trim(handle);
    // Any handle holding '@' is treated as an e-mail address and never reaches the phone lookup.
    if (trimmed.find('@') != std::string::npos) {
        auto it = by_email_.find(unicode::lower(trimmed));
        if (it == by_email_.end()) return std::nullopt;
        return it->second;
    }
    // Reducing the handle to the same key used when loading lets differently formatted numbers
    // match. A handle with fewer than 7 digits finds nothing.
    auto key = phone_key(trimmed);
    if (!key) return std::nullopt;
    auto it = by_phone_.find(*key);
    if (it == by_phone_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> People::name_for(std::string_view handle) const {
    if (auto name = shared_name_for(handle)) return name->str();
    return std::nullopt;
}

std::string People::display(std::string_view handle) const {
    if (auto name = name_for(handle)) return *std::move(name);
    return unicode::trim(handle);
}

}  // namespace people
