// The machine's installed memory and a volume's free space, each behind a seam that tests replace
// with exact numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace machine {

// The installed memory in bytes: the block size in `memory_dir`/"block_size_bytes" (hexadecimal)
// times the number of its "memory<N>" blocks that are online. The kernel's own total
// (`MemTotal`, sysinfo) leaves out what firmware and the kernel keep, so a 16 GiB machine would
// read as less. None when the block size or every block is missing or unreadable.
std::optional<std::uint64_t> memory_from_blocks(const std::filesystem::path& memory_dir);

// The installed memory of this machine: the online memory blocks of
// "/sys/devices/system/memory", or sysinfo's total when those cannot be read; none when neither
// can. Goes through the override a test installed. Thread-safe; never fails.
std::optional<std::uint64_t> installed_memory_bytes();

// The bytes available to this user on the volume of `path`: statvfs's available blocks times its
// fragment size; the largest 64-bit value when statvfs fails, so that a free-space check passes.
// Goes through the override a test installed. Thread-safe; never fails.
std::uint64_t free_disk_bytes(const std::filesystem::path& path);
// The same by statvfs alone, without any override.
std::uint64_t statvfs_free_bytes(const std::filesystem::path& path);

// Tests only: replace the memory size, or the free-space reading, for the override's lifetime.
// Installs are not nested across threads; readers on other threads see the replacement at once.
class ScopedMemory {
public:
    explicit ScopedMemory(std::optional<std::uint64_t> bytes);
    ~ScopedMemory();
    ScopedMemory(const ScopedMemory&) = delete;
    ScopedMemory& operator=(const ScopedMemory&) = delete;

private:
    std::function<std::optional<std::uint64_t>()> previous_;
};

class ScopedFreeDisk {
public:
    explicit ScopedFreeDisk(std::function<std::uint64_t(const std::filesystem::path&)> reading);
    ~ScopedFreeDisk();
    ScopedFreeDisk(const ScopedFreeDisk&) = delete;
    ScopedFreeDisk& operator=(const ScopedFreeDisk&) = delete;

private:
    std::function<std::uint64_t(const std::filesystem::path&)> previous_;
};

}  // namespace machine
