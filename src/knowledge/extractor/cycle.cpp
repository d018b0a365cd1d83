// The extraction cycle: the reader choice, the progress figures, the user's stop and the
// battery, one window read and stored, or the idle work; and the wait after each.
#include "extractor/cycle.hpp"

#include <algorithm>
#include <cmath>

#include "apple/client.hpp"
#include "chatmodel.hpp"
#include "clocks.hpp"
#include "db.hpp"
#include "extractor/apple_reader.hpp"
#include "extractor/parse.hpp"
#include "extractor/phrases.hpp"
#include "extractor/prompt.hpp"
#include "extraction_settings.hpp"
#include "home.hpp"
#include "llm.hpp"
#include "logging.hpp"
#include "platform/keychain.hpp"
#include "platform/power.hpp"
#include "router.hpp"

namespace extractor {

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

auto log() { return logging::get("vantel_lib::extractor"); }

// The durations of the most recent windows read, in seconds; older ones are dropped so the
// estimate follows the current pace.
constexpr std::size_t kMaxDurations = 40;
// Wait after a failed store, so the same window is not sent to the model again at once.
constexpr auto kStoreRetry = 60s;

}  // namespace

// Maps a failed read to how the cycle reacts and how long it waits; a cloud reader's failures are
// all one kind, whatever the error.
FailureKind classify(const error::Error& e, Reader::Kind reader, double now_s) {
    if (reader == Reader::Kind::Cloud) return {FailureKind::Kind::Cloud, 0ms};
    const apple::AppleError* a = e.apple_error();
    if (a == nullptr) return {FailureKind::Kind::Other, 0ms};
    if (a->get_if<apple::AppleError::Unavailable>() != nullptr) return {FailureKind::Kind::AppleUnavailable, 0ms};
    if (const auto* limited = a->get_if<apple::AppleError::RateLimited>()) {
        if (limited->reset_at) {
            // The reset time is turned into a wait of 30 to 600 seconds: a reset 10 s away waits
            // 30 s, one 1000 s away waits 600 s.
            const double seconds = std::clamp(*limited->reset_at - now_s, 30.0, 600.0);
            return {FailureKind::Kind::AppleBusy, milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)))};
        }
        // Rate limited with no reset time, busy, or cancelled: a fixed one-minute wait.
        return {FailureKind::Kind::AppleBusy, 60s};
    }
    if (a->get_if<apple::AppleError::Busy>() != nullptr || a->get_if<apple::AppleError::Cancelled>() != nullptr) {
        return {FailureKind::Kind::AppleBusy, 60s};
    }
    return {FailureKind::Kind::Other, 0ms};
}

// Mean recent duration times the windows left; nothing until five durations exist. Five durations
// of 2 s with 10 of 20 done give 20 s; done above total gives 0.
std::optional<std::int64_t> eta_seconds(const std::deque<double>& durations, std::uint64_t done,
                                        std::uint64_t total) {
    if (durations.size() < 5) return std::nullopt;
    double sum = 0.0;
    for (const double d : durations) sum += d;
    const double mean = sum / static_cast<double>(durations.size());
    const std::uint64_t left = total > done ? total - done : 0;
    return static_cast<std::int64_t>(mean * static_cast<double>(left));
}

// The data directory comes from the options, else the home lookup, else stays empty, which later
// rules out Apple and cloud readers; unset callbacks get the system defaults.
Cycle::Cycle(db::Connection& conn, std::shared_ptr<llm::LlmClient> llm, std::shared_ptr<Shared> shared,
             Options options)
    : conn_(conn), llm_(std::move(llm)), shared_(std::move(shared)), options_(std::move(options)) {
    if (options_.data_dir) {
        data_dir_ = *options_.data_dir;
    } else if (auto dir = home::data_dir()) {
        data_dir_ = *dir;
    }
    if (!options_.battery_text) options_.battery_text = [] { return power::pmset_batt_text(); };
    if (!options_.cloud_only) options_.cloud_only = [] { return chatmodel::cloud_only(); };
}

// Returns false when the stop test ends the wait early; callers end their work on false.
bool Cycle::sleep(milliseconds d) {
    return clocks::get().sleep_for(d, [this] { return stopping(); });
}

// The cloud-only setting is read once here into cloud_only_, which choose_reader uses to pick the
// cloud reader; a wait of zero goes straight to the next turn.
void Cycle::run() {
    if (!sleep(options_.start_delay)) return;
    cloud_only_ = options_.cloud_only();
    while (!stopping()) {
        milliseconds wait{0};
        try {
            wait = turn();
        } catch (const std::exception& e) {
            // A stray exception costs this cycle, not the thread.
            log()->warn("extractor: {}", e.what());
            wait = 60s;
        }
        if (wait > 0ms && !sleep(wait)) return;
    }
}

