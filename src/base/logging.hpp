// The program's named loggers. Every module logs through one of these, never through spdlog's
// default logger, which writes to standard output: the MCP process speaks its protocol there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "error.hpp"

#include <spdlog/logger.h>

namespace logging {

// The logger named `target` (e.g. "vantel_lib::indexer"), created on first use and writing to
// standard error. Thread-safe; never fails.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Takes every sink away for the rest of the process: the loggers made so far, those `get` makes
// later and spdlog's default logger then write nothing anywhere. For the MCP process, whose
// standard output carries only protocol replies. Call before other threads log; not undoable.
void silence();

// Adds a file at `path` to every logger, those made so far and those `get` makes later, next to
// standard error; the file is rotated when it passes `max_bytes` (one older file kept). Loggers
// then pass Info and above. Fails with `Other` when the file cannot be opened. Not undoable.
Status to_file(const std::filesystem::path& path, std::size_t max_bytes);
// Writes out what the loggers hold.
void flush();

}  // namespace logging
