// The user profile and its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace profile {

// Writes `bytes` to `target` privately: a temporary file beside it (the target's extension
// replaced by "tmp"; ".tmp" appended when it has none) is created fresh with mode 0600, written
// and renamed over the target. A temporary file left by an earlier failure is removed first.
// Adds nothing to the bytes. Failures are `Io`; the target is then unchanged.
Status write_private(const std::filesystem::path& target, std::string_view bytes);

// The whole of the regular file at `path`, when it holds at most `max_bytes`. The file is opened
// without waiting and looked at before anything is read, so a FIFO, a device or a folder is
// refused at once instead of holding the caller until someone writes to it, and a larger file is
// refused by its size without being read. Failures are `Io`: the system's error for a file that
// cannot be opened or read, `EINVAL` for one that is not a regular file, `EFBIG` for one larger
// than `max_bytes` (also when it grows past that while being read).
Result<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes);

// The largest settings file of the data folder that is read ("ai.json", "cloud.json",
// "sharing.json"): a few choices and lists. Read through `read_regular`, a larger one, or one that
// is no regular file, counts as unreadable.
inline constexpr std::size_t kMaxSettingsBytes = 1u << 20;

// The end of a regular file: its last bytes, and where in the file they begin.
struct Tail {
    std::string bytes;
    std::uint64_t offset = 0;
};

// The last `max_bytes` of the regular file at `path`, or all of it when it holds no more; opened
// and looked at as `read_regular` does, so a FIFO, a device or a folder is refused at once. For a
// file that only grows at its end and is read from there (a log): what lies before the last
// `max_bytes` is left unread. Failures are `Io`: the system's error for a file that cannot be
// opened or read, `EINVAL` for one that is not a regular file.
Result<Tail> read_regular_tail(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace profile
