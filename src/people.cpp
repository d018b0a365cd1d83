// Contacts lookup: reading the AddressBook databases once into two maps.
#include "people.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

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

bool regular_file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

error::Error db_failure(sqlite3* db) {
    return error::DbFailure{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// A column read with the type the query promises; a NULL owner, for one, is a failed row.
error::Error type_failure(sqlite3_stmt* stmt, int col, const char* wanted) {
    const char* name = sqlite3_column_name(stmt, col);
    return error::DbFailure{SQLITE_MISMATCH, std::string("column ") + (name ? name : "?") +
                                                 " holds no " + wanted};
}

Result<std::int64_t> int_column(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return type_failure(stmt, col, "integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
}

Result<std::string> text_column(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) != SQLITE_TEXT) return type_failure(stmt, col, "text");
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
}

// Runs `sql` and hands every row to `row`, stopping at the first failure of either.
template <class F>
Status each_row(sqlite3* db, const char* sql, F&& row) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return db_failure(db);
    StmtPtr stmt(raw);
    for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return db_failure(db);
        QL_TRY(row(stmt.get()));
    }
}

// The record's name: "first last" trimmed, else the nickname, else the organization.
std::string record_name(const std::string& first, const std::string& last, const std::string& nickname,
                        const std::string& organization) {
    std::string full = unicode::trim(unicode::trim(first) + " " + unicode::trim(last));
    if (!full.empty()) return full;
    std::string nick = unicode::trim(nickname);
    if (!nick.empty()) return nick;
    return unicode::trim(organization);
}

}  // namespace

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
    std::vector<fs::path> candidates{addressbook_dir / kDbName};
    std::error_code ec;
    fs::directory_iterator it(addressbook_dir / "Sources", ec);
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
            for (const auto& path : contact_dbs(*home / "Library/Application Support/AddressBook")) {
                if (auto added = people.add_db(path); !added) {
                    const auto* db = added.error().db();
                    log()->info("contacts {}: {}", path.string(), db ? db->message : added.error().display());
                }
            }
        }
    } catch (const std::exception& e) {
        // Allocation failures and the like: a lookup that knows fewer names is still usable.
        log()->info("contacts: {}", e.what());
    }
    log()->info("contacts: {} phones, {} emails", people.by_phone_.size(), people.by_email_.size());
    return people;
}

Status People::add_db(const fs::path& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        if (!db) return error::DbFailure{rc, sqlite3_errstr(rc)};
        return db_failure(db.get());
    }

    std::unordered_map<std::int64_t, std::string> names;
    QL_TRY(each_row(db.get(),
                    "SELECT Z_PK, COALESCE(ZFIRSTNAME, ''), COALESCE(ZLASTNAME, ''), COALESCE(ZNICKNAME, ''), "
                    "COALESCE(ZORGANIZATION, '')\n             FROM ZABCDRECORD",
                    [&](sqlite3_stmt* s) -> Status {
                        auto pk = int_column(s, 0);
                        QL_TRY(pk);
                        std::string fields[4];
                        for (int i = 0; i < 4; ++i) {
                            auto text = text_column(s, i + 1);
                            QL_TRY(text);
                            fields[i] = std::move(*text);
                        }
                        std::string name = record_name(fields[0], fields[1], fields[2], fields[3]);
                        if (!name.empty()) names[*pk] = std::move(name);
                        return {};
                    }));

    QL_TRY(each_row(db.get(), "SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER WHERE ZFULLNUMBER IS NOT NULL",
                    [&](sqlite3_stmt* s) -> Status {
                        auto owner = int_column(s, 0);
                        QL_TRY(owner);
                        auto number = text_column(s, 1);
                        QL_TRY(number);
                        auto name = names.find(*owner);
                        if (name == names.end()) return {};
                        if (auto key = phone_key(*number)) by_phone_.try_emplace(std::move(*key), name->second);
                        return {};
                    }));

    QL_TRY(each_row(db.get(), "SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS WHERE ZADDRESS IS NOT NULL",
                    [&](sqlite3_stmt* s) -> Status {
                        auto owner = int_column(s, 0);
                        QL_TRY(owner);
                        auto address = text_column(s, 1);
                        QL_TRY(address);
                        auto name = names.find(*owner);
                        if (name == names.end()) return {};
                        by_email_.try_emplace(unicode::lower(unicode::trim(*address)), name->second);
                        return {};
                    }));
    return {};
}

std::optional<std::string> People::name_for(std::string_view handle) const {
    std::string trimmed = unicode::trim(handle);
    if (trimmed.find('@') != std::string::npos) {
        auto it = by_email_.find(unicode::lower(trimmed));
        if (it == by_email_.end()) return std::nullopt;
        return it->second;
    }
    auto key = phone_key(trimmed);
    if (!key) return std::nullopt;
    auto it = by_phone_.find(*key);
    if (it == by_phone_.end()) return std::nullopt;
    return it->second;
}

std::string People::display(std::string_view handle) const {
    if (auto name = name_for(handle)) return *std::move(name);
    return unicode::trim(handle);
}

}  // namespace people
