/*
 * Builds text worded like `pmset -g batt` from the kernel's power-supply folders. The entries are
 * sorted by path, so battery numbers follow folder names. Each battery with a readable capacity
 * becomes one line, numbered in that order. A Mains or USB supply whose "online" reads "1" makes
 * the header say AC power.
 */
#include "platform/power.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace power {

namespace {

// None only when the file cannot be opened; an empty file yields an empty string.
std::optional<std::string> read_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    return line;
}

std::string lower(std::string s) {
    for (auto& c : s) {
        // Lowers ASCII only: "Discharging" becomes "discharging".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

std::optional<std::string> pmset_batt_text(const std::filesystem::path& supply_dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> supplies;
    // Incrementing with an error code ends the loop on a listing failure instead of throwing, and
    // the check below turns that into none.
    for (std::filesystem::directory_iterator it(supply_dir, ec), end; !ec && it != end; it.increment(ec)) {
        supplies.push_back(it->path());
    }
    if (ec || supplies.empty()) return std::nullopt;
    std::sort(supplies.begin(), supplies.end());

    bool mains_online = false;
    std::vector<std::string> battery_lines;
    int n = 0;
    for (const auto& supply : supplies) {
        const std::string type = read_line(supply / "type").value_or("");
        if (type == "Mains" || type == "USB") {
            if (read_line(supply / "online").value_or("0") == "1") mains_online = true;
        } else if (type == "Battery") {
            auto capacity = read_line(supply / "capacity");
            // A battery without a capacity is skipped and takes no number, so the numbers stay
            // consecutive.
            if (!capacity) continue;
            std::ostringstream line;
            line << " -InternalBattery-" << n << " (id=" << n << ")\t" << *capacity << "%; "
                 << lower(read_line(supply / "status").value_or("unknown")) << "; present: true\n";
            battery_lines.push_back(line.str());
            ++n;
        }
    }
    // For example, one battery at 80% discharging and no supply online gives "Now drawing from
    // 'Battery Power'\n -InternalBattery-0 (id=0)\t80%; discharging; present: true\n". With no
    // battery at all, the header says AC power.
    const bool ac = mains_online || battery_lines.empty();
    std::string text = ac ? "Now drawing from 'AC Power'\n" : "Now drawing from 'Battery Power'\n";
    for (const auto& line : battery_lines) text += line;
    return text;
}

std::optional<std::string> pmset_batt_text() { return pmset_batt_text("/sys/class/power_supply"); }

}  // namespace power
