// The plan rebuild: from the recent items to candidates, to the cloud model's plans, to the store.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "clocks.hpp"
#include "cloud.hpp"
#include "db.hpp"
#include "db/sql.hpp"
#include "logging.hpp"
#include "privacy.hpp"
#include "topics.hpp"

namespace topics {
namespace {

// A rebuild is due 12 hours after the last one; items other than notes older than 60 days are not
// loaded.
constexpr std::int64_t rebuild_every_s = 43'200;      // 12 hours
constexpr std::int64_t item_window_s = 5'184'000;    // 60 days
// The best 45 candidates at most are considered, and at most 20 plans are stored.
constexpr std::size_t max_candidates = 45;
constexpr std::size_t max_plans = 20;
// With 3 or more plans stored, a build that finds none leaves them in place instead of clearing
// them.
constexpr std::int64_t keep_previous_at = 3;
constexpr std::string_view share_question = "Find plans in recent conversations";
constexpr std::string_view kept_previous_health = "The last refresh found no plans; showing the previous ones.";

std::shared_ptr<spdlog::logger> log() { return logging::get("vantel_lib::topics"); }

// Only the presence of the variable matters; when set, counts are printed on standard error.
bool debug_on() { return std::getenv("VANTEL_DEBUG_TOPICS") != nullptr; }

// `a` − `b`, held at the ends of the 64-bit range instead of overflowing.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // On overflow, subtracting a negative `b` can only have run past the top, so the result is
    // max. Otherwise it is min.
    if (__builtin_sub_overflow(a, b, &r)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return r;
}

// A meta value read as a signed decimal integer; anything else (or nothing) is 0.
std::int64_t meta_int(db::Connection& conn, std::string_view key) {
    auto value = db::get_meta(conn, key);
    if (!value || !*value) return 0;
    std::string_view text = **value;
    // from_chars takes no leading '+', so one is stripped. "+-5" keeps its '+' and reads as 0, and
    // a lone "+" also reads as 0.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Trailing text such as "12x" makes the whole value 0.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return out;
}

bool due(db::Connection& conn, std::int64_t now) {
    auto requested = db::get_meta(conn, "topics_requested");
    // A pending request wins over the interval.
    if (requested && *requested && **requested == "1") return true;
    // A missing or unreadable "topics_built" reads as 0, so the elapsed time is huge and the
    // rebuild is due.
    return saturating_sub(now, meta_int(conn, "topics_built")) > rebuild_every_s;
}

Result<std::unordered_set<std::string>> open_fact_paths(db::Connection& conn) {
    auto stmt = db::detail::cached(conn, "SELECT DISTINCT path FROM facts WHERE status = 'open'");
    if (!stmt) return stmt.take_error();
    std::unordered_set<std::string> paths;
    QL_TRY(stmt->each([&](const db::detail::Stmt& row) -> Status {
        auto path = row.text(0);
        if (!path) return path.take_error();
        paths.insert(std::move(*path));
        return {};
    }));
    return paths;
}

// With no row, the count is taken as 0.
Result<std::int64_t> stored_count(db::Connection& conn) {
    auto stmt = db::detail::cached(conn, "SELECT count(*) FROM topics");
    if (!stmt) return stmt.take_error();
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return std::int64_t{0};
    return stmt->int64(0);
}

// The excerpts as the sharing log records them: shortened exactly as in the prompt.
privacy::SharedEntry share_entry(const std::string& label, const std::vector<std::size_t>& excerpts,
                                 const std::vector<Item>& items) {
    std::vector<db::SearchHit> hits;
    hits.reserve(excerpts.size());
    for (auto i : excerpts) {
        db::SearchHit hit;
        hit.path = items[i].path;
        hit.source = items[i].source;
        hit.heading = items[i].title;
        hit.content = shortened(items[i].content);
        hits.push_back(std::move(hit));
    }
    return privacy::SharedEntry::make(label, share_question, hits);
}

// Steps 3 onwards of a due rebuild. Store failures come back; `asked` tells whether the model
// was asked before one happened.
Status run(db::Connection& conn, const std::optional<CloudNamer>& namer, bool& asked) {
    const std::int64_t now = clocks::get().now_s();
    // Without a namer, storing an empty list clears every plan and stamps "topics_built".
    if (!namer) return store(conn, {}, {}, now);

    auto loaded = load(conn, saturating_sub(now, item_window_s));
    if (!loaded) return loaded.take_error();
    const std::vector<Item> items = std::move(*loaded);

    std::vector<Cluster> candidates = cluster(items);
    // Clusters come best first, so the cut keeps the strongest.
    if (candidates.size() > max_candidates) candidates.resize(max_candidates);

    auto open_paths = open_fact_paths(conn);
    if (!open_paths) return open_paths.take_error();
    const std::vector<Group> groups = groups_of(candidates, items, namer->rules(), *open_paths);
    if (debug_on()) std::fprintf(stderr, "plans: %zu of %zu candidates shareable\n", groups.size(), candidates.size());
    // When nothing can be shared, the stored plans are cleared without asking the model.
    if (groups.empty()) return store(conn, {}, items, now);

    auto feedback = load_feedback(conn);
    if (!feedback) return feedback.take_error();
    const PlanRequest request = plan_request(now, *feedback, candidates, groups, items);

    const cloud::Cloud& model = namer->cloud();
    const std::string label = model.label();
    // The excerpts are logged before they are sent. A failed log write only warns, and the request
    // still goes out.
    if (auto logged = privacy::append_log(namer->log_path(), share_entry(label, request.excerpts, items)); !logged) {
        log()->warn("shared log: {}", logged.error().display());
    }

    // Set before the call, so rebuild stamps "topics_built" after any later store failure and does
    // not repeat the request every cycle.
    asked = true;
    auto reply = model.complete_json(
        {llm::ChatMessage::system(std::string(plan_instructions())), llm::ChatMessage::user(request.user)},
        plan_max_tokens);
    // A failed call keeps the previous plans. Stamping "topics_built" makes the next try wait the
    // usual 12 hours.
    if (!reply) {
        log()->warn("plans: {} failed, keeping the previous plans: {}", label, reply.error().display());
        return db::set_meta(conn, "topics_built", std::to_string(now));
    }

    const std::vector<nlohmann::json> objects = topic_objects(*reply);
    // An unusable reply is recorded in "plans_health" with the model's label, then handled like a
    // failed call.
    if (auto reason = unreadable(*reply, objects)) {
        log()->warn("plans: {} reply unreadable ({}); keeping the previous plans", label, *reason);
        QL_TRY(db::set_meta(conn, "plans_health", label + ": " + *reason));
        return db::set_meta(conn, "topics_built", std::to_string(now));
    }

    std::vector<Plan> plans = plans_from_reply(objects, groups, request.excerpts, candidates, items);
    if (debug_on()) std::fprintf(stderr, "plans: reply %zu chars, %zu plans\n", reply->size(), plans.size());

    // A merge needs at least two plans. If it fails, the plans stay as they came.
    if (plans.size() >= 2) {
        auto merged = model.complete_json(
            {llm::ChatMessage::system(std::string(merge_instructions())), llm::ChatMessage::user(merge_request(plans))},
            merge_max_tokens);
        if (merged) {
            plans = apply_merge(std::move(plans), topic_objects(*merged), now);
        } else {
            log()->warn("plans: merge step failed, keeping plans separate: {}", merged.error().display());
        }
    }
    // Corrections are applied after the merge, so they also reach plans that the merge combined.
    if (!feedback->empty()) apply_feedback(plans, *feedback, items);
    if (plans.size() > max_plans) plans.resize(max_plans);

    auto count = stored_count(conn);
    if (!count) return count.take_error();
    // The previous plans are kept only when enough are stored and the new build found none. Fewer
    // stored plans are replaced by an empty list.
    if (*count >= keep_previous_at && plans.empty()) {
        log()->warn("plans: new build found none (had {}); keeping the previous plans", *count);
        QL_TRY(db::set_meta(conn, "plans_health", kept_previous_health));
        return db::set_meta(conn, "topics_built", std::to_string(now));
    }
    // A normal build clears any earlier health message.
    QL_TRY(db::set_meta(conn, "plans_health", ""));
    log()->info("plans: {} items, {} candidates, {} plans from {}", items.size(), candidates.size(), plans.size(), label);
    return store(conn, plans, items, now);
}

}  // namespace

std::optional<CloudNamer> CloudNamer::from_settings(const std::filesystem::path& data_dir, keychain::KeyStore& keys,
                                                    const cloud::Endpoints& endpoints) {
    const auto settings = cloud::CloudSettings::load(data_dir / "cloud.json", keys);
    // Without a connected provider there is no namer, and the rebuild clears the stored plans.
    if (!settings.provider) return std::nullopt;
    auto back_end = cloud::Cloud::create(settings, data_dir / "claude-sandbox", endpoints);
    if (!back_end) return std::nullopt;
    CloudNamer namer;
    namer.cloud_ = std::make_shared<const cloud::Cloud>(std::move(*back_end));
    // The sharing rules are read again each time, so edits to "sharing.json" count from the next
    // due rebuild.
    namer.rules_ = std::make_shared<const privacy::SharingRules>(privacy::SharingRules::load(data_dir / "sharing.json"));
    namer.log_path_ = data_dir / "shared-log.jsonl";
    return namer;
}

std::optional<CloudNamer> CloudNamer::from_settings(const std::filesystem::path& data_dir) {
    return from_settings(data_dir, keychain::system_store(), cloud::Endpoints{});
}

NamerSource namer_source(std::filesystem::path data_dir, keychain::KeyStore& keys, const cloud::Endpoints& endpoints) {
    // `data_dir` and `endpoints` are copied into the source, but `keys` is held by reference.
    return [data_dir = std::move(data_dir), &keys, endpoints]() { return CloudNamer::from_settings(data_dir, keys, endpoints); };
}

// When the rebuild is not due, it returns before anything is written. Otherwise "topics_requested"
// is set to "0" after the run, even after a failure or exception.
void rebuild(db::Connection& conn, const NamerSource& namer_of, const StatusWriter& status) {
    try {
        if (!due(conn, clocks::get().now_s())) return;
        // An empty source function counts as no namer, which clears the plans.
        std::optional<CloudNamer> namer = namer_of ? namer_of() : std::nullopt;
        // The status is published only when a model may be asked.
        if (namer && status) status("Finding plans");

        bool asked = false;
        if (auto done = run(conn, namer, asked); !done) {
            logging::get("vantel_lib::extractor")->warn("plans: {}", done.error().display());
            // After the model was asked, a failing store would otherwise send the same request
            // again at every idle cycle; wait for the usual interval, as after a failed call.
            if (asked) (void)db::set_meta(conn, "topics_built", std::to_string(clocks::get().now_s()));
        }
    } catch (const std::exception& e) {
        // Exceptions are logged like failures. No "topics_built" stamp follows, so a thrown call
        // can be retried at the next cycle.
        logging::get("vantel_lib::extractor")->warn("plans: {}", e.what());
    }
    (void)db::set_meta(conn, "topics_requested", "0");
}

}  // namespace topics
