// A thin HTTP client over libcurl: one-shot requests read whole, and streamed replies read piece
// by piece with a bounded wait, so a reader can look up from a silent server at regular
// intervals. Plain HTTP and HTTPS (peers verified); no redirects followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace http {

// The bounds a request has unless its road sets its own, so that a road added later is bounded
// without anyone remembering to bound it.
//
// A one-shot reply (`send`) must be whole within this; the slowest real one, a cloud model
// reading a conversation for promises, takes well under it.
inline constexpr std::chrono::milliseconds kDefaultTimeout{120'000};
// A streamed reply (`open`) fails once fewer than `kLowSpeedBytesPerSecond` bytes a second have
// come for this long (the wait for its headers included): a model that is still thinking sends
// its first byte, or a keep-alive, well within it.
inline constexpr std::chrono::seconds kDefaultLowSpeedWindow{60};
inline constexpr long kLowSpeedBytesPerSecond = 1;
// The largest reply body, streamed or not. The largest real ones are well under a tenth of it:
// a batch of 32 embeddings (about 0.4 MB of JSON), a 16,000-token answer streamed as events
// (about 3 MB), a provider's list of models (under 1 MB).
inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent for POST
    // Bound on the whole exchange, connecting included. `send` uses `kDefaultTimeout` when it is
    // unset; a stream (`open`) has none unless set (an answer may run for minutes) and is
    // bounded by `low_speed_window` instead.
    std::optional<std::chrono::milliseconds> timeout;
    // For `open` only: how long the reply may bring less than `kLowSpeedBytesPerSecond` before
    // it is abandoned. Whole seconds, at least one.
    std::chrono::seconds low_speed_window = kDefaultLowSpeedWindow;
    // The reply's body may not be longer; a larger one (announced or received) fails the request.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

// Which bound, if any, ended a request, read from its failure. The failures of the bounds are
// `Http` failures whose message is a phrase without a subject ("did not answer within 60 s",
// "stopped answering (less than 1 byte a second for 60 s)", "sent a reply larger than the 16 MB
// allowed"), for the road to name its server in front of it (`named`).
enum class Bound { None, Time, Size, Stopped };
Bound bound_of(const error::Error& e);
// `e` with `who` put in front of a bound's phrase ("the embedding server did not answer within
// 120 s"); any other failure is returned unchanged.
error::Error named(error::Error e, std::string_view who);

struct Response {
    long status = 0;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

class Stream;

// Connections are kept for the later requests of one client (and of its copies), each used by
// one request at a time.
// Thread-safe: any number of threads may send through one client at once.
class Client {
public:
    explicit Client(std::chrono::milliseconds connect_timeout);
    ~Client();
    Client(const Client&) = default;
    Client& operator=(const Client&) = default;

    // Sends `req` and reads the whole reply, whatever its status. Fails (`Http`, with curl's
    // code) when the request could not be sent or the reply not read, including a time-out;
    // `connection_refused` is set when no connection to the server could be made at all.
    // `stop` (when given) is asked every 100 ms; when it says so the request is abandoned and
    // fails as `Bound::Stopped`.
    Result<Response> send(const Request& req, const std::function<bool()>& stop = {}) const;
    // Sends every request at once and waits on the calling thread until each has its reply or
    // its failure, as `send` gives them; the results in the order of `reqs`.
    std::vector<Result<Response>> send_all(const std::vector<Request>& reqs) const;

    // Sends `req` and returns once the reply's status line and headers are in (or the reply has
    // ended); the body is then read through the stream. `req.timeout` still bounds the whole
    // exchange. While the headers are awaited, `stop` (when given) is asked every 250 ms; when it
    // says so the request is abandoned and the result is a null stream. Fails as `send` does.
    Result<std::unique_ptr<Stream>> open(const Request& req, const std::function<bool()>& stop = {}) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds connect_timeout_;
};

// A reply whose body is being received. Destroying it before the body has ended closes the
// connection. Not thread-safe: one reader.
class Stream {
public:
    enum class State {
        Data,  // `bytes` holds the next bytes of the body
        Idle,  // nothing arrived within the wait
        End,   // the body has ended
    };
    struct Piece {
        State state = State::Idle;
        std::string bytes;
    };

    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    long status() const;
    // Waits at most `wait` for the next bytes of the body. Fails (`Http`) when receiving broke
    // off or a bound of the request passed; bytes received before that were handed out already.
    Result<Piece> next(std::chrono::milliseconds wait);

private:
    friend class Client;
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