// Counted at most once per turn, since turn clears progress_; a failed count shows as zero
// progress rather than an error.
const Progress& Cycle::counted() {
    if (!progress_) {
        auto counted = backlog_.progress(conn_, rules_);
        progress_ = counted ? *counted : Progress{};
    }
    return *progress_;
}

// The ETA uses the durations copied at the start of the turn, so a window being read does not
// shift it.
void Cycle::write_status(bool running, std::optional<std::string> paused) {
    const Progress p = counted();
    graph::ExtractionStatus s;
    s.done = p.done;
    s.total = p.total;
    s.running = running;
    s.paused = std::move(paused);
    s.first_pass_done = first_pass_;
    s.eta_seconds = eta_seconds(durations_at_start_, p.done, p.total);
    s.days = days_;
    s.shown_days = shown_days_;
    s.stopped = stopped_;
    s.cloud = cloud_only_;
    shared_->write(s);
}

// Starts from the last published status, so the counts stay and only the running, pause text and
// cloud flags change.
void Cycle::publish_refusal(const std::string& text) {
    graph::ExtractionStatus s = shared_->read();
    s.running = false;
    s.paused = text;
    s.cloud = true;
    shared_->write(s);
}

// ---- Reader choice ----

bool Cycle::apple_reads() {
    // Apple reads only with a readable ai.json whose choice is Apple or unset. Availability is
    // asked of the bridge at most once a minute on the steady clock; the cache is cleared when a
    // read finds the model unavailable.
    if (!data_dir_) return false;
    const auto settings = router::Settings::read(*data_dir_ / "ai.json");
    if (!settings) return false;
    if (settings->choice && *settings->choice != router::Level::Apple) return false;
    const auto now = clocks::get().steady_now();
    if (apple_cache_ && now - apple_cache_->first < 60s) return apple_cache_->second;
    const bool available = apple::status().on_device.available;
    apple_cache_ = std::make_pair(now, available);
    return available;
}

// The cloud is refused without a data directory, without a working backend, or when none of
// WhatsApp, Messages or Mail may be shared.
std::variant<Reader, Cycle::Refusal> Cycle::cloud_reader() {
    const Refusal not_connected{"Connect a cloud model to find promises"};
    if (!data_dir_) return not_connected;
    keychain::KeyStore& store = options_.key_store != nullptr ? *options_.key_store : keychain::system_store();
    const auto settings = cloud::CloudSettings::load(*data_dir_ / "cloud.json", store);
    auto backend = cloud::Cloud::create(settings, *data_dir_ / "claude-sandbox", options_.cloud_endpoints);
    if (!backend) return not_connected;
    auto rules = privacy::SharingRules::load(*data_dir_ / "sharing.json");
    const auto& shared = rules.shared_sources;
    const bool conversations = std::any_of(shared.begin(), shared.end(), [](const std::string& s) {
        return s == "whatsapp" || s == "imessage" || s == "mail";
    });
    if (!conversations) return Refusal{"Allow WhatsApp, Messages or Mail for the cloud in Privacy to find promises"};
    Reader r;
    r.kind = Reader::Kind::Cloud;
    r.cloud = std::move(*backend);
    r.rules = std::move(rules);
    return r;
}

// Apple is considered only when cloud-only is set or the local chat model is down; otherwise the
// cloud reader when cloud_only_ is set, else the default reader.
std::variant<Reader, Cycle::Refusal> Cycle::choose_reader() {
    bool apple_wanted = false;
    if (options_.cloud_only() || !llm_->health().chat) apple_wanted = apple_reads();
    if (apple_wanted) return Reader{Reader::Kind::Apple, std::nullopt, std::nullopt};
    if (cloud_only_) return cloud_reader();
    return Reader{};
}

// ---- One cycle ----

milliseconds Cycle::turn() {
    // A refusal is published and checked again in 30 s, before any per-turn state is touched.
    auto chosen = choose_reader();
    if (auto* refusal = std::get_if<Refusal>(&chosen)) {
        publish_refusal(refusal->text);
        return 30s;
    }
    const Reader& reader = std::get<Reader>(chosen);

    // Per-turn state is refreshed in this order before any status is written: sharing limits, a
    // cleared progress count, the ETA's durations, the first-pass flag and the day settings.
    rules_ = reader.limits();
    progress_.reset();
    durations_at_start_ = durations_;
    auto first_pass = db::get_meta(conn_, "extraction_first_pass");
    first_pass_ = first_pass && *first_pass && **first_pass == "1";
    const Settings s = settings(conn_);
    days_ = s.days;
    shown_days_ = s.shown_days;
    stopped_ = s.stopped;

    // A user stop clears the durations, so the ETA starts afresh on resume, and polls every 2 s.
    if (stopped_) {
        write_status(false, "Stopped");
        durations_.clear();
        return 2s;
    }
    if (auto pause = power_pause_text(options_.battery_text())) {
        write_status(false, std::move(*pause));
        return 120s;
    }
    // The next window is chosen under the reader's sharing limits; a failed lookup is logged and
    // retried in a minute.
    auto next = backlog_.next(conn_, reader.limits());
    if (!next) {
        log()->warn("extractor: {}", next.error().display());
        return 60s;
    }
    if (!*next) return idle();
    return window_step(**next, reader);
}

