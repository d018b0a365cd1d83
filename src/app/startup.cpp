/*
 * Prepares and tears down the application's background services. Before set-up,
 * `move_legacy_folders` and `clean_server_records` tidy the home and data folders, and
 * `lock_instance` keeps a second copy out. `set_up` then builds, in a fixed order, the private
 * folders and log file, the embedding server, the model client, the runtime and chat model, the
 * store, the connectors, the indexer, the extractor, the meeting reminders and finally the
 * application state that takes over the store connection. `App::exit` undoes this within one
 * deadline, and status changes leave through `broadcast` to the optional sink.
 */
#include "startup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "calendar.hpp"
#include "chatmodel.hpp"
#include "connectors/imessage.hpp"
#include "connectors/mail.hpp"
#include "connectors/whatsapp.hpp"
#include "db.hpp"
#include "embedder.hpp"
#include "home.hpp"
#include "idle.hpp"
#include "jsonutil.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "meetings.hpp"
#include "platform/notify.hpp"
#include "profile.hpp"
#include "router.hpp"
#include "runtime.hpp"

namespace startup {

namespace fs = std::filesystem;

void move_legacy_folders(const fs::path& home) {
    for (const char* base : {"Library/Application Support", "Library/WebKit"}) {
        const fs::path old_dir = home / base / kLegacyId;
        const fs::path new_dir = home / base / home::kBundleId;
        std::error_code ec;
        // An error while checking also counts as "not a folder", so that base is skipped.
        if (!fs::is_directory(old_dir, ec)) continue;
        // symlink_status does not follow links, so even a dangling link at the new name blocks the
        // move and nothing current is overwritten.
        if (fs::symlink_status(new_dir, ec).type() != fs::file_type::not_found) continue;
        fs::rename(old_dir, new_dir, ec);
        if (ec) std::fprintf(stderr, "couldn't move %s: %s\n", old_dir.c_str(), ec.message().c_str());
        else std::fprintf(stderr, "moved %s to %s\n", old_dir.c_str(), new_dir.c_str());
    }
}

void clean_server_records(const fs::path& data_dir) {
    for (const char* name : {"embed.json", "chat.json"}) {
        const fs::path record = data_dir / name;
        std::error_code ec;
        // A missing record is skipped. symlink_status inspects a link itself, not what it points
        // to.
        if (fs::symlink_status(record, ec).type() == fs::file_type::not_found) continue;
        // A record that `embedder::recorded` accepts stays in place.
        if (embedder::recorded(record)) continue;
        // Whatever else holds the record's name is no record: a FIFO, a device, a link or a file
        // too large. The name itself goes (a link, never what it points to; a folder only when
        // empty), so the next server's record can take its place.
        fs::remove(record, ec);
    }
}

Result<int> lock_instance(const fs::path& data_dir) {
    QL_TRY(make_private_dir(data_dir));
    const fs::path path = data_dir / kLockFile;
    // O_NOFOLLOW refuses a link at the lock's name. O_CLOEXEC keeps the descriptor, and with it
    // the lock, out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return error::IoFailure::from_errno(errno);
    (void)::fchmod(fd, 0600);  // a file left wider by hand holds nothing secret, but keep it private
    int rc = 0;
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK. Only an interruption by a
    // signal is retried.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved before `close`, which may overwrite it.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return error::Error::other(std::string(kAlreadyRunning));
        return error::IoFailure::from_errno(err);
    }
    // The lock lasts as long as this descriptor stays open.
    return fd;
}

Status make_private_dir(const fs::path& dir) {
    QL_TRY(home::create_private_dirs(dir));
    // The chmod also narrows a folder that already existed with wider permissions.
    if (::chmod(dir.c_str(), 0700) != 0) return error::IoFailure::from_errno(errno);
    return {};
}

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable gives nullopt. A variable set to nothing gives an empty string.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void broadcast(const std::shared_ptr<BroadcastSink>& sink, std::string_view name, const nlohmann::ordered_json& j) {
    // With no sink, or a sink holding an empty function, the event is dropped.
    if (!sink || !*sink) return;
    try {
        (*sink)(name, jsonutil::dump(j));
    } catch (...) {
        // A broadcast never fails its caller.
    }
}

}  // namespace

