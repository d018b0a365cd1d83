// The Messages source: chat.db read into conversation windows, and the rule that turns SQLite's
// permission failures into the Full Disk Access message, which the other readers of Apple's
// databases share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors.hpp"
#include "connectors/appdb.hpp"
#include "error.hpp"
#include "words.hpp"

namespace imessage {

// On the Mac: "Quillet needs Full Disk Access to read {source}. Open System Settings → Privacy &
// Security → Full Disk Access, turn on Quillet, then press Connect again." Elsewhere there is no
// such setting, and what stands in the way is the file's permissions: "Quillet can't open the
// {source} database: your user account isn't allowed to read it. Check the file's permissions,
// then press Connect again." Pure.
std::string full_disk_access_message(std::string_view source, words::Platform p = words::kPlatform);

// `failure` when it is not a permission failure; otherwise (its display text, lower-cased, holds
// "authorization denied", "unable to open" or "not permitted") an `Other` failure with the Full
// Disk Access message for `source`, and a warning "{source}: open failed: {text}" in the log.
error::Error denied_or(const error::Error& failure, std::string_view source);

// The home folder joined with "Library/Messages/chat.db"; fails as `home::dir` does.
Result<std::filesystem::path> default_db_path();

// The text of a serialised attributedBody: after the first "NSString", a "+" within the next 16
// bytes, then the length (one byte; 0x81 and two bytes; 0x82 and four bytes, little-endian) and
// the text, decoded as UTF-8 with invalid sequences replaced. Nothing when any part is missing or
// runs past the data. Pure.
std::optional<std::string> decode_attributed_body(std::string_view body);

// A chat's display name: its own display name when it is not blank; for a one-to-one chat its
// first member (or its chat_identifier) as Contacts shows it; for a group its members' names in
// byte order ("a group"; up to three joined with ", "; else the first two, " and ", the rest
// counted, " others").
std::string chat_name(const std::optional<std::string>& display_name, std::string_view chat_identifier,
                      const std::vector<std::string>& members, bool group, const people::People& people);

// The source "imessage". Holds only the database path.
class MessagesConnector final : public connectors::Connector {
public:
    explicit MessagesConnector(std::filesystem::path db_path);

    // Opens chat.db read-only (5-second busy time-out) and checks the columns the reader needs.
    // Failures are finished sentences (not set up, Full Disk Access, changed layout) or SQLite's.
    static Result<connectors::appdb::Db> open(const std::filesystem::path& db_path);

    std::string id() const override { return "imessage"; }
    std::string name() const override { return "Messages"; }
    std::optional<connectors::WatchSpec> watch() const override;
    Status check() override;
    Result<std::int64_t> cursor() override;
    Result<std::vector<connectors::Group>> collect(std::optional<std::int64_t> since,
                                                   const people::People& people) override;

private:
    std::filesystem::path db_path_;
};

}  // namespace imessage
