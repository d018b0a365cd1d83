#include "fakes/fake_hub.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "support/waits.hpp"

namespace fakes {

namespace {

// Each write hands the sink at most 16 KiB, so a cut or stall point is reached in bounded steps.
constexpr std::size_t kPieceBytes = 16 * 1024;

}  // namespace

FakeHub::FakeHub(FakeHubConfig config)
    : config_(std::move(config)), server_(std::make_unique<httplib::Server>()) {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mu_);
            requests_.push_back(
                {req.path, req.get_header_value("Range"), req.get_header_value("User-Agent")});
        }
        // A copy taken under the lock, so the reply keeps one mode throughout even if `set_mode`
        // runs midway.
        const FakeHubConfig c = current();
        // A private copy per reply: Corrupt changes only this reply's bytes, and the providers,
        // which run after the handler returns, keep the copy alive.
        auto file = std::make_shared<std::string>(c.file);
        switch (c.mode) {
            case HubMode::RedirectToHttp:
                res.status = 302;
                // The target is on this hub too; for example "/m.gguf" redirects to
                // ".../elsewhere/m.gguf", which the catch-all route answers with another 302 while
                // the mode holds.
                res.set_header("Location", url() + "/elsewhere" + req.path);
                return;
            case HubMode::Status:
                res.status = c.status;
                return;
            case HubMode::IgnoreRange:
                // Chunked, so that the server library does not apply the range itself.
                res.status = 200;
                res.set_chunked_content_provider(
                    "application/octet-stream", [file](std::size_t offset, httplib::DataSink& sink) {
                        // The chunked stream ends once the offset reaches the file's size.
                        if (offset >= file->size()) {
                            sink.done();
                            return true;
                        }
                        const std::size_t n = std::min(kPieceBytes, file->size() - offset);
                        return sink.write(file->data() + offset, n);
                    });
                return;
            case HubMode::Corrupt:
                // An XOR with a nonzero mask always changes the byte; a `corrupt_at` beyond the
                // end leaves the file as it is.
                if (c.corrupt_at < file->size())
                    (*file)[c.corrupt_at] = static_cast<char>((*file)[c.corrupt_at] ^ 0x5a);
                break;
            default:
                break;
        }
        // A range that starts at or beyond the end cannot be satisfied.
        const std::string range = req.get_header_value("Range");
        if (range.rfind("bytes=", 0) == 0 && c.mode != HubMode::IgnoreRange) {
            const std::size_t start = std::strtoull(range.c_str() + 6, nullptr, 10);
            if (start >= file->size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(file->size()));
                return;
            }
        }
        // The library answers a "Range" with 206 and the matching offsets, 416 beyond the end.
        const std::size_t end =
            c.mode == HubMode::CutShort ? file->size() - std::min(c.cut_bytes, file->size()) : file->size();
        // The full size is announced even in CutShort; for example, with 1000 bytes and
        // `cut_bytes` 1, `end` is 999 and the body stops one byte short.
        res.set_content_provider(
            file->size(), "application/octet-stream",
            [this, file, end, c](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Parks this server thread until the destructor sets `stopping_`, and then aborts
                // the connection.
                if (c.mode == HubMode::Stall && offset >= c.stall_after) {
                    stalled_ = true;
                    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return false;
                }
                std::size_t stop_at = end;
                if (c.mode == HubMode::Stall)
                    stop_at = std::min(stop_at, std::max(c.stall_after, offset + 1));
                if (offset >= stop_at) return false;  // closes the connection short of the length
                const std::size_t n = std::min({length, kPieceBytes, stop_at - offset});
                return sink.write(file->data() + offset, n);
            });
    });
    // If binding fails, no listening thread is started and `port_` keeps the failed value, which
    // `url()` then shows.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop() before the listening loop runs would be lost and the loop would never end.
        testing_support::eventually([this] { return server_->is_running(); }, testing_support::kHang,
                                    std::chrono::milliseconds(1));
    }
}

FakeHub::~FakeHub() {
    // Set before `stop()`, so a provider parked in Stall leaves its loop and the server thread can
    // finish and be joined.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeHub::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HubRequest> FakeHub::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeHub::set_mode(HubMode mode) {
    std::lock_guard lock(mu_);
    config_.mode = mode;
}

FakeHubConfig FakeHub::current() const {
    std::lock_guard lock(mu_);
    return config_;
}

}  // namespace fakes
