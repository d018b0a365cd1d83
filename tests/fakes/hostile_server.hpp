// A model server gone wrong, on loopback: it answers every request (any path, any method) in
// one of the ways a broken local server, a captive portal or a provider's outage answers. A
// request whose body asks for "stream": true gets server-sent events, any other one JSON body.
// Its well-formed replies suit every road at once: the chat completion, the Anthropic message,
// the embeddings (768 zeros) and the event forms of both APIs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace fakes {

enum class Hostile {
    Fine,         // a well-formed reply
    Deep,         // a well-formed reply carrying a value nested `depth` levels deep
    EndlessBody,  // well-formed events (or JSON array items) that never end
    EndlessLine,  // one line that never ends
    HugeEvent,    // one event (or one reply) of `huge_bytes`, then the end
    Trickle,      // the headers, then one byte every `trickle_every`, forever
    LyingLength,  // a Content-Length of a terabyte, then bytes without end
    BadUtf8,      // a well-formed reply whose texts hold invalid UTF-8
};

std::string_view hostile_name(Hostile mode);

struct HostileOptions {
    std::size_t depth = 100'000;
    std::size_t huge_bytes = std::size_t(64) << 20;
    std::chrono::milliseconds trickle_every{2000};
};

// Serves until destroyed; replies under way end then. Thread-safe.
class HostileServer {
public:
    explicit HostileServer(HostileOptions options = {});
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // How the following requests are answered. A GET of "/hostile-mode/{n}", n the mode's
    // number in `Hostile`, does the same from another process.
    void set(Hostile mode);
    // "http://127.0.0.1:{port}".
    std::string url() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A shell script standing in for the Claude Code tool that writes its output in `mode`'s way
// (LyingLength writes like EndlessBody; Fine writes a streamed answer and its result), written
// to `path` and made executable.
void write_hostile_tool(const std::string& path, Hostile mode, const HostileOptions& options = {});

}  // namespace fakes
