#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer's easy handle and everything curl reads from or writes into while it runs.
struct Transfer {
    std::shared_ptr<void> pool;  // keeps the shared connection pool alive
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;  // curl reads the request body from here until the transfer ends
    std::string received;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool headers_done = false;
    std::size_t max_body = kDefaultMaxBodyBytes;
    std::size_t body_total = 0;  // every body byte received, handed out or not
    bool too_large = false;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::seconds> low_speed_window;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    long status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    error::Error failure(CURLcode code) const {
        std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        const int http_status = static_cast<int>(status());
        if (too_large || code == CURLE_FILESIZE_EXCEEDED) {
            return error::HttpFailure{CURLE_FILESIZE_EXCEEDED, http_status,
                                      "sent a reply larger than the " + size_text(max_body) + " allowed"};
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            const std::string_view said(message);
            if (said.starts_with("Operation too slow") && low_speed_window) {
                return error::HttpFailure{CURLE_OPERATION_TIMEDOUT, http_status,
                                          "stopped answering (less than " + std::to_string(kLowSpeedBytesPerSecond) +
                                              " byte a second for " + std::to_string(low_speed_window->count()) +
                                              " s)"};
            }
            if (said.starts_with("Operation timed out") && timeout) {
                return error::HttpFailure{CURLE_OPERATION_TIMEDOUT, http_status,
                                          "did not answer within " + seconds_text(*timeout)};
            }
            // Connecting or resolving took too long: the server is out of reach, not slow.
            return error::HttpFailure{CURLE_COULDNT_CONNECT, http_status, std::move(message), false};
        }
        return error::HttpFailure{static_cast<int>(code), http_status, std::move(message),
                                  code == CURLE_COULDNT_CONNECT};
    }

    static std::string size_text(std::size_t bytes) {
        if (bytes >= (1u << 20)) return std::to_string(bytes >> 20) + " MB";
        if (bytes >= (1u << 10)) return std::to_string(bytes >> 10) + " KB";
        return std::to_string(bytes) + " bytes";
    }

    static std::string seconds_text(std::chrono::milliseconds ms) {
        if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
        return std::to_string(ms.count()) + " ms";
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Refusing the bytes ends the transfer at once; nothing past the bound is kept.
    if (n > t->max_body - t->body_total) {
        t->too_large = true;
        return 0;
    }
    t->body_total += n;
    t->received.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // The blank line after a final (not 1xx) status's headers: the body comes next.
    if (line == "\r\n" || line == "\n") {
        if (t->status() >= 200) t->headers_done = true;
    }
    return size * count;
}

}  // namespace

namespace {

// What every request of one client (and of its copies) shares: the DNS cache, and the multi
// handles not in use, each with the connections it keeps open. The connection cache itself is
// not shared: curl's shared connection cache is not safe across threads (curl says so; two
// threads can take, return or close the same connection at once, and the heap is corrupted).
// So each connection lives in one multi handle, and a multi handle serves one request at a time.
struct Pool {
    // Idle handles kept for their connections; more are closed when they come back.
    static constexpr std::size_t kIdleHandles = 8;

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mu;
    std::vector<CURLM*> idle;

    Pool() {
        global_init();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Pool() {
        for (CURLM* m : idle) curl_multi_cleanup(m);
        curl_share_cleanup(share);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A multi handle no other request uses until it is given back.
    CURLM* take() {
        {
            std::lock_guard lock(idle_mu);
            if (!idle.empty()) {
                CURLM* m = idle.back();
                idle.pop_back();
                return m;
            }
        }
        return curl_multi_init();
    }
    // `m` holds no transfer any more.
    void give_back(CURLM* m) {
        {
            std::lock_guard lock(idle_mu);
            if (idle.size() < kIdleHandles) {
                idle.push_back(m);
                return;
            }
        }
        curl_multi_cleanup(m);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

}  // namespace

struct Client::Shared : Pool {};

namespace {

// A streamed reply is bounded by its speed (and by `req.timeout` when set), a one-shot reply by
// the whole exchange's time; both by the body's size.
std::unique_ptr<Transfer> prepare(const Request& req, CURLSH* share, std::shared_ptr<void> pool,
                                  std::chrono::milliseconds connect_timeout, bool streamed) {
    auto t = std::make_unique<Transfer>();
    t->pool = std::move(pool);
    t->easy = curl_easy_init();
    t->body = req.body;
    t->max_body = req.max_body_bytes;
    t->timeout = streamed ? req.timeout : std::optional(req.timeout.value_or(kDefaultTimeout));
    if (streamed) t->low_speed_window = std::max(req.low_speed_window, std::chrono::seconds(1));
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    if (t->timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout->count()));
    if (t->low_speed_window) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t->low_speed_window->count()));
    }
    // A length announced past the bound is refused before any of the body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

    if (req.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.method != "GET") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }

    for (const auto& h : req.headers) t->headers = curl_slist_append(t->headers, h.c_str());
    // Without this curl holds back large bodies for a "100 Continue" that local servers never send.
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    return t;
}

}  // namespace

