// The process around the methods: start-up, the read, dispatch and write loop, and the exits.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Reads lines from a file descriptor, the line feed (and a carriage return before it) removed.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // The next line; nothing at the end of input; an `Io` failure when reading fails or the line
    // is not UTF-8.
    Result<std::optional<std::string>> next() {
        for (;;) {
            auto nl = buffer_.find('\n', scanned_);
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return checked(std::move(line));
            }
            scanned_ = buffer_.size();
            if (eof_) {
                if (buffer_.empty()) return std::optional<std::string>{};
                std::string line = std::move(buffer_);
                buffer_.clear();
                scanned_ = 0;
                return checked(std::move(line));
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
    static Result<std::optional<std::string>> checked(std::string line) {
        if (!unicode::is_valid_utf8(line)) {
            return error::IoFailure{std::make_error_code(std::errc::illegal_byte_sequence),
                                    "stream did not contain valid UTF-8"};
        }
        return std::optional<std::string>(std::move(line));
    }

    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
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

// The reply to one line, or nothing when the line gets none.
std::optional<json> answer(Server& server, const std::string& line) {
    if (unicode::trim(line).empty()) return std::nullopt;
    json request;
    try {
        request = json::parse(line);
    } catch (const json::exception&) {
        return json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "parse error"}}}};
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
        auto reply = answer(server, **line);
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