Result<std::unique_ptr<App>> set_up(const SetupOptions& options) {
    auto log = logging::get("vantel_lib::setup");
    // 1. The data folder.
    auto home_dir = home::dir();
    if (!home_dir) return home_dir.take_error();
    auto data_r = home::data_dir();
    if (!data_r) return data_r.take_error();
    const fs::path data = *data_r;
    // Only a failure on the data folder aborts set-up here. The log and WebKit folders below are
    // best effort.
    QL_TRY(make_private_dir(data));
    const fs::path logs = *home_dir / "Library/Logs" / home::kBundleId;
    // If the log folder cannot be made, the program just runs without a log file.
    if (make_private_dir(logs).ok()) (void)logging::to_file(logs / "quillet.log", 40'000);
    (void)make_private_dir(*home_dir / "Library/WebKit" / home::kBundleId);

    // 2. The store's path.
    const fs::path store_path = data / "vantel.db";
    log->info("database: {}", store_path.string());

    // 3. The embedding server.
    std::string embed_address;
    // When this fails, the fixed address is used anyway, so the model client always gets an
    // embedding address.
    auto server = embedder::ensure_at(options.embed_fixed_address, data, embedder::bundled_server(),
                                      embedder::bundled_model(std::nullopt));
    if (server) {
        embed_address = server->address();
        // Kept in a global slot that `App::exit` empties.
        embedder::EMBED_SERVER.put(std::move(*server));
    } else {
        log->error("embedding server: {}", server.error().display());
        embed_address = options.embed_fixed_address;
    }

    // 4.–5. The model client.
    const std::string chat_address = env("VANTEL_CHAT_URL").value_or("http://127.0.0.1:8080");
    // The chat address comes from VANTEL_CHAT_URL when that is set, else from the local default.
    auto llm = std::make_shared<llm::LlmClient>(chat_address, embed_address);

    auto app = std::make_unique<App>();
    // The shared runtime comes before the chat model, which runs its set-up on it.
    app->runtime = runtime::Runtime::multi_threaded("vantel-rt");

    // 6. The chat model.
    auto sink = options.sink;
    auto chat = chatmodel::ChatModel::create(
        data, llm, [sink](const chatmodel::ChatModelStatus& s) { broadcast(sink, "chat-model", chatmodel::to_json(s)); },
        *app->runtime);
    chat->start_up();

    // 7. The store.
    auto conn = db::open(store_path);
    // A store failure returns its error, and the app built so far is dropped with it.
    if (!conn) return conn.take_error();

    // 8. The sources.
    indexer::IndexerConfig config;
    auto whatsapp_db = whatsapp::db_path();
    // Without a WhatsApp database path, the connector still joins the list, with an empty path.
    config.connectors.push_back(std::make_unique<whatsapp::WhatsAppConnector>(whatsapp_db ? *whatsapp_db : fs::path()));
    config.connectors.push_back(std::make_unique<imessage::MessagesConnector>(*home_dir / "Library/Messages/chat.db"));
    config.connectors.push_back(std::make_unique<mail::MailConnector>(*home_dir / "Library/Mail", data / "profile.json"));
    config.connectors.push_back(std::make_unique<calendar::CalendarConnector>(calendar::CalendarConnector::default_paths()));
    config.connectors.push_back(std::make_unique<calendar::RemindersConnector>(
        *home_dir / "Library/Group Containers/group.com.apple.reminders/Container_v1/Stores"));
    std::vector<std::string> ids;
    for (const auto& c : config.connectors) ids.push_back(std::string(c->id()));
    const std::optional<std::string> whatsapp_override = env("VANTEL_WHATSAPP");
    config.notes_dir_override = env("VANTEL_NOTES_DIR");

    // Which sources start on: the override, else the stored "{id}_enabled".
    std::vector<std::string> enabled;
    for (const auto& id : ids) {
        // VANTEL_WHATSAPP decides for WhatsApp alone. "1" enables it, and any other value, even an
        // empty one, leaves it off without reading the stored setting.
        if (id == "whatsapp" && whatsapp_override) {
            if (*whatsapp_override == "1") enabled.push_back(id);
            continue;
        }
        auto stored = db::get_meta(*conn, id + "_enabled");
        // A failed read, a missing key or any value but exactly "1" leaves the source off.
        if (stored && *stored && **stored == "1") enabled.push_back(id);
    }

    // 9. The indexer.
    auto indexer = indexer::spawn(
        store_path, llm, [sink](const indexer::IndexStatus& s) { broadcast(sink, "index-status", indexer::to_json(s)); },
        std::move(config));
    if (!indexer) return indexer.take_error();
    // Failures to send are ignored. The source then simply stays off.
    for (const auto& id : enabled) (void)indexer->send(indexer::Job::SetSourceEnabled{id, true});

    // 10. The extractor.
    extractor::Options extractor_options;
    idle::compose(extractor_options);
    auto extractor = extractor::spawn(store_path, llm, std::move(extractor_options));
    if (!extractor) {
        // The indexer is already running, so it is shut down, with two seconds, before the error
        // returns.
        indexer->shutdown(std::chrono::seconds(2));
        return extractor.take_error();
    }
    app->extractor = *extractor;

    // 11. Meeting reminders; without their thread the application runs on without them.
    if (auto prep = meetings::spawn(store_path, std::make_shared<notify::DesktopNotifier>())) {
        // Moving the handle into a shared_ptr lets the copyable std::function hold it.
        std::shared_ptr<meetings::MeetingPrep> held(std::move(prep));
        app->stop_meetings = [held] { held->stop(); };
    }

    // 12.–13. The settings and the application state.
    commands::Components c;
    // The store connection moves into the shared wrapper. `conn` is empty from here on.
    c.store = std::make_shared<db::SharedConnection>(std::move(*conn));
    c.llm = llm;
    c.indexer = *indexer;
    c.extractor = *extractor;
    c.chat_model = chat;
    router::LegacyFacts facts;
    // Evaluated when the settings load calls it. True only when cloud.json is a readable file
    // within the size limit, parses to a JSON object, and has a non-null "provider".
    facts.cloud_configured = [cloud_file = data / "cloud.json"] {
        auto text = profile::read_regular(cloud_file, profile::kMaxSettingsBytes);
        if (!text) return false;
        auto j = jsonutil::parse_strict(*text);
        if (!j.ok() || !j->is_object()) return false;
        auto it = j->find("provider");
        return it != j->end() && !it->is_null();
    };
    facts.cloud_only = [] { return chatmodel::cloud_only(); };
    c.ai_settings = router::Settings::load_or_migrate(data / "ai.json", data, facts);
    c.runtime = app->runtime.get();
    auto state = commands::make_state(std::move(c));
    if (!state) return state.take_error();
    app->state = std::move(*state);
    return app;
}

bool App::exit(std::chrono::milliseconds deadline) {
    // One absolute deadline, shared by every step below.
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The time left, clamped at zero once the deadline has passed.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    };
    bool all = true;
    if (state) {
        // The ask counter is incremented before anything is stopped.
        state->ask_counter->fetch_add(1);
        if (state->chat_model) state->chat_model->cancel();
        // The indexer gets half the time left, and the extractor half of what remains after it.
        // With 4 s, that is 2 s for the indexer and at least 1 s for the extractor. `shutdown`
        // sits left of `&&`, so it runs even when `all` is already false.
        if (state->indexer) all = state->indexer->shutdown(left() / 2) && all;
    }
    if (extractor) all = extractor->shutdown(left() / 2) && all;
    if (stop_meetings) stop_meetings();
    embedder::EMBED_SERVER.clear();
    if (state && state->chat_model) state->chat_model->stop();
    // The runtime is stopped only when every shutdown finished in time. Otherwise it is left
    // running.
    if (runtime && all) runtime->stop();
    logging::flush();
    return all;
}

}  // namespace startup
