// The profile, preference and backup commands, the sharing-rule commands, links and settings
// pages, and the handler commands that copy a status or queue an indexer job.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <glib.h>

#include "chatmodel.hpp"
#include "clocks.hpp"
#include "commands.hpp"
#include "commands/table.hpp"
#include "hash.hpp"
#include "jsonutil.hpp"
#include "loginlock.hpp"
#include "platform/desktop.hpp"
#include "privacy.hpp"
#include "profile.hpp"
#include "profile/backup.hpp"
#include "runtime.hpp"

namespace commands {

// ---- Profile, preferences and backups ----

namespace {

constexpr std::string_view kBackupTooLarge =
    "This backup is too large to restore: Quillet reads backups of up to 64 MB.";
constexpr std::string_view kExportTooLarge =
    "This backup would be larger than the 64 MB Quillet can restore. Delete some conversations, then try again.";
constexpr std::string_view kBackupProfileTooLarge = "This backup's profile and preferences are too large to restore.";
static_assert(kMaxBackupBytes == 64u * 1024 * 1024, "the sentences name the bound");

// Applies `change` to the profile file and saves it, under the profile mutex. A file that would
// be larger than "profile.json" may be (it could not be read back) changes nothing; a failed
// write leaves the change in memory, for a later save to write out.
template <class F>
Status change_profile(AppState& state, F&& change) {
    return state.with_profile([&](profile::ProfileFile& file) -> Status {
        profile::ProfileFile next = file;
        change(next);
        auto text = next.bounded_file_text();
        if (!text) return text.take_error();
        file = std::move(next);
        return profile::write_private(state.profile_file, *text);
    });
}

}  // namespace

profile::ProfileFile profile_get(const AppState& state) { return state.profile_copy(); }

Result<profile::Profile> profile_set(AppState& state, std::string_view name, const std::vector<std::string>& emails) {
    auto cleaned = profile::clean(name, emails);
    if (!cleaned) return cleaned.take_error();
    profile::Profile saved;
    QL_TRY(change_profile(state, [&](profile::ProfileFile& file) {
        file.profile.name = std::move(cleaned->first);
        file.profile.emails = std::move(cleaned->second);
        saved = file.profile;
    }));
    return saved;
}

Status prefs_set(AppState& state, const nlohmann::json& prefs) {
    return change_profile(state, [&](profile::ProfileFile& file) { file.prefs = prefs; });
}

Status backup_export(AppState& state, const std::filesystem::path& path, nlohmann::json conversations) {
    profile::Backup backup;
    {
        profile::ProfileFile file = state.profile_copy();
        backup.profile = std::move(file.profile);
        backup.prefs = std::move(file.prefs);
    }
    backup.exported_at = clocks::get().now_s();
    const privacy::SharingRules rules = state.sharing_copy();
    try {
        backup.sharing = nlohmann::json(rules.to_json());
    } catch (const std::exception&) {
        backup.sharing.reset();
    }
    backup.conversations = std::move(conversations);
    auto text = backup.to_file_text();
    if (!text) return text.take_error();
    // A backup import would refuse is no backup at all.
    if (text->size() > kMaxBackupBytes) return error::Error::other(std::string(kExportTooLarge));
    return profile::write_backup_file(path, *text);
}

Result<nlohmann::json> backup_import(AppState& state, const std::filesystem::path& path) {
    auto bytes = profile::read_regular(path, static_cast<std::size_t>(kMaxBackupBytes));
    if (!bytes) {
        const error::IoFailure* io = bytes.error().io();
        if (io != nullptr && io->code == std::errc::file_too_large) return error::Error::other(std::string(kBackupTooLarge));
        // A FIFO, a device or a folder: nothing a backup was ever written as.
        if (io != nullptr && io->code == std::errc::invalid_argument)
            return error::Error::other(std::string(profile::kNotABackup));
        return bytes.take_error();
    }

    auto backup = profile::Backup::parse(*bytes);
    if (!backup) return backup.take_error();
    bytes->clear();
    bytes->shrink_to_fit();
    if (backup->profile.id.empty()) backup->profile.id = hash::uuid_v4();

    // Looked at before anything is restored, so a backup whose profile could not be kept changes
    // nothing at all.
    {
        profile::ProfileFile restored = state.profile_copy();
        restored.profile = backup->profile;
        if (backup->prefs) restored.prefs = backup->prefs;
        if (!restored.bounded_file_text()) return error::Error::other(std::string(kBackupProfileTooLarge));
    }

    if (backup->sharing) {
        auto rules = privacy::SharingRules::from_json(*backup->sharing);
        if (rules) {
            // An older backup's flags mean what they meant when it was made.
            rules->convert_older_flags();
            QL_TRY(rules->save(state.sharing_file));
            state.replace_sharing(std::move(*rules));
        }
    }

    QL_TRY(change_profile(state, [&](profile::ProfileFile& file) {
        file.profile = std::move(backup->profile);
        if (backup->prefs) file.prefs = std::move(backup->prefs);
    }));
    return std::move(backup->conversations);
}

// ---- Sharing rules, links and settings pages ----

privacy::SharingRules sharing_rules(const AppState& state) { return state.sharing_copy(); }

Result<privacy::SharingRules> set_sharing_rules(AppState& state, const privacy::SharingRules& rules) {
    QL_TRY(rules.save(state.sharing_file));
    state.replace_sharing(rules);
    return rules;
}

Result<std::size_t> forget_shared_conversation(const AppState& state, std::string_view conversation) {
    return privacy::forget_conversation(state.shared_log_file, conversation);
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' || c == '.';
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An https link split where every URL parser splits it.
struct PlainLink {
    std::string host;       // lower case
    std::string_view port;  // digits, or empty
    std::string_view rest;  // the path, query and fragment as given
};

// `url` when it is written so plainly that no parser can read another host from it: printable
// ASCII only (a browser drops tabs and line breaks, and reads a backslash as a slash),
// "https://" in any case, then a host of letters, digits, dots and hyphens (no user information,
// no percent escape, no brackets) with an optional numeric port, then nothing or a path, query
// or fragment. Nothing otherwise.
std::optional<PlainLink> plain_https_link(std::string_view url) {
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7F || c == '\\') return std::nullopt;
    }
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size() || ascii_lower(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
    const std::string_view after = url.substr(kScheme.size());
    const std::size_t end = std::min(after.find_first_of("/?#"), after.size());
    std::string_view host = after.substr(0, end);
    std::string_view port;
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.empty() || port.size() > 5) return std::nullopt;
        for (const char c : port)
            if (!is_ascii_digit(c)) return std::nullopt;
        if (std::stoul(std::string(port)) > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host)
        if (!is_host_char(c)) return std::nullopt;
    return PlainLink{ascii_lower(host), port, after.substr(end)};
}

}  // namespace

