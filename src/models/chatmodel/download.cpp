// The one-time download of the model file: a resumable transfer into the partial file, then the
// SHA-256 check that alone lets the file take the model's name.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "chatmodel.hpp"
#include "clocks.hpp"
#include "hash.hpp"
#include "home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace chatmodel {

namespace {

constexpr auto kReportEvery = 400ms;
constexpr long kMaxRedirects = 10;

std::string gigabytes(std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e9);
    return buf;
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer shares with curl's callbacks.
struct Transfer {
    ChatModel* model = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    fs::path partial;
    std::uint64_t expected = 0;
    std::uint64_t count = 0;  // bytes in the partial file so far
    bool resuming = false;    // a "Range" was sent
    int fd = -1;
    bool body_started = false;  // the final response's headers were 2xx and the file is open
    long final_status = 0;
    bool cancelled = false;
    bool oversized = false;
    std::optional<error::Error> io_failure;
    clocks::Clock* clock = nullptr;
    std::chrono::steady_clock::time_point last_report;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    void report() {
        const std::uint64_t n = count;
        model->set([n](ChatModelStatus& s) { s.downloaded = n; });
        last_report = clock->steady_now();
    }

    // The start of a 2xx body: append to a partial file that the server continues, else start
    // over from the first byte.
    bool open_file(long status) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        if (resuming && status == 206) {
            flags |= O_APPEND;
        } else {
            count = 0;
            flags |= O_TRUNC;
        }
        fd = ::open(partial.c_str(), flags, 0600);
        if (fd < 0) {
            io_failure = error::IoFailure::from_errno(errno);
            return false;
        }
        (void)::fchmod(fd, 0600);
        body_started = true;
        return true;
    }
};

// Every response's status line passes here, redirects included; the last one is the file's.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        long status = 0;
        if (auto space = line.find(' '); space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + (line[i] - '0');
                if (status > 999) break;
            }
        }
        t->final_status = status;
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (!t->body_started) {
        if (t->final_status < 200 || t->final_status > 299) return 0;
        if (!t->open_file(t->final_status)) return 0;
    }
    if (t->cancel->load()) {
        t->cancelled = true;
        return 0;
    }
    if (t->count + len > t->expected) {
        // More than the model's size can only be a wrong file; stop before it fills the disk.
        t->oversized = true;
        return 0;
    }
    const char* p = data;
    size_t left = len;
    while (left > 0) {
        ssize_t w = ::write(t->fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            t->io_failure = error::IoFailure::from_errno(errno);
            return 0;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    t->count += len;
    if (t->clock->steady_now() - t->last_report > kReportEvery) t->report();
    return len;
}

// Also called about once a second while nothing arrives, so a stalled transfer can be stopped.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel->load()) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

}  // namespace

bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Status ChatModel::download() {
    const Source& source = options_.source;
    // Without the published digest nothing could prove a file complete and untouched.
    if (!is_sha256_hex(source.sha256)) return error::Error::other(std::string(kNoChecksumText));

    QL_TRY(home::create_private_dirs(data_dir_ / kModelsFolder));
    std::error_code ec;

    const fs::path partial = partial_file();
    std::uint64_t count = 0;
    if (auto size = fs::file_size(partial, ec); !ec) count = size;
    if (count > source.size) {
        if (!fs::remove(partial, ec) && ec) return ec;
        count = 0;
    }

    // What is already on disk needs no more room.
    const std::uint64_t required = source.size + kHeadroomBytes - count;
    const std::uint64_t free_bytes = free_disk_bytes(data_dir_);
    if (free_bytes < required) {
        return error::Error::other("Not enough disk space: the model needs " + gigabytes(required) +
                                   " GB free, and there's " + gigabytes(free_bytes) + " GB.");
    }

    if (count != source.size) {
        set([count](ChatModelStatus& s) {
            s.state = State::Downloading;
            s.downloaded = count;
            s.error.reset();
        });

        curl_init_once();
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return error::HttpFailure{CURLE_FAILED_INIT, 0, "cannot build the HTTP client"};
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(easy, &curl_easy_cleanup);

        Transfer t;
        t.model = this;
        t.cancel = &cancel_;
        t.partial = partial;
        t.expected = source.size;
        t.count = count;
        t.resuming = count > 0;
        t.clock = &clocks::get();
        t.last_report = t.clock->steady_now();

        curl_slist* headers = curl_slist_append(nullptr, "User-Agent: Quillet");
        if (count > 0) {
            headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(count) + "-").c_str());
        }
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                                 &curl_slist_free_all);

        // The hub is reached over HTTPS; a test hub on loopback may use its own scheme for the
        // first request. Redirects lead to HTTPS only.
        const std::string url = source.hub_base + source.path;
        std::string protocols = "https";
        if (source.hub_base.starts_with("http://")) protocols = "http,https";
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols.c_str());
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes_per_s);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

        const CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

        if (t.cancelled || (rc != CURLE_OK && cancel_)) {
            const std::uint64_t n = t.count;
            set([n](ChatModelStatus& s) { s.downloaded = n; });
            return error::Error::other(std::string(kStoppedText));
        }
        if (t.io_failure) return *t.io_failure;
        if (t.oversized) {
            if (t.fd >= 0) ::close(std::exchange(t.fd, -1));
            fs::remove(partial, ec);
            set([](ChatModelStatus& s) { s.downloaded = 0; });
            return error::Error::other(std::string(kDamagedText));
        }
        // A connection that closes before the announced length is a body that ended early: what
        // arrived is kept and the next attempt resumes from it. A write error is our own refusal
        // of a body that is not the file (its status is reported below).
        if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR && !(rc == CURLE_PARTIAL_FILE && t.body_started)) {
            std::string message =
                errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return error::HttpFailure{static_cast<int>(rc), static_cast<int>(status), std::move(message)};
        }
        if (status < 200 || status > 299) {
            return error::HttpFailure{0, static_cast<int>(status),
                                      "HTTP status " + std::to_string(status) + " for url (" + url + ")"};
        }
        if (!t.body_started && !t.open_file(status)) return *t.io_failure;
        const int fd = std::exchange(t.fd, -1);
        if (::close(fd) != 0) return error::IoFailure::from_errno(errno);
        count = t.count;
        if (count != source.size) {
            const std::uint64_t n = count;
            set([n](ChatModelStatus& s) { s.downloaded = n; });
            return error::Error::other(std::string(kCutOffText));
        }
    }
    return verify_and_install();
}

Status ChatModel::verify_and_install() {
    const Source& source = options_.source;
    const std::uint64_t size = source.size;
    set([size](ChatModelStatus& s) {
        s.state = State::Verifying;
        s.downloaded = size;
    });
    const fs::path partial = partial_file();
    std::optional<Result<std::string>> digest;
    try {
        digest.emplace(hash::sha256_file_hex(partial));
    } catch (const std::exception& e) {
        return error::Error::other(e.what());
    }
    if (!*digest) return digest->take_error();

    std::error_code ec;
    if (**digest == source.sha256) {
        fs::rename(partial, model_file(), ec);
        if (ec) return ec;
        return {};
    }
    fs::remove(partial, ec);
    set([](ChatModelStatus& s) { s.downloaded = 0; });
    return error::Error::other(std::string(kDamagedText));
}

}  // namespace chatmodel
