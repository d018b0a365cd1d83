// The entry point, the reading of requests, the table of running requests and the dispatch.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bridge/bridge.hpp"
#include "bridge/text.hpp"

namespace quillet_ai {

namespace {

// Sent instead of an event whose dump throws, for instance on a string with invalid UTF-8. It is a
// fixed literal, so the fallback itself cannot fail to encode.
constexpr const char* kEncodingFailure = R"({"type":"error","kind":"other","message":"Couldn't encode the reply."})";
// Reported when the text is not a JSON object with a string "op", or when a listed key has the
// wrong type.
constexpr std::string_view kBadRequest = "Bad request to the Apple model bridge.";

// Utility work yields to everything the user is waiting for: ten steps of niceness below the
// thread that asked for it.
constexpr int kUtilityNiceSteps = 10;
// The highest nice value Linux accepts. The sum is capped at it, so a thread already at 15 goes to
// 19, not 25.
constexpr int kLowestPriority = 19;

// Gives requests without an id a key of their own in the registry. Each thread seeds its own
// generator once, so no lock is needed.
std::string random_uuid() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uint64_t hi = rng(), lo = rng();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
    char buf[37];
    // Splits the 128 bits into the 8-4-4-4-12 hex groups. The 36 characters plus the terminator
    // fill buf exactly.
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

// Linux keeps a nice value per thread; a fresh thread inherits its creator's, so only the
// utility class changes it.
void run_at_utility_priority() {
    // The kernel thread id, not the pthread handle, is what PRIO_PROCESS takes here, so only the
    // calling thread is touched.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // errno is cleared first because -1 is also a valid nice value. Only -1 with errno set means
    // the read failed, and then the priority is left alone.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return;
    // Failing to lower the priority leaves the request running all the same.
    (void)::setpriority(PRIO_PROCESS, tid, std::min(current + kUtilityNiceSteps, kLowestPriority));
}

std::mutex& framework_lock() {
    static std::mutex mu;
    return mu;
}
// A function-local static, so the slot exists on first use. Every read and swap of it happens
// under framework_lock.
std::shared_ptr<Framework>& installed_framework() {
    static std::shared_ptr<Framework> fw;
    return fw;
}

// Reads one listed key; false when it is present with the wrong type.
bool read_text(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
bool read_bool(const nlohmann::json& j, const char* key, std::optional<bool>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}
bool read_int(const nlohmann::json& j, const char* key, std::optional<std::int64_t>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // The parser stores non-negative integers as unsigned, so they are checked against the int64
    // maximum. For example, 9223372036854775808 is rejected rather than wrapped.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
}
bool read_double(const nlohmann::json& j, const char* key, std::optional<double>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // Any number is accepted, integers too: a temperature of 1 reads as 1.0.
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}
// One non-string element fails the whole array, and out is set only after every element passed.
bool read_texts(const nlohmann::json& j, const char* key, std::optional<std::vector<std::string>>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    std::vector<std::string> texts;
    texts.reserve(it->size());
    for (const auto& t : *it) {
        if (!t.is_string()) return false;
        texts.push_back(t.get<std::string>());
    }
    out = std::move(texts);
    return true;
}

// Body of each request thread. It names the thread, lowers the priority of background requests,
// runs handle, then drops the registry entry.
void run_task(const std::shared_ptr<Framework>& fw, const Request& request, const Sink& sink,
              const std::string& key, const std::shared_ptr<Cancellation>& mark) {
    const bool background = request.background.value_or(false);
    ::pthread_setname_np(::pthread_self(), background ? "quillet-ai-bg" : "quillet-ai");
    // Done before handle, so framework calls made inside it, such as the version read, already run
    // at the lowered priority.
    if (background) run_at_utility_priority();
    handle(*fw, request, sink, *mark);
    // Passing the mark keeps a newer request that reused the same id from being removed when this
    // older one ends.
    Registry::shared().remove_own(key, mark.get());
}

}  // namespace

// ---- Framework choice ----

std::shared_ptr<Framework> current_framework() {
    std::lock_guard lock(framework_lock());
    // An installed layer wins. Otherwise the system's layer is returned each time without being
    // stored in the slot.
    if (auto& fw = installed_framework()) return fw;
    return system_framework();
}

std::shared_ptr<Framework> install_framework(std::shared_ptr<Framework> framework) {
    std::lock_guard lock(framework_lock());
    auto previous = std::exchange(installed_framework(), std::move(framework));
    // An empty slot means the system's layer was in use, so that is what is returned as replaced.
    return previous ? previous : system_framework();
}

// ---- Request ----

std::optional<Request> Request::decode(std::string_view text) {
    // With exceptions off, bad JSON yields a discarded value, which fails is_object below, so
    // malformed text becomes nullopt instead of throwing.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    Request r;
    auto op = j.find("op");
    if (op == j.end() || !op->is_string()) return std::nullopt;
    r.op = op->get<std::string>();
    // The && chain stops at the first key with a wrong type. Every key but op is optional.
    const bool ok = read_text(j, "id", r.id) && read_text(j, "model", r.model) && read_text(j, "mode", r.mode) &&
                    read_text(j, "instructions", r.instructions) && read_text(j, "prompt", r.prompt) &&
                    read_texts(j, "texts", r.texts) && read_int(j, "passageCount", r.passageCount) &&
                    read_bool(j, "withFulfilled", r.withFulfilled) && read_int(j, "maxTokens", r.maxTokens) &&
                    read_double(j, "temperature", r.temperature) && read_text(j, "reasoning", r.reasoning) &&
                    read_bool(j, "permissive", r.permissive) && read_bool(j, "background", r.background);
    if (!ok) return std::nullopt;
    return r;
}

// ---- Sink ----

void Sink::send(const nlohmann::json& event, bool final) const {
    std::string text;
    try {
        text = event.dump();
    } catch (const nlohmann::json::exception&) {
        text = kEncodingFailure;
    }
    // The callback gets a pointer into a local string that lives only for the call, so a receiver
    // must copy the text to keep it.
    const std::string copy = repair_utf8(text);
    cb(ctx, copy.c_str(), final);
}

// ---- Registry ----

Registry& Registry::shared() {
    static Registry* registry = new Registry();  // never destroyed: tasks may outlive static teardown
    return *registry;
}

void Registry::put(const std::string& id, std::shared_ptr<Cancellation> task) {
    std::lock_guard lock(lock_);
    // A put with an id already present replaces the older mark, which can then no longer be
    // cancelled through the table.
    tasks_[id] = std::move(task);
}

// Removes the entry as it returns it, so a second cancel for the same id finds nothing. Returns
// nullptr for an unknown or finished id.
std::shared_ptr<Cancellation> Registry::take(const std::string& id) {
    std::lock_guard lock(lock_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return nullptr;
    auto task = std::move(it->second);
    tasks_.erase(it);
    return task;
}

void Registry::remove_own(const std::string& id, const Cancellation* task) {
    // A later request with the same id took the entry over; it stays cancellable.
    std::lock_guard lock(lock_);
    auto it = tasks_.find(id);
    if (it != tasks_.end() && it->second.get() == task) tasks_.erase(it);
}

bool Registry::running(const std::string& id) const {
    std::lock_guard lock(lock_);
    return tasks_.count(id) != 0;
}

// ---- Events and dispatch ----

nlohmann::json errorEvent(std::string_view kind, std::string_view message, const nlohmann::json& extra) {
    // Fields from extra are written over the base ones, so an extra "kind" or "message" replaces
    // them. An extra that is not an object is ignored.
    nlohmann::json event = {{"type", "error"}, {"kind", kind}, {"message", message}};
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) event[it.key()] = it.value();
    }
    return event;
}

void handle(Framework& fw, const Request& request, const Sink& sink, const Cancellation& cancel) {
    // Every request ends with exactly one final event, even when a layer throws.
    try {
        const std::string& op = request.op;
        static const std::vector<std::string> kNone;
        const std::vector<std::string>& texts = request.texts ? *request.texts : kNone;
        if (op == "status") {
            sink.send(status(fw), true);
        } else if (op == "tokenCount") {
            sink.send({{"type", "counts"}, {"counts", tokenCounts(fw, texts)}}, true);
        } else if (op == "readable") {
            sink.send({{"type", "readable"}, {"readable", readable(fw, texts, request.model)}}, true);
        } else if (op == "generate") {
            const OsVersion os = fw.os_version();
            // at_least compares the major version, then the minor one, so 25.9 fails and 26.0
            // passes.
            if (!os.at_least(26, 0)) {
                sink.send(errorEvent("unavailable", "Apple's model needs macOS 26 or later.", {{"reason", "osTooOld"}}),
                          true);
            } else if (auto failure = generate(fw, request, sink, cancel)) {
                sink.send(describe(*failure, os), true);
            }
        } else {
            sink.send(errorEvent("other", "Unknown request " + op + "."), true);
        }
    } catch (const std::exception& e) {
        sink.send(errorEvent("other", e.what()), true);
    } catch (...) {
        sink.send(errorEvent("other", "The Apple model bridge failed."), true);
    }
}

}  // namespace quillet_ai

