/*
 * Reads the machine's installed memory and a volume's free space, each first through a hook that a
 * test override can fill. Memory comes from the sysfs memory blocks, and from sysinfo when those
 * give nothing. Free space comes from statvfs. Both hooks sit in function-local statics behind one
 * mutex. ScopedMemory and ScopedFreeDisk swap a hook in and put the previous one back when
 * destroyed, so overrides nested on one thread unwind in reverse order.
 */
#include "platform/machine.hpp"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace machine {

namespace {

// Function-local statics exist whenever they are first called, whatever order the translation
// units initialise in.
std::mutex& hooks_mutex() {
    static std::mutex mu;
    return mu;
}
// An empty function means no override, and readers then go to the real source.
std::function<std::optional<std::uint64_t>()>& memory_hook() {
    static std::function<std::optional<std::uint64_t>()> hook;
    return hook;
}
std::function<std::uint64_t(const fs::path&)>& disk_hook() {
    static std::function<std::uint64_t(const fs::path&)> hook;
    return hook;
}

// None when the file cannot be opened or holds no line. Trailing CR, spaces and tabs are dropped,
// so "1\n" compares equal to "1".
std::optional<std::string> first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

// "memory" followed by decimal digits only: the kernel's block folders, not "memory_tiers" etc.
bool is_block_name(std::string_view name) {
    constexpr std::string_view kPrefix = "memory";
    // Requiring more than the prefix rejects a bare "memory". For example, "memory12" passes, and
    // "memory_tiers" fails at '_'.
    if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return false;
    for (char c : name.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::uint64_t> from_sysinfo() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::nullopt;
    // totalram is counted in units of mem_unit bytes, and a unit of 0 is read as 1. For example,
    // 4194304 units of 4096 bytes give 17179869184 bytes (16 GiB).
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return static_cast<std::uint64_t>(info.totalram) * unit;
}

}  // namespace

std::optional<std::uint64_t> memory_from_blocks(const fs::path& memory_dir) {
    auto size_text = first_line(memory_dir / "block_size_bytes");
    if (!size_text) return std::nullopt;
    std::string_view hex = *size_text;
    // from_chars in base 16 does not accept a "0x" prefix, so it is stripped first.
    if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
    std::uint64_t block_bytes = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), block_bytes, 16);
    // The whole text must parse: "8000000" gives 134217728 (128 MiB), while "80zz" fails because
    // the parse ends early. A zero block size is rejected, which keeps the overflow check below
    // from dividing by zero.
    if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size() || block_bytes == 0) {
        return std::nullopt;
    }

    std::error_code ec_dir;
    fs::directory_iterator it(memory_dir, ec_dir);
    if (ec_dir) return std::nullopt;
    std::uint64_t online = 0;
    for (const auto& entry : it) {
        if (!is_block_name(entry.path().filename().string())) continue;
        // A block without an "online" switch cannot be taken offline: it counts as online.
        auto state = first_line(entry.path() / "online");
        // A block whose switch reads anything but "1" (such as "0") is offline and not counted.
        if (!state || *state == "1") ++online;
    }
    // No counted block is treated as unreadable, so installed_memory_bytes falls back to sysinfo.
    if (online == 0) return std::nullopt;
    // Guards the product against passing 64 bits; such a result counts as unreadable. For example,
    // 128 online blocks of 128 MiB give 16 GiB, far below the limit.
    if (online > std::numeric_limits<std::uint64_t>::max() / block_bytes) return std::nullopt;
    return online * block_bytes;
}

std::optional<std::uint64_t> installed_memory_bytes() {
    {
        std::lock_guard lock(hooks_mutex());
        if (memory_hook()) return memory_hook()();
    }
    if (auto bytes = memory_from_blocks("/sys/devices/system/memory")) return bytes;
    return from_sysinfo();
}

std::uint64_t statvfs_free_bytes(const fs::path& path) {
    struct statvfs info {};
    // A failed statvfs reads as the largest value, so a free-space check passes rather than
    // blocks.
    if (::statvfs(path.c_str(), &info) != 0) return std::numeric_limits<std::uint64_t>::max();
    // f_bavail counts only blocks available to unprivileged users. For example, 1000 such blocks
    // of 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::uint64_t free_disk_bytes(const fs::path& path) {
    {
        std::lock_guard lock(hooks_mutex());
        if (disk_hook()) return disk_hook()(path);
    }
    return statvfs_free_bytes(path);
}

ScopedMemory::ScopedMemory(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(hooks_mutex());
    // The replaced hook is kept to be restored later. The lambda holds its own copy of `bytes`, so
    // passing none makes installed memory read as none.
    previous_ = std::exchange(memory_hook(), [bytes] { return bytes; });
}

ScopedMemory::~ScopedMemory() {
    std::lock_guard lock(hooks_mutex());
    // Putting back an empty previous hook returns readers to the real source.
    memory_hook() = std::move(previous_);
}

ScopedFreeDisk::ScopedFreeDisk(std::function<std::uint64_t(const fs::path&)> reading) {
    std::lock_guard lock(hooks_mutex());
    previous_ = std::exchange(disk_hook(), std::move(reading));
}

ScopedFreeDisk::~ScopedFreeDisk() {
    std::lock_guard lock(hooks_mutex());
    disk_hook() = std::move(previous_);
}

}  // namespace machine
