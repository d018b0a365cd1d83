// The machine's power source as `pmset -g batt` words it, read from the kernel's power-supply
// class (Linux has no pmset). Callers parse the text as they would pmset's output.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace power {

// The text for the supplies listed under `supply_dir` (one folder per supply with its "type",
// "online", "capacity" and "status" files):
//   "Now drawing from 'AC Power'\n" or "Now drawing from 'Battery Power'\n", then one line per
//   battery: " -InternalBattery-<n> (id=<n>)\t<capacity>%; <status>; present: true\n".
// Mains power is in use when a supply of type "Mains" or "USB" is online, or when no battery is
// listed. Nothing when the folder lists no supply or cannot be read (as when pmset cannot run).
// A supply file that cannot be read is left out. Blocking (small file reads); thread-safe.
std::optional<std::string> pmset_batt_text(const std::filesystem::path& supply_dir);

// The same for this machine ("/sys/class/power_supply").
std::optional<std::string> pmset_batt_text();

}  // namespace power