// Mentions are found for every window; the model is asked only when a cue phrase appears, or when
// a done phrase appears and the conversation has open promises. Either way the window is stored
// and counted as read.
milliseconds Cycle::window_step(const Window& window, const Reader& reader) {
    names_.refresh(conn_);
    const auto started = clocks::get().steady_now();
    graph::Found found;
    found.mentions = names_.mentioned_in(window.path, window.content, conn_);
    auto open = graph::open_in_conversation(conn_, window.path, window.mtime);
    const std::vector<graph::OpenPromise> open_promises = open ? std::move(*open) : std::vector<graph::OpenPromise>{};

    const bool needs_model = has_any(window.content, cue_phrases) ||
                             (!open_promises.empty() && has_any(window.content, done_phrases));
    if (needs_model) {
        // The local model is checked just before use, since it may have gone offline since the
        // reader was chosen.
        if (reader.kind == Reader::Kind::Local && !llm_->health().chat) {
            write_status(false, "Local model offline");
            return 60s;
        }
        write_status(true, std::nullopt);
        // Once the counter reaches 7 it restarts at 1 and waits 3 s, so every sixth Apple call
        // after that pauses first; a busy reply sets it to 0.
        if (reader.kind == Reader::Kind::Apple && ++apple_calls_ >= 7) {
            apple_calls_ = 1;
            if (!sleep(3s)) return 0ms;
        }
        auto read = extract(reader, window, open_promises);
        // A window in hand when the thread is told to end stays unread.
        if (stopping()) return 0ms;
        if (!read) {
            // Wall-clock seconds, the scale of a rate limit's reset time.
            const auto kind = classify(read.error(), reader.kind, static_cast<double>(clocks::get().now_ms()) / 1000.0);
            switch (kind.kind) {
                case FailureKind::Kind::AppleUnavailable:
                    // Clearing the cache makes the next turn ask the bridge again instead of
                    // trusting the last minute's answer.
                    apple_cache_.reset();
                    write_status(false, "Apple's model unavailable, retrying");
                    return 120s;
                case FailureKind::Kind::AppleBusy:
                    log()->info("extractor (Apple): {}; resuming in {:.0f}s", read.error().display(),
                                static_cast<double>(kind.wait.count()) / 1000.0);
                    write_status(false, "Apple's model is busy, resuming shortly");
                    apple_calls_ = 0;
                    return kind.wait;
                case FailureKind::Kind::Cloud:
                    log()->warn("extractor (cloud): {}", read.error().display());
                    write_status(false, "Cloud model unavailable, retrying");
                    return 120s;
                // Other failures leave found with mentions only; the window is still stored and
                // marked read below.
                case FailureKind::Kind::Other:
                    log()->warn("extractor: {}", read.error().display());
                    break;
            }
        } else {
            found.promises = std::move(read->promises);
            found.decisions = std::move(read->decisions);
            found.fulfilled = std::move(read->fulfilled);
        }
    }

    if (auto stored = graph::store_found(conn_, window.path, window.source, window.hash, window.mtime, found); !stored) {
        // The window stays unread; without a wait the next cycle would ask the model again at once.
        log()->warn("extractor store: {}", stored.error().display());
        return kStoreRetry;
    }
    // Reached only after a successful store.
    backlog_.read(window);
    // Reminders are synced only after the first pass and only when this window found promises or
    // fulfilments.
    if ((!found.promises.empty() || !found.fulfilled.empty()) && first_pass_) {
        reminders_sync(conn_, last_reminders_sync_, true, options_.reminders_sync);
    }
    // The time covers mention finding, the model and the store; only windows that reach this point
    // count toward the ETA.
    const std::chrono::duration<double> took = clocks::get().steady_now() - started;
    durations_.push_back(took.count());
    if (durations_.size() > kMaxDurations) durations_.pop_front();
    return 0ms;
}