// C entry point. It sends the final event itself on a decode failure, on cancel and on a failed
// thread start; otherwise handle sends it on the request's own thread.
extern "C" void quillet_ai_call(const char* request, void* context, quillet_ai_event_fn on_event) {
    using namespace quillet_ai;
    const Sink sink{context, on_event};
    // Nothing may unwind into a C caller.
    try {
        // request must be a non-null, NUL-terminated string. Its bytes are repaired before parsing
        // so that invalid UTF-8 does not fail JSON decoding.
        const std::string text = repair_utf8(std::string_view(request, std::strlen(request)));
        std::optional<Request> decoded = Request::decode(text);
        if (!decoded) {
            sink.send(errorEvent("other", kBadRequest), true);
            return;
        }
        Request& r = *decoded;
        if (r.op == "cancel") {
            // Cancelled outside the table's lock, so the lock is never held across a task's work.
            if (auto task = Registry::shared().take(r.id.value_or(""))) task->cancel();
            // ok is sent whether or not a running request was found, so cancelling an unknown or
            // finished id is not an error.
            sink.send({{"type", "ok"}}, true);
            return;
        }

        // A request without an id gets a random key. It still takes a slot in the table, but no
        // caller knows the key to cancel it.
        const std::string key = r.id ? *r.id : random_uuid();
        auto mark = std::make_shared<Cancellation>();
        // Stored before the task starts, so even a task that ends at once finds its own entry.
        Registry::shared().put(key, mark);
        try {
            std::thread(
                [fw = current_framework(), r = std::move(r), sink, key, mark] {
                    try {
                        run_task(fw, r, sink, key, mark);
                    } catch (...) {
                        // `handle` sends every failure itself; nothing is left to report here.
                    }
                })
                .detach();
        } catch (const std::system_error& e) {
            // The thread could not be created, so the entry put above is removed and the failure
            // becomes the final event.
            Registry::shared().remove_own(key, mark.get());
            sink.send(errorEvent("other", e.what()), true);
        }
    } catch (const std::exception& e) {
        // Covers failures before the thread starts, such as in decoding or in storing the entry.
        sink.send(errorEvent("other", e.what()), true);
    }
}
