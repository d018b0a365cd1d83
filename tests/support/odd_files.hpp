// What else than the file it expects a reader may find at a path of the data folder: a FIFO
// that nobody writes to, a folder, a link to an endless device, a file too large to be one of
// the program's own. And a guard that lets a test fail, not hang, when a reader waits on the FIFO.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/waits.hpp"

namespace testing_support {

enum class Odd { Fifo, Folder, EndlessLink, TooLarge };

struct OddCase {
    const char* name;
    Odd kind;
};

inline constexpr OddCase kOddCases[] = {
    {"a FIFO nobody writes to", Odd::Fifo},
    {"a folder", Odd::Folder},
    {"a link to /dev/zero", Odd::EndlessLink},
    {"a regular file past its bound", Odd::TooLarge},
};

// Puts `kind` at `path`, replacing what was there; `large` is the text of the file too large.
inline void make_odd(const std::filesystem::path& path, Odd kind, const std::string& large = {}) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::remove_all(path, ec);
    switch (kind) {
        case Odd::Fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
            return;
        case Odd::Folder:
            std::filesystem::create_directory(path);
            return;
        case Odd::EndlessLink:
            std::filesystem::create_symlink("/dev/zero", path);
            return;
        case Odd::TooLarge:
            std::ofstream(path, std::ios::binary | std::ios::trunc) << large;
            return;
    }
}

// `text` padded with blanks after its end to `size` bytes: still the same JSON, but larger.
inline std::string padded(std::string text, std::size_t size) {
    if (text.size() < size) text.append(size - text.size(), ' ');
    return text;
}

// Runs `work` on a thread of its own. When it has not returned within the hang guard (a reader
// waiting for a writer of a FIFO in `fifos`, not a slow machine), the FIFOs' writing ends are
// opened and closed again and again, which lets such a reader go on, until it returns. True when
// `work` returned without that help. Exceptions from `work` are passed on.
inline bool returns_without_a_writer(const std::vector<std::filesystem::path>& fifos,
                                     const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(kHang * kSanitizerSlowdown) == std::future_status::ready) {
        done.get();
        return true;
    }
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const auto& fifo : fifos) {
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
        }
    }
    done.get();
    return false;
}

inline bool returns_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& work) {
    return returns_without_a_writer(std::vector<std::filesystem::path>{fifo}, work);
}

}  // namespace testing_support
