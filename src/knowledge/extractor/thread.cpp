// The extractor thread: starting it, the version change, the shared status, the battery check
// and the throttled Reminders sync.
#include "extractor/thread.hpp"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "clocks.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "extractor/cycle.hpp"
#include "extraction_settings.hpp"
#include "logging.hpp"
#include "platform/power.hpp"
#include "platform/thread.hpp"
#include "unicode.hpp"

namespace extractor {

namespace {

auto log() { return logging::get("vantel_lib::extractor"); }

// The thread owns the connection that `spawn` moved in. An exception from building or running the
// cycle is logged, and `mark_ended` then runs on every path, so a waiting `shutdown` always sees
// the end.
void thread_main(db::Connection conn, std::shared_ptr<llm::LlmClient> llm, std::shared_ptr<Shared> shared,
                 Options options) {
    thread::set_current_thread_name("vantel-extractor");
    thread::set_current_thread_qos(thread::Qos::Background);
    try {
        Cycle cycle(conn, std::move(llm), shared, std::move(options));
        cycle.run();
    } catch (const std::exception& e) {
        log()->error("extractor thread ended: {}", e.what());
    } catch (...) {
        log()->error("extractor thread ended: unknown exception");
    }
    shared->mark_ended();
}

}  // namespace

// ---- Shared state ----

void Shared::write(const graph::ExtractionStatus& s) {
    std::unique_lock lock(mu);
    status = s;
}

graph::ExtractionStatus Shared::read() const {
    std::shared_lock lock(mu);
    return status;
}

void Shared::mark_ended() {
    // The end flag has its own mutex, apart from the status lock, and notify_all wakes every
    // waiting `shutdown`.
    std::lock_guard lock(ended_mu);
    ended = true;
    ended_cv.notify_all();
}

ExtractorHandle::ExtractorHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

graph::ExtractionStatus ExtractorHandle::status() const { return shared_->read(); }

bool ExtractorHandle::shutdown(std::chrono::milliseconds deadline) const {
    shared_->stop = true;
    std::unique_lock lock(shared_->ended_mu);
    // The predicate is checked before any wait, so a thread that has already ended gives true at
    // once; at the deadline the result is the flag's value at that moment.
    return shared_->ended_cv.wait_for(lock, deadline, [&] { return shared_->ended; });
}

// ---- Start ----

Status apply_version(db::Connection& conn) {
    auto version = db::get_meta(conn, "extractor_version");
    if (!version) return version.take_error();
    // A store already at this version returns without a transaction; a missing key counts as
    // another version.
    if (*version && **version == kVersion) return {};
    // IMMEDIATE takes SQLite's write lock when the transaction begins, not at its first write.
    QL_TRY(db::detail::exec(conn, "BEGIN IMMEDIATE"));
    // Linked open facts stay: their reminders must not lose their promise, and their texts keep
    // the same promise from being stored twice when the window is read again.
    Status done = db::detail::exec(conn,
                                   "DELETE FROM extracted; DELETE FROM mentions; "
                                   "DELETE FROM facts WHERE status = 'open' AND reminder_id IS NULL;");
    // Each step runs only when the one before it succeeded. The first failure skips the rest,
    // causes the rollback and is the value returned; the rollback's own result is dropped.
    if (done) done = db::set_meta(conn, "extraction_first_pass", "0");
    if (done) done = db::set_meta(conn, "extraction_shown_days", "0");
    if (done) done = db::set_meta(conn, "extractor_version", kVersion);
    if (done) done = db::detail::exec(conn, "COMMIT");
    if (!done) (void)db::detail::exec(conn, "ROLLBACK");
    return done;
}

Result<ExtractorHandle> spawn(const std::filesystem::path& store_path, std::shared_ptr<llm::LlmClient> llm) {
    return spawn(store_path, std::move(llm), Options{});
}

Result<ExtractorHandle> spawn(const std::filesystem::path& store_path, std::shared_ptr<llm::LlmClient> llm,
                              Options options) {
    auto conn = db::open(store_path);
    if (!conn) return conn.take_error();
    // The version change must run before the first-pass flag is read, because a change resets that
    // flag to "0".
    QL_TRY(apply_version(*conn));
    auto first_pass = db::get_meta(*conn, "extraction_first_pass");
    if (!first_pass) return first_pass.take_error();

    auto shared = std::make_shared<Shared>();
    // Only the exact text "1" counts; a missing key or any other value means the first pass is not
    // done.
    shared->status.first_pass_done = *first_pass && **first_pass == "1";
    // The first cycle runs only after the start delay; until then the page must still see the
    // window the user chose, not zero days.
    const auto window = settings(*conn);
    shared->status.days = window.days;
    shared->status.shown_days = window.shown_days;
    shared->status.stopped = window.stopped;
    try {
        // std::thread throws std::system_error when no thread can be started. Once detached, the
        // thread and the handle each hold `shared`, so the status lives as long as either one.
        std::thread(thread_main, std::move(*conn), std::move(llm), shared, std::move(options)).detach();
    } catch (const std::system_error& e) {
        return error::IoFailure{e.code(), e.what()};
    }
    return ExtractorHandle(shared);
}

// ---- Battery ----

std::optional<std::string> power_pause_text(const std::optional<std::string>& pmset_output) {
    if (!pmset_output) return std::nullopt;
    const std::string text = unicode::to_valid_utf8(*pmset_output);
    if (text.find("AC Power") != std::string::npos) return std::nullopt;
    // When there is no "%", find gives npos and substr keeps the whole text. Example: "... battery
    // 35%; discharging" leaves a text ending in "35", which gives "Paused on battery (35%)"; with
    // "35 %" the byte before "%" is a blank, so no charge is found.
    const std::string_view before = std::string_view(text).substr(0, text.find('%'));
    // The last run of digits right before the first "%" (or at the end of a text without one).
    std::size_t end = before.size();
    std::size_t start = end;
    while (start > 0 && before[start - 1] >= '0' && before[start - 1] <= '9') --start;
    if (start == end) return std::nullopt;
    std::uint32_t charge = 0;
    const auto [ptr, ec] = std::from_chars(before.data() + start, before.data() + end, charge);
    // A digit run too long for 32 bits fails as out of range and gives no pause.
    if (ec != std::errc() || ptr != before.data() + end) return std::nullopt;
    if (charge > 39) return std::nullopt;
    return "Paused on battery (" + std::to_string(charge) + "%)";
}

std::optional<std::string> power_pause() { return power_pause_text(power::pmset_batt_text()); }

// ---- Reminders ----

void reminders_sync(db::Connection& conn, std::optional<std::chrono::steady_clock::time_point>& last_sync,
                    bool forced, const RemindersSync& sync) {
    // Uses monotonic time, so a change to the wall clock neither delays nor hurries the next sync.
    const auto now = clocks::get().steady_now();
    if (!forced && last_sync &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *last_sync) < std::chrono::seconds(120)) {
        return;
    }
    // The mark moves before the call, even when `sync` is unset or fails; a failing sync is
    // therefore tried again only after 120 seconds unless forced.
    last_sync = now;
    if (!sync) return;
    auto report = sync(conn);
    if (!report) {
        log()->warn("reminders: {}", report.error().display());
    } else if (report->added + report->closed + report->ticked > 0) {
        log()->info("reminders: {}", report->debug);
    }
}

}  // namespace extractor
