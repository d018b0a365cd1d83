// The Mail source: Mail's "Envelope Index" read into one window per e-mail, grouped by the
// person the user wrote to or heard from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors.hpp"
#include "connectors/appdb.hpp"
#include "error.hpp"

namespace mail {

// The home folder joined with "Library/Mail"; fails as `home::dir` does.
Result<std::filesystem::path> default_folder();

// One e-mail as the collect reads it.
struct Email {
    std::int64_t id = 0;
    std::int64_t received = 0;  // Unix seconds
    // Addresses and comments as a title shows them (`appdb::kShownNameBytes`).
    std::pair<std::string, std::string> sender;                   // (address, comment); empty when unknown
    std::vector<std::pair<std::string, std::string>> recipients;  // (address, comment), in row order
    std::string subject;  // as a title shows it (`appdb::kShownNameBytes`)
    // The summary's words joined by single spaces, read as far as the window's body shows them.
    std::string summary;
    bool sent = false;
};

// Whether the messages table has a "summary" column; any failure counts as no.
bool has_column(connectors::appdb::Db& db);

// The source "mail". Holds the Mail folder and, optionally, the profile file whose addresses are
// the user's own.
class MailConnector final : public connectors::Connector {
public:
    MailConnector(std::filesystem::path mail_folder, std::optional<std::filesystem::path> profile_path);

    // The "Envelope Index" of the highest "V<number>" folder that holds "MailData/Envelope
    // Index", or a finished sentence (not set up, Full Disk Access, no index).
    static Result<std::filesystem::path> db_path(const std::filesystem::path& mail_folder);
    // The newest index, opened read-only (5-second busy time-out) with its columns checked.
    static Result<connectors::appdb::Db> open(const std::filesystem::path& mail_folder);

    std::string id() const override { return "mail"; }
    std::string name() const override { return "Mail"; }
    std::optional<connectors::WatchSpec> watch() const override;
    Status check() override;
    Result<std::int64_t> cursor() override;
    // The e-mails of the last 360 days (by `clocks::get()`), outside junk, trash, drafts and the
    // like, from people rather than automated senders.
    Result<std::vector<connectors::Group>> collect(std::optional<std::int64_t> since,
                                                   const people::People& people) override;

private:
    std::filesystem::path mail_folder_;
    std::optional<std::filesystem::path> profile_path_;
};

}  // namespace mail