Client::Client(std::chrono::milliseconds connect_timeout)
    : shared_(std::make_shared<Shared>()), connect_timeout_(connect_timeout) {}

Client::~Client() = default;


struct Stream::Impl {
    std::shared_ptr<Pool> pool;
    std::unique_ptr<Transfer> transfer;
    CURLM* multi = nullptr;
    bool finished = false;
    CURLcode result = CURLE_OK;

    Impl(std::shared_ptr<Pool> p, std::unique_ptr<Transfer> t) : pool(std::move(p)), transfer(std::move(t)) {
        multi = pool->take();
        curl_multi_add_handle(multi, transfer->easy);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // Removing an unfinished transfer closes its connection instead of keeping it for reuse.
        curl_multi_remove_handle(multi, transfer->easy);
        transfer.reset();
        pool->give_back(multi);
    }

    void pump() {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                finished = true;
                result = msg->data.result;
            }
        }
    }

    void wait(std::chrono::milliseconds limit) {
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(limit.count()), nullptr);
    }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

long Stream::status() const { return impl_->transfer->status(); }

Result<Stream::Piece> Stream::next(std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    Impl& s = *impl_;
    for (;;) {
        if (!s.transfer->received.empty()) return Piece{State::Data, std::exchange(s.transfer->received, {})};
        if (s.finished) {
            if (s.result != CURLE_OK) return s.transfer->failure(s.result);
            return Piece{State::End, {}};
        }
        s.pump();
        if (!s.transfer->received.empty() || s.finished) continue;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Piece{State::Idle, {}};
        s.wait(left);
    }
}

namespace {

error::Error stopped() { return error::HttpFailure{CURLE_ABORTED_BY_CALLBACK, 0, "stopped", false}; }

}  // namespace

Result<Response> Client::send(const Request& req, const std::function<bool()>& stop) const {
    // Driven by hand rather than `curl_easy_perform`, so that a stop is seen while the server is
    // silent, not only when curl next reports progress.
    Stream::Impl run(shared_, prepare(req, shared_->share, shared_, connect_timeout_, false));
    for (;;) {
        run.pump();
        if (run.finished) break;
        if (stop && stop()) return stopped();
        run.wait(std::chrono::milliseconds(100));
    }
    if (run.result != CURLE_OK) return run.transfer->failure(run.result);
    return Response{run.transfer->status(), std::move(run.transfer->received)};
}

std::vector<Result<Response>> Client::send_all(const std::vector<Request>& reqs) const {
    std::vector<std::unique_ptr<Transfer>> transfers;
    std::vector<std::optional<CURLcode>> results(reqs.size());
    CURLM* multi = shared_->take();
    for (const auto& req : reqs) {
        transfers.push_back(prepare(req, shared_->share, shared_, connect_timeout_, false));
        curl_multi_add_handle(multi, transfers.back()->easy);
    }
    // Each transfer is bounded by its own time, so the loop ends.
    for (std::size_t left = reqs.size(); left > 0;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            for (std::size_t i = 0; i < transfers.size(); ++i) {
                if (transfers[i]->easy != msg->easy_handle || results[i]) continue;
                results[i] = msg->data.result;
                --left;
            }
        }
        if (left > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    std::vector<Result<Response>> replies;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        Transfer& t = *transfers[i];
        if (*results[i] != CURLE_OK) {
            replies.emplace_back(t.failure(*results[i]));
        } else {
            replies.emplace_back(Response{t.status(), std::move(t.received)});
        }
        curl_multi_remove_handle(multi, t.easy);
    }
    transfers.clear();
    shared_->give_back(multi);
    return replies;
}

Result<std::unique_ptr<Stream>> Client::open(const Request& req, const std::function<bool()>& stop) const {
    auto impl = std::make_unique<Stream::Impl>(shared_, prepare(req, shared_->share, shared_, connect_timeout_, true));
    for (;;) {
        impl->pump();
        if (impl->transfer->headers_done || impl->finished) break;
        // A provider can think for a long time before its first byte; the caller may not want to wait.
        if (stop && stop()) return std::unique_ptr<Stream>();
        impl->wait(std::chrono::milliseconds(250));
    }
    // A failure after the headers belongs to the body: the bytes before it are read first.
    if (!impl->transfer->headers_done && impl->result != CURLE_OK)
        return impl->transfer->failure(impl->result);
    return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

Bound bound_of(const error::Error& e) {
    const auto* f = e.http();
    if (f == nullptr) return Bound::None;
    switch (f->curl_code) {
        case CURLE_OPERATION_TIMEDOUT: return Bound::Time;
        case CURLE_FILESIZE_EXCEEDED: return Bound::Size;
        case CURLE_ABORTED_BY_CALLBACK: return Bound::Stopped;
        default: return Bound::None;
    }
}

error::Error named(error::Error e, std::string_view who) {
    const Bound b = bound_of(e);
    if (b != Bound::Time && b != Bound::Size) return e;
    auto f = *e.http();
    f.message = std::string(who) + " " + f.message;
    return error::Error(std::move(f));
}

}  // namespace http