Status open_url(std::string_view url) {
    const std::string text(url);
    GError* err = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &err);
    if (uri == nullptr) {
        std::string why = err != nullptr ? err->message : "invalid URL";
        if (err != nullptr) g_error_free(err);
        return error::Error::other(why);
    }
    const char* parsed_host = g_uri_get_host(uri);
    const std::string glib_host = ascii_lower(parsed_host != nullptr ? parsed_host : "");
    g_uri_unref(uri);

    // The opener and the browser behind it parse the link again, each its own way: only a link
    // they cannot read differently is checked against the list, and GLib must read the same host.
    const auto link = plain_https_link(url);
    bool allowed = link && link->host == glib_host;
    if (allowed) {
        allowed = false;
        for (auto h : kLinkHosts) allowed = allowed || link->host == h;
    }
    if (!allowed) return error::Error::other("not an allowed link");
    // Kept as given past the host, so the link opens with the very escapes it was given.
    std::string target = "https://" + link->host;
    if (!link->port.empty()) target += ":" + std::string(link->port);
    target += link->rest;
    return desktop::get().open(target);
}

namespace {

constexpr std::string_view kNoSettingsPage = "There's no such settings page on this system.";

}  // namespace

Status open_system_settings(std::string_view pane) {
    if (pane != "softwareUpdate" && pane != "appleIntelligence") return error::Error::other("unknown settings pane");
    return error::Error::other(std::string(kNoSettingsPage));
}

Status open_full_disk_access() { return error::Error::other(std::string(kNoSettingsPage)); }

// ---- Bodies ----

