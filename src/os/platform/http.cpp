#include "platform/http.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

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
        return error::HttpFailure{static_cast<int>(code), static_cast<int>(status()), std::move(message),
                                  code == CURLE_COULDNT_CONNECT};
    }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->received.append(data, size * count);
    return size * count;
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

struct Client::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        global_init();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Shared() { curl_share_cleanup(share); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }
};

namespace {

std::unique_ptr<Transfer> prepare(const Request& req, CURLSH* share, std::shared_ptr<void> pool,
                                  std::chrono::milliseconds connect_timeout) {
    auto t = std::make_unique<Transfer>();
    t->pool = std::move(pool);
    t->easy = curl_easy_init();
    t->body = req.body;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    if (req.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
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

Result<Response> Client::send(const Request& req) const {
    auto t = prepare(req, shared_->share, shared_, connect_timeout_);
    CURLcode rc = curl_easy_perform(t->easy);
    if (rc != CURLE_OK) return t->failure(rc);
    return Response{t->status(), std::move(t->received)};
}

struct Stream::Impl {
    std::unique_ptr<Transfer> transfer;
    CURLM* multi = nullptr;
    bool finished = false;
    CURLcode result = CURLE_OK;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (multi == nullptr) return;
        // Removing an unfinished transfer closes its connection instead of returning it to the pool.
        if (transfer) curl_multi_remove_handle(multi, transfer->easy);
        transfer.reset();
        curl_multi_cleanup(multi);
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

Result<std::unique_ptr<Stream>> Client::open(const Request& req, const std::function<bool()>& stop) const {
    auto impl = std::make_unique<Stream::Impl>();
    impl->transfer = prepare(req, shared_->share, shared_, connect_timeout_);
    impl->multi = curl_multi_init();
    curl_multi_add_handle(impl->multi, impl->transfer->easy);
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

}  // namespace http
