// A thin HTTP client over libcurl: one-shot requests read whole, and streamed replies read piece
// by piece with a bounded wait, so a reader can look up from a silent server at regular
// intervals. Plain HTTP and HTTPS (peers verified); no redirects followed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace http {

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent for POST
    // Bound on the whole exchange, connecting included; none: only connecting is bounded.
    std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
    long status = 0;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
};

class Stream;

// Connections are pooled and shared by every request of one client (and of its copies).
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
    Result<Response> send(const Request& req) const;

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
    // off; bytes received before that were handed out already.
    Result<Piece> next(std::chrono::milliseconds wait);

private:
    friend class Client;
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
