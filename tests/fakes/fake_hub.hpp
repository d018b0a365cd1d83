// A model hub on loopback over plain HTTP that serves one file at any path, the way a hub does:
// "Range: bytes=N-" answered with 206 and the rest of the file. Modes make it misbehave as real
// servers and networks do: ignore "Range" and send the whole file with 200, close the connection
// before the announced length, serve a file with one byte changed, go silent mid-body, redirect
// to a plain-HTTP address, or answer an error status.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}  // namespace httplib

namespace fakes {

enum class HubMode {
    Normal,          // 200, or 206 for a satisfiable "Range"; 416 beyond the end
    IgnoreRange,     // always 200 with the whole file (chunked)
    CutShort,        // announces the full length, closes `cut_bytes` before the file's end
    Corrupt,         // as Normal, with the byte at `corrupt_at` changed
    Stall,           // as Normal until `stall_after` bytes of the file went out, then silent
    RedirectToHttp,  // 302 to a plain-HTTP address on this hub
    Status,          // answers `status` with a short text body
};

struct FakeHubConfig {
    std::string file;
    HubMode mode = HubMode::Normal;
    std::size_t cut_bytes = 1;
    std::size_t corrupt_at = 0;
    std::size_t stall_after = 0;
    int status = 404;
};

struct HubRequest {
    std::string path;
    std::string range;  // the "Range" header, empty when absent
    std::string user_agent;
};

// Runs on its own threads from construction until destruction. Thread-safe.
class FakeHub {
public:
    explicit FakeHub(FakeHubConfig config);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;
    std::vector<HubRequest> requests() const;
    // Changes the behaviour for later requests.
    void set_mode(HubMode mode);
    // True once a stalling reply has gone silent.
    bool stalled() const { return stalled_; }

private:
    FakeHubConfig current() const;

    mutable std::mutex mu_;
    FakeHubConfig config_;
    std::vector<HubRequest> requests_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stalled_{false};
};

}  // namespace fakes
