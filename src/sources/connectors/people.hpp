// Whose a phone number or e-mail address is, from the local Contacts databases.
//
// A `People` is filled once by `People::load` and is immutable afterwards, so it may be read from
// any thread. Loading is blocking (file and database reads).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connectors/appdb.hpp"
#include "error.hpp"

namespace people {

// The key under which a phone number is looked up: its ASCII digits in order (everything else
// dropped), the last 9 of them, or all when there are 7 or 8. Nothing with fewer than 7 digits.
// Numbers that differ only in their country or trunk prefix share a key. Never fails.
std::optional<std::string> phone_key(std::string_view number);

// The Contacts databases under `addressbook_dir`, in reading order: the main
// "AddressBook-v22.abcddb", then the one of each entry of "Sources" in directory-listing order.
// Only existing regular files are listed; an unreadable "Sources" folder or entry is skipped.
std::vector<std::filesystem::path> contact_dbs(const std::filesystem::path& addressbook_dir);

class People {
public:
    // How much of a name is kept: what a title or a line shows; a longer one ends in "…".
    static constexpr std::size_t kMaxNameBytes = connectors::appdb::kShownNameBytes;

    // An empty lookup: every handle displays as itself.
    People() = default;

    // Reads every Contacts database under the home folder's
    // "Library/Application Support/AddressBook". Never fails: a database that cannot be read is
    // logged and skipped (what it added before failing stays), and without a home folder the
    // lookup is empty. A row that cannot be read (a NULL owner, a name that is not text) is
    // skipped, and the skipped rows of all databases are told in one warning. Across databases
    // and rows the first mapping of a key wins.
    static People load();

    // The contact name as the lookup holds it, shared by every number and address of the
    // contact; nothing when it has none.
    std::optional<connectors::appdb::SharedText> shared_name_for(std::string_view handle) const;
    // The contact name of a phone number or e-mail address as a source wrote it: a handle
    // holding "@" is looked up by its trimmed lower-case form among the addresses, any other by
    // its phone key among the phones.
    std::optional<std::string> name_for(std::string_view handle) const;
    // The contact name when there is one, else the trimmed handle.
    std::string display(std::string_view handle) const;

    std::size_t phone_count() const { return by_phone_.size(); }
    std::size_t email_count() const { return by_email_.size(); }

private:
    // Adds the names of one database, keeping existing mappings, and counts the rows it cannot
    // read in `skipped`. On failure the rows read before it stay added; the error carries
    // SQLite's message.
    Status add_db(const std::filesystem::path& path, connectors::appdb::SkippedRows& skipped);

    // A contact's name is held once, cut, and shared by all its numbers and addresses.
    std::unordered_map<std::string, connectors::appdb::SharedText> by_phone_;
    std::unordered_map<std::string, connectors::appdb::SharedText> by_email_;
};

}  // namespace people
