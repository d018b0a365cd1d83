// The profile, preference and backup commands, the sharing-rule commands, links and settings
// pages, and the handler commands that copy a status or queue an indexer job.
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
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
#include "profile/backup.hpp"
#include "runtime.hpp"

namespace commands {

// ---- Profile, preferences and backups ----

profile::ProfileFile profile_get(const AppState& state) { return state.profile_copy(); }

Result<profile::Profile> profile_set(AppState& state, std::string_view name, const std::vector<std::string>& emails) {
    auto cleaned = profile::clean(name, emails);
    if (!cleaned) return cleaned.take_error();
    return state.with_profile([&](profile::ProfileFile& file) -> Result<profile::Profile> {
        file.profile.name = std::move(cleaned->first);
        file.profile.emails = std::move(cleaned->second);
        QL_TRY(profile::ProfileFile::save(file, state.profile_file));
        return file.profile;
    });
}

Status prefs_set(AppState& state, const nlohmann::json& prefs) {
    return state.with_profile([&](profile::ProfileFile& file) {
        file.prefs = prefs;
        return profile::ProfileFile::save(file, state.profile_file);
    });
}

Status backup_export(AppState& state, const std::filesystem::path& path, const nlohmann::json& conversations) {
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
    backup.conversations = conversations;
    auto text = backup.to_file_text();
    if (!text) return text.take_error();
    return profile::write_backup_file(path, *text);
}

Result<nlohmann::json> backup_import(AppState& state, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error::IoFailure::from_errno(errno != 0 ? errno : EIO);
    // Read at most one byte past the limit: a larger file is refused without reading it all.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(kMaxBackupBytes) + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return error::IoFailure::from_errno(EIO);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxBackupBytes) return error::Error::other(std::string(profile::kNotABackup));

    auto backup = profile::Backup::parse(bytes);
    if (!backup) return backup.take_error();

    if (backup->sharing) {
        auto rules = privacy::SharingRules::from_json(*backup->sharing);
        if (rules) {
            // An older backup's flags mean what they meant when it was made.
            rules->convert_older_flags();
            QL_TRY(rules->save(state.sharing_file));
            state.replace_sharing(std::move(*rules));
        }
    }

    QL_TRY(state.with_profile([&](profile::ProfileFile& file) {
        file.profile = std::move(backup->profile);
        if (file.profile.id.empty()) file.profile.id = hash::uuid_v4();
        if (backup->prefs) file.prefs = std::move(backup->prefs);
        return profile::ProfileFile::save(file, state.profile_file);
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

Status open_url(std::string_view url) {
    const std::string text(url);
    GError* err = nullptr;
    // Kept encoded, so the link opens with the very escapes it was given.
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &err);
    if (uri == nullptr) {
        std::string why = err != nullptr ? err->message : "invalid URL";
        if (err != nullptr) g_error_free(err);
        return error::Error::other(why);
    }
    const char* scheme_raw = g_uri_get_scheme(uri);
    const char* host_raw = g_uri_get_host(uri);
    gchar* scheme = g_ascii_strdown(scheme_raw != nullptr ? scheme_raw : "", -1);
    gchar* host = g_ascii_strdown(host_raw != nullptr ? host_raw : "", -1);
    bool allowed = std::string_view(scheme) == "https";
    if (allowed) {
        allowed = false;
        for (auto h : kLinkHosts) allowed = allowed || std::string_view(host) == h;
    }
    std::string target;
    if (allowed) {
        GUri* normal = g_uri_build(g_uri_get_flags(uri), scheme, g_uri_get_userinfo(uri), host, g_uri_get_port(uri),
                                   g_uri_get_path(uri), g_uri_get_query(uri), g_uri_get_fragment(uri));
        gchar* s = g_uri_to_string(normal);
        target = s;
        g_free(s);
        g_uri_unref(normal);
    }
    g_free(scheme);
    g_free(host);
    g_uri_unref(uri);
    if (!allowed) return error::Error::other("not an allowed link");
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
    QL_TRY(commands::backup_export(c.state, path, conversations));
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