namespace bodies {

namespace {

const nlohmann::ordered_json kNull = nlohmann::ordered_json(nullptr);

Reply queue(Call& c, indexer::Job job) {
    if (!c.state.indexer) return error::Error::other("indexer thread has stopped");
    QL_TRY(c.state.indexer->send(std::move(job)));
    return kNull;
}

}  // namespace

Reply profile_get(Call& c) { return nlohmann::ordered_json::parse(commands::profile_get(c.state).to_file_text()); }

Reply profile_set(Call& c) {
    QL_ARG(name, c.args.text("name"));
    QL_ARG(emails, c.args.text_list("emails"));
    auto p = commands::profile_set(c.state, name, emails);
    if (!p) return p.take_error();
    return p->to_json();
}

Reply prefs_set(Call& c) {
    QL_ARG(prefs, c.args.object("prefs"));
    QL_TRY(commands::prefs_set(c.state, prefs));
    return kNull;
}

Reply backup_export(Call& c) {
    QL_ARG(path, c.args.text("path"));
    QL_ARG(conversations, c.args.value("conversations"));
    QL_TRY(commands::backup_export(c.state, path, std::move(conversations)));
    return kNull;
}

Reply backup_import(Call& c) {
    QL_ARG(path, c.args.text("path"));
    auto conversations = commands::backup_import(c.state, path);
    if (!conversations) return conversations.take_error();
    return nlohmann::ordered_json(*conversations);
}

Reply sharing_rules(Call& c) { return commands::sharing_rules(c.state).to_json(); }

Reply set_sharing_rules(Call& c) {
    QL_ARG(rules, c.args.record("rules", privacy::SharingRules::from_json));
    auto saved = commands::set_sharing_rules(c.state, rules);
    if (!saved) return saved.take_error();
    return saved->to_json();
}

Reply forget_shared_conversation(Call& c) {
    QL_ARG(conversation, c.args.text("conversation"));
    auto n = commands::forget_shared_conversation(c.state, conversation);
    if (!n) return n.take_error();
    return nlohmann::ordered_json(*n);
}

Reply open_url(Call& c) {
    QL_ARG(url, c.args.text("url"));
    QL_TRY(commands::open_url(url));
    return kNull;
}

Reply open_system_settings(Call& c) {
    QL_ARG(pane, c.args.text("pane"));
    QL_TRY(commands::open_system_settings(pane));
    return kNull;
}

Reply open_full_disk_access(Call&) {
    QL_TRY(commands::open_full_disk_access());
    return kNull;
}

Reply chat_model_status(Call& c) {
    if (!c.state.chat_model) return table::not_built(c);
    return chatmodel::to_json(c.state.chat_model->status());
}

Reply set_up_chat_model(Call& c) {
    if (!c.state.chat_model) return table::not_built(c);
    QL_TRY(c.state.chat_model->set_up());
    return kNull;
}

Reply cancel_chat_model(Call& c) {
    if (c.state.chat_model) c.state.chat_model->cancel();
    return kNull;
}

Reply index_status(Call& c) {
    if (!c.state.indexer) return indexer::to_json(indexer::IndexStatus{});
    return indexer::to_json(c.state.indexer->status());
}

Reply extraction_status(Call& c) {
    const graph::ExtractionStatus status = c.state.extractor ? c.state.extractor->status() : graph::ExtractionStatus{};
    try {
        return graph::to_json(status);
    } catch (const std::exception& e) {
        return error::Error::other(e.what());
    }
}

Reply reindex(Call& c) { return queue(c, indexer::Job::Reindex{}); }

Reply set_source_enabled(Call& c) {
    QL_ARG(id, c.args.text("id"));
    QL_ARG(enabled, c.args.boolean("enabled"));
    return queue(c, indexer::Job::SetSourceEnabled{id, enabled});
}

Reply set_whatsapp_enabled(Call& c) {
    QL_ARG(enabled, c.args.boolean("enabled"));
    return queue(c, indexer::Job::SetSourceEnabled{"whatsapp", enabled});
}

Reply set_notes_dir(Call& c) {
    QL_ARG(path, c.args.text("path"));
    return queue(c, indexer::Job::SetNotesDir{path});
}

Reply shared_log(Call& c) {
    QL_ARG(limit, c.args.opt_count("limit"));
    const auto entries = privacy::read_log(c.state.shared_log_file, static_cast<std::size_t>(limit.value_or(200)));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : entries) out.push_back(e.to_json());
    return out;
}

Reply clear_shared_log(Call& c) {
    QL_TRY(privacy::clear_log(c.state.shared_log_file));
    return kNull;
}

}  // namespace bodies
}  // namespace commands

// ---- Opening at login ----

namespace commands::bodies {

Reply set_login_item(Call& c) {
    QL_ARG(on, c.args.boolean("on"));
    auto item = loginlock::set(loginlock::autostart_here(), on);
    if (!item) return item.take_error();
    return nlohmann::ordered_json(std::string(loginlock::to_text(*item)));
}

Reply login_item_status(Call&) {
    return nlohmann::ordered_json(std::string(loginlock::to_text(loginlock::status(loginlock::autostart_here()))));
}

Reply open_login_items_settings(Call&) {
    // The folder where the session keeps what it starts at login; a failure to open it is ignored.
    if (auto folder = loginlock::autostart_here().folder) (void)desktop::get().open(folder->string());
    return nlohmann::ordered_json(nullptr);
}

// ---- App lock ----

Reply app_unlock(Call& c) {
    QL_ARG(reason, c.args.text("reason"));
    // The prompt waits for the user: a blocking thread, never the command threads' workers.
    auto confirmed = c.state.runtime->spawn_blocking([reason] { return loginlock::unlock(reason); }).get();
    if (!confirmed) return confirmed.take_error();
    return nlohmann::ordered_json(*confirmed);
}

Reply app_lock_available(Call&) { return nlohmann::ordered_json(loginlock::lock_available()); }

}  // namespace commands::bodies
