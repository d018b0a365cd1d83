// The process around the methods: start-up, the read, dispatch and write loop, and the exits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "home.hpp"
#include "jsonutil.hpp"
#include "logging.hpp"
#include "mcp.hpp"
#include "platform/process.hpp"
#include "unicode.hpp"

namespace mcp {

namespace {

using nlohmann::json;

// A line longer than this is answered as unreadable without being held: a request this size
// is no request, and holding whatever a client sends would let it take all memory.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// One line of input; `too_long` when it passed `kMaxLineBytes` and `text` is empty.
struct Line {
    std::string text;
    bool too_long = false;
};

// Bytes at the end of `bytes` that begin a UTF-8 sequence still missing its continuation.
std::size_t unfinished_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Reads lines from a file descriptor, the line feed (and a carriage return before it) removed.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line; nothing at the end of input; an `Io` failure when reading fails or the line
    // is not UTF-8 (a line too long to keep is checked as it passes).
    Result<std::optional<Line>> next() {
        for (;;) {
            if (skipping_) {
                const auto nl = buffer_.find('\n');
                const bool ends = nl != std::string::npos || eof_;
                QL_TRY(check_passing(std::string_view(buffer_).substr(0, nl), ends));
                if (ends) {
                    buffer_.erase(0, nl == std::string::npos ? buffer_.size() : nl + 1);
                    scanned_ = 0;
                    skipping_ = false;
                    return std::optional<Line>(Line{{}, true});
                }
                buffer_.clear();
                scanned_ = 0;
            } else {
                auto nl = buffer_.find('\n', scanned_);
                if (nl != std::string::npos && nl <= kMaxLineBytes) {
                    std::string line = buffer_.substr(0, nl);
                    buffer_.erase(0, nl + 1);
                    scanned_ = 0;
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    return checked(std::move(line));
                }
                if (nl != std::string::npos || buffer_.size() > kMaxLineBytes) {
                    skipping_ = true;
                    tail_.clear();
                    continue;
                }
                scanned_ = buffer_.size();
                if (eof_) {
                    if (buffer_.empty()) return std::optional<Line>{};
                    std::string line = std::move(buffer_);
                    buffer_.clear();
                    scanned_ = 0;
                    return checked(std::move(line));
                }
            }
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                return error::IoFailure::from_errno(errno);
            }
            if (n == 0) {
                eof_ = true;
            } else {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

private:
    static error::Error not_utf8() {
        return error::IoFailure{std::make_error_code(std::errc::illegal_byte_sequence),
                                "stream did not contain valid UTF-8"};
    }

    static Result<std::optional<Line>> checked(std::string line) {
        if (!unicode::is_valid_utf8(line)) return not_utf8();
        return std::optional<Line>(Line{std::move(line), false});
    }

    // Checks a piece of an over-long line as it goes by; a character cut at its end waits in
    // `tail_` for the next piece.
    Status check_passing(std::string_view piece, bool line_ends) {
        std::string joined = tail_ + std::string(piece);
        const std::size_t keep = line_ends ? 0 : unfinished_tail(joined);
        if (!unicode::is_valid_utf8(std::string_view(joined).substr(0, joined.size() - keep))) return not_utf8();
        tail_ = joined.substr(joined.size() - keep);
        return {};
    }

    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
    bool skipping_ = false;
    std::string tail_;
};

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return error::IoFailure::from_errno(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

json reply_for(const json& id, Outcome outcome) {
    if (auto* error = std::get_if<RpcError>(&outcome)) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", error->code}, {"message", error->message}}}};
    }
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(std::get<json>(outcome))}};
}

json parse_error() {
    return json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "parse error"}}}};
}

// The reply to one line, or nothing when the line gets none.
std::optional<json> answer(Server& server, const std::string& line) {
    if (unicode::trim(line).empty()) return std::nullopt;
    // Refused before parsing: the request is copied and its id written back, both recursively.
    if (jsonutil::nested_deeper_than(line)) return parse_error();
    json request;
    try {
        request = json::parse(line);
    } catch (const json::exception&) {
        return parse_error();
    }
    // Notifications and anything that is not one request object (a batch array included) are
    // dropped unhandled.
    if (!request.is_object()) return std::nullopt;
    auto id = request.find("id");
    if (id == request.end()) return std::nullopt;

    std::string method;
    if (auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();
    json params;
    if (auto p = request.find("params"); p != request.end()) params = *p;
    return reply_for(*id, server.handle(method, params));
}

[[noreturn]] void fail(const error::Error& e) {
    const std::string line = "vantel mcp: " + e.display() + "\n";
    (void)write_all(STDERR_FILENO, line);
    std::exit(1);
}

}  // namespace

Status serve(Server& server, int in_fd, int out_fd) {
    LineReader reader(in_fd);
    for (;;) {
        auto line = reader.next();
        if (!line) return line.take_error();
        if (!line->has_value()) return {};
        auto reply = (*line)->too_long ? std::optional<json>(parse_error()) : answer(server, (*line)->text);
        if (!reply) continue;
        QL_TRY(write_all(out_fd, jsonutil::dump(*reply) + "\n"));
    }
}

void run() {
    // Nothing may reach standard output but replies: no logger keeps a sink in this process.
    logging::silence();
    // A client that closes our output must show up as a failed write, not kill us silently.
    process::ignore_sigpipe();

    auto data_dir = home::data_dir();
    if (!data_dir) fail(data_dir.error());
    const auto store_path = *data_dir / "vantel.db";

    std::error_code ec;
    const auto status = std::filesystem::status(store_path, ec);
    if (ec || !std::filesystem::exists(status)) {
        fail(error::Error::other("no Quillet index at " + store_path.string() + "; open Quillet once first"));
    }

    auto conn = db::open(store_path);
    if (!conn) fail(conn.error());
    auto store = std::make_shared<db::SharedConnection>(std::move(*conn));

    auto server = Server::create(std::move(store), ensure_in(*data_dir));
    if (!server) fail(server.error());

    Status served = serve(**server, STDIN_FILENO, STDOUT_FILENO);
    // The server state goes before the message, so a server this process started is stopped
    // whichever way the loop ended.
    server->reset();
    if (!served) fail(served.error());
}

}  // namespace mcp
