// Digests and identifiers. All functions are pure and thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace hash {

// BLAKE3 of `bytes`, 32 bytes as 64 lower-case hex digits.
std::string blake3_hex(std::string_view bytes);
// BLAKE3 of a regular file's contents, read in pieces. Fails (`Io`) when the file cannot be
// opened or read, or is no regular file (a FIFO or a device is refused at once, not read).
Result<std::string> blake3_file_hex(const std::filesystem::path& path);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a regular file's contents, read in pieces. Fails (`Io`) when the file cannot be
// opened or read, or is no regular file, as `blake3_file_hex`. Blocks; thread-safe.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Incremental SHA-256, for downloads checked while they are written.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string finish_hex();  // the object is spent afterwards
private:
    void* ctx_;
};

// A random UUID version 4 in its lower-case 36-character form.
std::string uuid_v4();

}  // namespace hash
