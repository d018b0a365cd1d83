// Internals of the extractor thread: the status shared with the handle, and the extraction
// cycle with the state it keeps from one cycle to the next. Not for callers outside the
// extractor: they use thread.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "cloud.hpp"
#include "extractor/names.hpp"
#include "extractor/thread.hpp"
#include "extractor/windows.hpp"
#include "graph.hpp"
#include "graph/extraction_status.hpp"
#include "privacy.hpp"

namespace extractor {

// The status record, shared by the thread (its one writer) and every handle, and the thread's
// stop flag and end.
struct Shared {
    mutable std::shared_mutex mu;
    graph::ExtractionStatus status;

    std::atomic<bool> stop{false};
    std::mutex ended_mu;
    std::condition_variable ended_cv;
    bool ended = false;

    void write(const graph::ExtractionStatus& s);
    graph::ExtractionStatus read() const;
    void mark_ended();
};

// The model that reads windows in one cycle.
struct Reader {
    enum class Kind { Local, Apple, Cloud };
    Kind kind = Kind::Local;
    std::optional<cloud::Cloud> cloud;           // Cloud only
    std::optional<privacy::SharingRules> rules;  // Cloud only

    // The rules that limit the windows (the cloud reader's), or null.
    const privacy::SharingRules* limits() const { return rules ? &*rules : nullptr; }
};

// How the cycle treats a failed model call.
struct FailureKind {
    enum class Kind { AppleUnavailable, AppleBusy, Cloud, Other };
    Kind kind = Kind::Other;
    std::chrono::milliseconds wait{0};  // AppleBusy: how long to wait
};

// Classifies a failure of `extract` under the reader of kind `reader`; `now_s` is the current
// Unix time (for a rate limit's reset time). Pure.
FailureKind classify(const error::Error& e, Reader::Kind reader, double now_s);

// The estimate of seconds left: with 5 durations or more, their mean times the windows left
// (none counted when done exceeds total), truncated; otherwise none. Pure.
std::optional<std::int64_t> eta_seconds(const std::deque<double>& durations, std::uint64_t done,
                                        std::uint64_t total);

// The extraction cycle on the thread's own connection. Not thread-safe: the extractor thread
// alone calls it.
class Cycle {
public:
    Cycle(db::Connection& conn, std::shared_ptr<llm::LlmClient> llm, std::shared_ptr<Shared> shared,
          Options options);

    // Waits the start delay, then runs cycles until the stop flag is set.
    void run();
    // One cycle; gives the wait that follows it (zero: the next cycle at once).
    std::chrono::milliseconds turn();

private:
    struct Refusal {
        std::string text;
    };

    std::variant<Reader, Refusal> choose_reader();
    bool apple_reads();
    std::variant<Reader, Refusal> cloud_reader();
    std::chrono::milliseconds window_step(const Window& window, const Reader& reader);
    std::chrono::milliseconds idle();
    Result<graph::Found> extract(const Reader& reader, const Window& window,
                                 const std::vector<graph::OpenPromise>& open);
    void write_status(bool running, std::optional<std::string> paused);
    void publish_refusal(const std::string& text);
    bool sleep(std::chrono::milliseconds d);
    bool stopping() const { return shared_->stop.load(); }

    db::Connection& conn_;
    std::shared_ptr<llm::LlmClient> llm_;
    std::shared_ptr<Shared> shared_;
    Options options_;
    std::optional<std::filesystem::path> data_dir_;

    bool cloud_only_ = false;  // asked once, when the loop starts
    Names names_;
    std::optional<std::chrono::steady_clock::time_point> last_reminders_sync_;
    std::optional<std::pair<std::chrono::steady_clock::time_point, bool>> apple_cache_;
    unsigned apple_calls_ = 0;
    std::deque<double> durations_;

    // This cycle's figures, published by `write_status`. The progress count covers the whole day
    // window, so it is taken only when a cycle publishes or logs it (nothing between the cycle's
    // start and that moment changes what it counts but the indexer's own writes).
    const Progress& counted();
    const privacy::SharingRules* rules_ = nullptr;
    Backlog backlog_;
    std::optional<Progress> progress_;
    std::deque<double> durations_at_start_;  // the estimate's input as this cycle began
    bool first_pass_ = false;
    std::int64_t days_ = 5;
    std::int64_t shown_days_ = 0;
    bool stopped_ = false;
};

}  // namespace extractor