// Up to 12 dismissed quotes are fetched, a failed fetch counting as none; a failed owner lookup
// ends the read. The person's name is passed only when the owner is of kind "person".
Result<graph::Found> Cycle::extract(const Reader& reader, const Window& window,
                                    const std::vector<graph::OpenPromise>& open) {
    auto dismissed = graph::dismissed_quotes(conn_, 12);
    const std::vector<std::string> quotes = dismissed ? std::move(*dismissed) : std::vector<std::string>{};
    auto owner = graph::owner_of(conn_, window.path);
    if (!owner) return owner.take_error();
    std::optional<std::string> person;
    if (*owner && (*owner)->kind == "person") person = (*owner)->name;

    // The cloud model hears only of dismissed promises from conversations the rules let leave
    // this computer; the reply is still checked against every one of them here.
    std::vector<std::string> prompt_quotes = quotes;
    std::vector<graph::DismissedQuote> shared_quotes;
    if (reader.kind == Reader::Kind::Cloud) {
        const privacy::SharingRules* rules = reader.limits();
        auto allowed = graph::dismissed_quotes(conn_, 12, [rules](std::string_view source, std::string_view path) {
            return rules != nullptr && rules->allows_path(source, path);
        });
        if (allowed) shared_quotes = std::move(*allowed);
        // For the cloud, the prompt carries only the allowed quotes, in the order of
        // shared_quotes, which the index mapping below depends on.
        prompt_quotes.clear();
        for (const auto& d : shared_quotes) prompt_quotes.push_back(d.quote);
    }
    const auto msgs = messages(window.title, window.content, window.mtime, open, prompt_quotes);
    Result<std::string> reply = std::string();
    switch (reader.kind) {
        case Reader::Kind::Local:
            // The local model gets 500 tokens, the cloud 8000.
            reply = llm_->complete_json(msgs, 500);
            break;
        case Reader::Kind::Apple:
            // Apple runs on-device here (pcc false); fulfilled promises are asked for only when
            // the conversation has open ones, and the cycle's stop test can end the generation.
            reply = apple_extract(msgs, false, !open.empty(), [this] { return stopping(); });
            break;
        case Reader::Kind::Cloud: {
            db::SearchHit hit;
            hit.chunk_id = 0;
            hit.path = window.path;
            hit.source = window.source;
            hit.title = window.title;
            hit.heading = window.title;
            hit.content = window.content;
            hit.distance = 0.0;
            hit.timestamp = window.mtime;
            // Every stored text the request carries is recorded with the window, each under the
            // conversation it came from: the dismissed quotes first, then the open promises of the
            // window's own conversation, as `carried_lines` gives them.
            std::vector<db::SearchHit> hits{hit};
            auto carried = carried_lines(open, prompt_quotes);
            // The first shared_quotes.size() carried lines are the quotes, labelled with their own
            // conversation's path and source; the rest are open promises and keep the window's
            // path.
            for (std::size_t i = 0; i < carried.size(); ++i) {
                db::SearchHit line = hit;
                if (i < shared_quotes.size()) {
                    line.path = shared_quotes[i].path;
                    line.source = shared_quotes[i].source;
                    line.title = "Not a promise";
                } else {
                    line.title = "Open promise";
                }
                line.heading = line.title;
                line.content = std::move(carried[i]);
                hits.push_back(std::move(line));
            }
            // The entry is appended before the request; a failed append is only logged, and the
            // request still goes out.
            const auto entry = privacy::SharedEntry::make(reader.cloud->label(), "Find promises in a conversation", hits);
            if (auto appended = privacy::append_log(*data_dir_ / "shared-log.jsonl", entry); !appended) {
                log()->warn("shared log: {}", appended.error().display());
            }
            reply = reader.cloud->complete_json(msgs, 8000);
            break;
        }
    }
    if (!reply) return reply.take_error();
    return parse(*reply, window.content, window.mtime, person, open, quotes);
}

// Runs when no window is left: the plan step, the first-pass mark, the shown days raised to the
// chosen days, cleared durations, an idle status, a reminders sync and the local self-test, then a
// one-minute wait.
milliseconds Cycle::idle() {
    if (options_.plan_step) {
        options_.plan_step(conn_, [this](bool running, std::optional<std::string> paused) {
            write_status(running, std::move(paused));
        });
    }
    if (!first_pass_) {
        (void)db::set_meta(conn_, "extraction_first_pass", "1");
        log()->info("extractor: first pass done ({} windows)", counted().total);
    }
    if (shown_days_ < days_) (void)db::set_meta(conn_, "extraction_shown_days", std::to_string(days_));
    durations_.clear();
    write_status(false, std::nullopt);
    reminders_sync(conn_, last_reminders_sync_, false, options_.reminders_sync);
    // The self-test runs only with the local chat model up and cloud-only off.
    if (options_.self_test && !cloud_only_ && llm_->health().chat) options_.self_test(conn_, *llm_);
    return 60s;
}

}  // namespace extractor
