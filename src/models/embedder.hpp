// The local model servers' manager: finds the shipped llama-server and embedding model, probes
// servers for health with a raw TCP request, starts a server child on a free loopback port and
// records it ("embed.json", "chat.json") so that later runs and the MCP process reuse it, and
// stops the server it owns. Everything here blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/lease.hpp"

namespace process {
class Child;
}  // namespace process

namespace embedder {

// The shipped embedding model's file name, and the server program's.
inline constexpr std::string_view kModelFile = "nomic-embed-text-v1.5.Q8_0.gguf";
inline constexpr std::string_view kServerProgram = "llama-server";
// The stand-in embedding server this build makes beside the executable (programs/llama-standin):
// started when no real server and model are shipped.
inline constexpr std::string_view kStandinProgram = "llama-standin";
// Beside "embed.json" in the data folder: every program that uses the stand-in holds a lease on
// this file, and the stand-in ends once none is left, also after a crash of them all.
inline constexpr std::string_view kLeaseFile = "embed.lease";
// Beside "embed.json": held by the one program at a time that looks for a server and starts one
// when none answers, so that programs starting together share the server the first of them
// started.
inline constexpr std::string_view kStartLockFile = "embed.start";
// The largest record file that is read: a record is an address and a process id.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Where a server of the user's own is looked for when neither the environment nor a record
// names one.
inline constexpr std::string_view kFixedAddress = "http://127.0.0.1:8081";
// The embedding server's arguments between the model and the address.
extern const std::vector<std::string> kEmbeddingArgs;

// A local model server as this process holds it: only an address when it was found, or the
// address, the child and its record file when this process started it; and this process's lease
// on the stand-in, when it holds one. Exactly one owner; destroying a server that owns a child
// kills and reaps the child and deletes its record when the record still names that child
// (failures ignored), unless other programs hold leases on it: it is then left to end by itself
// when the last of them has gone. Destroying a found server only gives up its lease. Not
// thread-safe.
class EmbedServer {
public:
    explicit EmbedServer(std::string address);
    EmbedServer(std::string address, std::filesystem::path record_file,
                std::unique_ptr<process::Child> child);
    ~EmbedServer();
    EmbedServer(EmbedServer&& other) noexcept;
    EmbedServer& operator=(EmbedServer&& other) noexcept;
    EmbedServer(const EmbedServer&) = delete;
    EmbedServer& operator=(const EmbedServer&) = delete;

    // The base address, without a trailing slash.
    const std::string& address() const { return address_; }
    const std::optional<std::filesystem::path>& record_file() const { return record_file_; }
    // The child this process started, or null for a found server.
    process::Child* child() const { return child_.get(); }
    // Keeps this process's lease on the server for as long as this handle lives.
    void hold(lease::Lease lease) { lease_.emplace(std::move(lease)); }
    bool holds_lease() const { return lease_.has_value(); }

private:
    void stop() noexcept;

    std::string address_;
    std::optional<std::filesystem::path> record_file_;
    std::unique_ptr<process::Child> child_;
    std::optional<lease::Lease> lease_;
};

// A server record file: {"url":…,"pid":…}.
struct Record {
    std::string url;
    std::uint32_t pid = 0;
};
// The compact form written to disk: no spaces, no final newline, "url" first.
std::string record_json(const Record& r);
// Reads a record: both members required, in any order, other members ignored.
std::optional<Record> parse_record(std::string_view text);
// Writes `r` to `record_file` (its folder made when missing) through `profile::write_private`:
// a process killed while writing leaves the old record or the new one, never a torn file.
// Fails with `Io`.
Status write_record(const std::filesystem::path& record_file, const Record& r);

// The shipped embedding model: under the resource folder (when given), then beside the
// application bundle's Contents, then in the source tree of the build; none when no candidate is
// an existing regular file.
std::optional<std::filesystem::path> bundled_model(const std::optional<std::filesystem::path>& resource_dir);
// The shipped server program: beside the running executable, then in the source tree's
// "binaries" folder.
std::optional<std::filesystem::path> bundled_server();
// The stand-in server beside the running executable, when there is one.
std::optional<std::filesystem::path> bundled_standin();

// Whether the server at `address` ("http://host:port", nothing after the port) answers
// "GET /health" with a 200 status line. Up to 400 ms to connect and 2 s to read. Never fails.
bool healthy(std::string_view address);

// The address recorded in `record_file` when the recorded process is still a running server
// program and the address is healthy now; none otherwise, also when the file is no regular file
// of at most `kMaxRecordBytes` (it is opened without waiting, so a FIFO there holds nobody). The
// file is left in place either way.
std::optional<std::string> recorded(const std::filesystem::path& record_file);

// Starts `program` with "-m" `model`, `extra_args`, then "--host" "127.0.0.1" "--port" and a free
// port; waits until it is healthy (at most `timeout`), writes its record to `record_file` (a
// failure to write is ignored) and returns it. Fails with `Io` when no port or child can be had,
// with "{label} exited during start-up ({status})" or "{label} didn't start within {n} s" (the
// child then killed); no record is written on failure.
Result<EmbedServer> start(const std::filesystem::path& program, const std::filesystem::path& model,
                          const std::vector<std::string>& extra_args,
                          const std::filesystem::path& record_file, std::string_view label,
                          std::chrono::milliseconds timeout);

// The embedding server, first of: `VANTEL_EMBED_URL` unchecked; the server recorded in the data
// folder's "embed.json"; a healthy server at `kFixedAddress`; the shipped server started now with
// a 30 s time-out, else the stand-in beside the executable. A recorded server or a started
// stand-in comes with this process's lease on it (`kLeaseFile`), taken before the record is
// read. From reading the record to writing the record of a server it started, the process holds
// `kStartLockFile` alone, waiting up to a minute for another program that holds it: no second
// server is started while one that answers is recorded. Fails when it has to start one and
// `server` or `model` is not a regular file and there is no stand-in, or as `start` does.
Result<EmbedServer> ensure(const std::filesystem::path& data_dir,
                           const std::optional<std::filesystem::path>& server,
                           const std::optional<std::filesystem::path>& model);
// Starts the stand-in `program` for the data folder `data_dir` as `ensure` does: with a lease on
// the folder's `kLeaseFile` held by the returned server, and the file named to the stand-in,
// which ends when no program holds a lease any more. Fails as `start`.
Result<EmbedServer> start_standin(const std::filesystem::path& program, const std::filesystem::path& data_dir);

// `ensure` with another fixed address in place of `kFixedAddress`, so that tests do not depend on
// what listens on the well-known port.
Result<EmbedServer> ensure_at(std::string_view fixed_address, const std::filesystem::path& data_dir,
                              const std::optional<std::filesystem::path>& server,
                              const std::optional<std::filesystem::path>& model);

// The process-wide slot for the embedding server of this run. Thread-safe.
class ServerSlot {
public:
    // Holds `server`, stopping one held before first.
    void put(EmbedServer server);
    // Drops the held server: one this run started is stopped. Idempotent.
    void clear();
    // The held server's address.
    std::optional<std::string> address() const;

private:
    mutable std::mutex mu_;
    std::optional<EmbedServer> server_;
};

extern ServerSlot EMBED_SERVER;

}  // namespace embedder
