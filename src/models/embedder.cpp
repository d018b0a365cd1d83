#include "embedder.hpp"
#include "logging.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "clocks.hpp"
#include "home.hpp"
#include "jsonutil.hpp"
#include "platform/descriptor.hpp"
#include "platform/process.hpp"
#include "profile.hpp"
#include "unicode.hpp"

namespace fs = std::filesystem;

namespace embedder {

const std::vector<std::string> kEmbeddingArgs = {
    "--embeddings", "--pooling", "mean",          "--n-gpu-layers", "99",         "--ctx-size", "2048",
    "--batch-size", "2048",      "--ubatch-size", "2048",           "--parallel", "2",
};

ServerSlot EMBED_SERVER;

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{400};
constexpr milliseconds kReadTimeout{2000};
constexpr milliseconds kStartPoll{150};
constexpr milliseconds kEmbedStartTimeout{30'000};
constexpr std::size_t kReplyMaxBytes = 64;

std::shared_ptr<spdlog::logger> log() {
    static const auto logger = logging::get("vantel_lib::embedder");
    return logger;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// "1.2.3.4:80" or "[::1]:80".
std::optional<sockaddr_storage> parse_numeric(std::string_view host_port, socklen_t& len) {
    sockaddr_storage ss{};
    if (!host_port.empty() && host_port.front() == '[') {
        auto close = host_port.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = parse_port(host_port.substr(close + 2));
        std::string host(host_port.substr(1, close - 1));
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        if (!port || inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(*port);
        len = sizeof(sockaddr_in6);
        return ss;
    }
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(host_port.substr(colon + 1));
    std::string host(host_port.substr(0, colon));
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    if (!port || inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
    sa->sin_family = AF_INET;
    sa->sin_port = htons(*port);
    len = sizeof(sockaddr_in);
    return ss;
}

// "name:port", resolved; the first address found.
std::optional<sockaddr_storage> resolve(std::string_view host_port, socklen_t& len) {
    auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(host_port.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string host(host_port.substr(0, colon));
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    sockaddr_storage ss{};
    std::memcpy(&ss, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    freeaddrinfo(found);
    return ss;
}

// A blocking socket connected to `addr`, or -1 when that took longer than the time-out.
int connect_within(const sockaddr_storage& addr, socklen_t len, milliseconds timeout) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    descriptor::Owned guard(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        if (errno != EINPROGRESS) return -1;
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return -1;
        int err = 0;
        socklen_t err_len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return guard.release();
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string describe(const process::ExitStatus& status) {
    if (status.code) return "exit status " + std::to_string(*status.code);
    if (status.signal) return "signal " + std::to_string(*status.signal);
    return "unknown status";
}

std::string readable(std::chrono::nanoseconds d) {
    char buf[48];
    double ms = static_cast<double>(d.count()) / 1e6;
    if (ms >= 1000.0) {
        std::snprintf(buf, sizeof buf, "%.3fs", ms / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1fms", ms);
    }
    return buf;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> first_file(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        if (is_file(c)) return c;
    }
    return std::nullopt;
}

std::optional<fs::path> running_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::optional<fs::path> parent_of(const fs::path& p) {
    if (!p.has_relative_path()) return std::nullopt;  // the root has no parent
    auto parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// Whether `pid` is a live process running the server program. A record naming anything else is
// stale: whatever now listens on its port is not the server we started.
bool runs_server_program(std::uint32_t pid) {
    std::error_code ec;
    auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return false;
    std::string name = target.filename().string();
    // A running program whose file was replaced (a rebuilt server) still is that program.
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name == kServerProgram || name == kStandinProgram;
}

// The record in `record_file`: none when it is no regular file within `kMaxRecordBytes` (a FIFO
// or a device there would hold the reader, or feed it without end) or holds no valid record.
std::optional<Record> read_record(const fs::path& record_file) noexcept {
    try {
        auto text = profile::read_regular(record_file, kMaxRecordBytes);
        if (!text) return std::nullopt;
        return parse_record(*text);
    } catch (...) {
        return std::nullopt;
    }
}

// Whether `record_file` holds a valid record naming process `pid`.
bool record_names(const fs::path& record_file, int pid) noexcept {
    auto record = read_record(record_file);
    return record && pid >= 0 && record->pid == static_cast<std::uint32_t>(pid);
}

Result<std::uint16_t> free_loopback_port() {
    descriptor::Owned fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return error::IoFailure::from_errno(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return error::IoFailure::from_errno(errno);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return error::IoFailure::from_errno(errno);
    }
    return ntohs(addr.sin_port);
}

}  // namespace

// ---- EmbedServer ----

EmbedServer::EmbedServer(std::string address) : address_(std::move(address)) {}

EmbedServer::EmbedServer(std::string address, fs::path record_file, std::unique_ptr<process::Child> child)
    : address_(std::move(address)), record_file_(std::move(record_file)), child_(std::move(child)) {}

EmbedServer::~EmbedServer() { stop(); }

EmbedServer::EmbedServer(EmbedServer&& other) noexcept
    : address_(std::move(other.address_)),
      record_file_(std::move(other.record_file_)),
      child_(std::move(other.child_)),
      lease_(std::move(other.lease_)) {
    other.record_file_.reset();
    other.lease_.reset();
}

EmbedServer& EmbedServer::operator=(EmbedServer&& other) noexcept {
    if (this != &other) {
        stop();
        address_ = std::move(other.address_);
        record_file_ = std::move(other.record_file_);
        child_ = std::move(other.child_);
        lease_ = std::move(other.lease_);
        other.record_file_.reset();
        other.lease_.reset();
    }
    return *this;
}

void EmbedServer::stop() noexcept {
    auto child = std::move(child_);
    // Given up last, once the child and its record are dealt with: until then a program that
    // comes to reuse the server waits, and then finds it gone rather than going.
    auto lease = std::move(lease_);
    lease_.reset();
    if (!child) return;
    if (lease && !lease->make_sole()) {
        // Another program uses the stand-in: it ends by itself when the last of them has gone.
        process::reap_in_background(std::move(child));
        return;
    }
    const int pid = child->pid();
    try {
        child->kill();
    } catch (...) {
    }
    child.reset();
    // The record may name a newer server by now (a relaunch writes the same file): only our own
    // child's record is ours to delete.
    if (record_file_ && record_names(*record_file_, pid)) {
        std::error_code ec;
        fs::remove(*record_file_, ec);
    }
}

// ---- Records ----

std::string record_json(const Record& r) {
    nlohmann::ordered_json j;
    j["url"] = r.url;
    j["pid"] = r.pid;
    return jsonutil::dump(j);
}

Status write_record(const fs::path& record_file, const Record& r) {
    QL_TRY(home::create_private_dirs(record_file.parent_path()));
    return profile::write_private(record_file, record_json(r));
}

std::optional<Record> parse_record(std::string_view text) {
    auto parsed = jsonutil::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& j = *parsed;
    auto url = j.find("url");
    auto pid = j.find("pid");
    if (url == j.end() || !url->is_string() || pid == j.end()) return std::nullopt;
    auto n = jsonutil::whole_number(*pid);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return Record{url->get<std::string>(), static_cast<std::uint32_t>(*n)};
}

// ---- Shipped files ----

std::optional<fs::path> bundled_model(const std::optional<fs::path>& resource_dir) {
    std::vector<fs::path> candidates;
    if (resource_dir) {
        candidates.push_back(*resource_dir / "resources" / "models" / kModelFile);
        candidates.push_back(*resource_dir / "models" / kModelFile);
    }
    if (auto exe = running_executable()) {
        if (auto dir = parent_of(*exe)) {
            if (auto contents = parent_of(*dir)) {
                candidates.push_back(*contents / "Resources" / "resources" / "models" / kModelFile);
            }
        }
    }
#ifdef QUILLET_SHELL_SOURCE_DIR
    candidates.push_back(fs::path(QUILLET_SHELL_SOURCE_DIR) / "resources" / "models" / kModelFile);
#endif
    return first_file(candidates);
}

std::optional<fs::path> bundled_server() {
    auto exe = running_executable();
    if (!exe) return std::nullopt;
    auto dir = parent_of(*exe);
    if (!dir) return std::nullopt;
    std::vector<fs::path> candidates{*dir / kServerProgram};
#ifdef QUILLET_SHELL_SOURCE_DIR
    candidates.push_back(fs::path(QUILLET_SHELL_SOURCE_DIR) / "binaries" / kServerProgram);
#endif
    return first_file(candidates);
}

std::optional<fs::path> bundled_standin() {
    auto exe = running_executable();
    if (!exe) return std::nullopt;
    auto dir = parent_of(*exe);
    if (!dir) return std::nullopt;
    return first_file({*dir / kStandinProgram});
}

// ---- Health ----

bool healthy(std::string_view address) {
    constexpr std::string_view kScheme = "http://";
    if (address.size() <= 6 || !address.starts_with(kScheme)) return false;
    const std::string_view host_port = address.substr(kScheme.size());

    socklen_t len = 0;
    auto addr = parse_numeric(host_port, len);
    if (!addr) addr = resolve(host_port, len);
    if (!addr) return false;

    int raw = connect_within(*addr, len, kConnectTimeout);
    if (raw < 0) return false;
    descriptor::Owned fd(raw);
    timeval tv{};
    tv.tv_sec = kReadTimeout.count() / 1000;
    tv.tv_usec = (kReadTimeout.count() % 1000) * 1000;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::string request = "GET /health HTTP/1.0\r\nHost: ";
    request += host_port;
    request += "\r\n\r\n";
    if (!send_all(fd.get(), request)) return false;

    char buf[kReplyMaxBytes];
    ssize_t n;
    do {
        n = ::recv(fd.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    std::string reply =
        unicode::to_valid_utf8(std::string_view(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
    return reply.size() >= 12 && (reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200"));
}

std::optional<std::string> recorded(const fs::path& record_file) {
    auto record = read_record(record_file);
    if (!record || !runs_server_program(record->pid) || !healthy(record->url)) return std::nullopt;
    return record->url;
}

// ---- Starting ----

namespace {

constexpr milliseconds kLeaseWait{10'000};
// Longer than another program can hold the start lock: two health probes and a server's start.
constexpr milliseconds kStartLockWait{60'000};

// Starts `program` with `args`, then "--host" "127.0.0.1" "--port" and a free port, as `start`;
// `env` is added to its environment.
Result<EmbedServer> start_with(const fs::path& program, const std::vector<std::string>& args,
                               const fs::path& record_file, std::string_view label, milliseconds timeout,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    auto port = free_loopback_port();
    if (!port) return port.take_error();
    const std::string address = "http://127.0.0.1:" + std::to_string(*port);

    process::Command cmd;
    cmd.env = std::move(env);
    cmd.argv = {program.string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.argv.insert(cmd.argv.end(), {"--host", "127.0.0.1", "--port", std::to_string(*port)});
    auto spawned = process::system_runner().spawn(cmd);
    if (!spawned) return spawned.take_error();
    std::unique_ptr<process::Child> child = std::move(*spawned);

    auto& clock = clocks::get();
    const auto started = clock.steady_now();
    for (;;) {
        if (healthy(address)) break;
        if (auto status = child->try_wait()) {
            return error::Error::other(std::string(label) + " exited during start-up (" + describe(*status) +
                                       ")");
        }
        if (clock.steady_now() - started > timeout) {
            child->kill();
            return error::Error::other(
                std::string(label) + " didn't start within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
        }
        clock.sleep_for(kStartPoll);
    }

    const int pid = child->pid();
    if (auto logger = log()) {
        logger->info("{} on {} (pid {}) in {}", label, address, pid, readable(clock.steady_now() - started));
    }

    if (auto written = write_record(record_file, {address, static_cast<std::uint32_t>(pid)}); !written.ok()) {
        if (auto logger = log()) logger->warn("{} record: {}", label, written.error().display());
    }
    return EmbedServer(address, record_file, std::move(child));
}

// This process's lease on the data folder's stand-in, or none when the file cannot be had (the
// stand-in is then started without one, as a child that only its starter ends).
std::optional<lease::Lease> take_lease(const fs::path& data_dir) {
    (void)home::create_private_dirs(data_dir);
    auto taken = lease::Lease::take(data_dir / kLeaseFile, kLeaseWait);
    if (!taken) {
        if (auto logger = log()) logger->warn("embedding stand-in lease: {}", taken.error().display());
        return std::nullopt;
    }
    return std::move(*taken);
}

// The start lock of the data folder, or none when it cannot be had (the program then looks and
// starts on its own, as a program that finds the folder read-only must).
std::optional<lease::StartLock> take_start_lock(const fs::path& data_dir) {
    auto taken = lease::StartLock::take(data_dir / kStartLockFile, kStartLockWait);
    if (!taken) {
        if (auto logger = log()) logger->warn("embedding server start lock: {}", taken.error().display());
        return std::nullopt;
    }
    return std::move(*taken);
}

Result<EmbedServer> start_standin_leased(const fs::path& program, const fs::path& data_dir,
                                         std::optional<lease::Lease> lease) {
    std::vector<std::pair<std::string, std::string>> env;
    // A path in the environment, not on the command line: it names the user's home folder.
    if (lease) env.emplace_back(lease::kWatchEnv, (data_dir / kLeaseFile).string());
    auto server = start_with(program, kEmbeddingArgs, data_dir / "embed.json", "embedding stand-in",
                             kEmbedStartTimeout, std::move(env));
    if (server && lease) server->hold(std::move(*lease));
    return server;
}

}  // namespace

Result<EmbedServer> start_standin(const fs::path& program, const fs::path& data_dir) {
    return start_standin_leased(program, data_dir, take_lease(data_dir));
}

Result<EmbedServer> start(const fs::path& program, const fs::path& model,
                          const std::vector<std::string>& extra_args, const fs::path& record_file,
                          std::string_view label, milliseconds timeout) {
    std::vector<std::string> args{"-m", model.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return start_with(program, args, record_file, label, timeout);
}

Result<EmbedServer> ensure(const fs::path& data_dir, const std::optional<fs::path>& server,
                           const std::optional<fs::path>& model) {
    return ensure_at(kFixedAddress, data_dir, server, model);
}

Result<EmbedServer> ensure_at(std::string_view fixed_address, const fs::path& data_dir,
                              const std::optional<fs::path>& server, const std::optional<fs::path>& model) {
    if (const char* env = std::getenv("VANTEL_EMBED_URL")) {
        std::string_view value(env);
        if (unicode::is_valid_utf8(value)) return EmbedServer(std::string(value));
    }
    const fs::path record_file = data_dir / "embed.json";
    // Taken before the record is read: a stand-in that has seen its last user go holds the file
    // alone until it has ended, so its record is not read while it is going.
    auto lease = take_lease(data_dir);
    // Held from reading the record until a server started now has been recorded: a program that
    // comes meanwhile waits, then finds that server recorded and answering. Taken after the
    // lease, which keeps the recorded stand-in from ending while this waits for its turn.
    const auto start_lock = take_start_lock(data_dir);
    if (auto url = recorded(record_file)) {
        EmbedServer found(*url);
        if (lease) found.hold(std::move(*lease));
        return found;
    }
    if (healthy(fixed_address)) return EmbedServer(std::string(fixed_address));
    const bool shipped = server && is_file(*server) && model && is_file(*model);
    if (!shipped) {
        // This build ships no real server: the stand-in beside the executable serves in its place,
        // a child of this process that ends when no program uses it any more.
        if (auto standin = bundled_standin()) return start_standin_leased(*standin, data_dir, std::move(lease));
    }
    if (!server || !is_file(*server)) return error::Error::other("bundled llama-server not found");
    if (!model || !is_file(*model))
        return error::Error::other("bundled " + std::string(kModelFile) + " not found");
    return start(*server, *model, kEmbeddingArgs, record_file, "embedding server", kEmbedStartTimeout);
}

// ---- The slot ----

void ServerSlot::put(EmbedServer server) {
    std::lock_guard lock(mu_);
    server_.reset();
    server_.emplace(std::move(server));
}

void ServerSlot::clear() {
    std::lock_guard lock(mu_);
    server_.reset();
}

std::optional<std::string> ServerSlot::address() const {
    std::lock_guard lock(mu_);
    if (!server_) return std::nullopt;
    return server_->address();
}

}  // namespace embedder
