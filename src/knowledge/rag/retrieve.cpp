// Question retrieval: a question becomes its intent and its vector, and passage selection runs
// on a blocking thread of the runtime while that thread holds the shared store's mutex.
#include <exception>
#include <future>
#include <mutex>

#include "clocks.hpp"
#include "db.hpp"
#include "llm.hpp"
#include "rag.hpp"
#include "runtime.hpp"
#include "unicode.hpp"

namespace rag {
namespace {

using Hits = std::vector<db::SearchHit>;
using Outcome = Result<Hits>;

// Fulfils the caller's future exactly once. When the runtime drops the task unrun (it was
// stopping), the destructor reports that instead of leaving the caller a broken promise.
class Completion {
public:
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() {
        if (!done_) promise_.set_value(error::Error::other("retrieval task was cancelled"));
    }

    std::future<Outcome> future() { return promise_.get_future(); }
    void set(Outcome outcome) {
        promise_.set_value(std::move(outcome));
        done_ = true;
    }

private:
    std::promise<Outcome> promise_;
    bool done_ = false;
};

Outcome retrieve(db::SharedConnection& store, const llm::LlmClient& client, const std::string& question,
                 std::size_t k, const Scope& scope) {
    const Intent intent = Intent::parse(question);
    // The embedding request runs without the store's mutex, so a slow embedding server never
    // holds up other commands' store work.
    auto vector = embed_query(client, question);
    if (!vector) return vector.take_error();
    const std::int64_t now = clocks::get().now_s();
    std::lock_guard lock(store.mu);
    return select(store.conn, *vector, intent, k, now, scope);
}

}  // namespace

std::string retrieval_text(std::string_view question) {
    if (question.size() <= kMaxRetrievalChars) return std::string(question);
    return unicode::trim(unicode::take_chars(question, kMaxRetrievalChars));
}

Result<std::vector<float>> embed_query(const llm::LlmClient& client, std::string_view text,
                                       const llm::StopTest& stop) {
    std::string input = "search_query: ";
    input += text;
    auto vectors = client.embed({std::move(input)}, stop);
    if (!vectors) return vectors.take_error();
    if (vectors->empty()) return error::Error::other("embedding server returned no vector");
    return std::move(vectors->back());
}

std::future<Result<std::vector<db::SearchHit>>> retrieve_scoped(runtime::Runtime& rt,
                                                                std::shared_ptr<db::SharedConnection> store,
                                                                std::shared_ptr<const llm::LlmClient> client,
                                                                std::string question, std::size_t k, Scope scope) {
    auto completion = std::make_shared<Completion>();
    auto future = completion->future();
    std::string trimmed = retrieval_text(unicode::trim(question));
    if (trimmed.empty()) {
        completion->set(Hits{});
        return future;
    }
    // The embedding request blocks its thread too, so the whole task runs on the blocking pool;
    // the store's mutex is held only around selection.
    (void)rt.spawn_blocking([completion, store = std::move(store), client = std::move(client),
                             trimmed = std::move(trimmed), k, scope = std::move(scope)]() noexcept {
        try {
            completion->set(retrieve(*store, *client, trimmed, k, scope));
        } catch (const std::exception& e) {
            completion->set(error::Error::other(std::string("retrieval task failed: ") + e.what()));
        } catch (...) {
            completion->set(error::Error::other("retrieval task failed"));
        }
    });
    return future;
}

}  // namespace rag
