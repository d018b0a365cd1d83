// The power source as pmset words it, and the battery pause read from that text.
#include "platform/power.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "extractor/thread.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Creates a folder `name` under `dir` holding one file per pair, each containing the value and a
// newline, in the layout of a power-supply class folder. Each file is opened with truncation, so
// calling it again for an existing supply overwrites its values. The second "AC" call relies on
// this to flip `online`.
void supply(const fs::path& dir, const std::string& name, std::vector<std::pair<std::string, std::string>> files) {
    fs::create_directories(dir / name);
    for (const auto& [file, value] : files) std::ofstream(dir / name / file) << value << "\n";
}

TEST(Power, PmsetTextFromPowerSupplies) {
    testing_support::TempDir dir;
    // A folder that does not exist and a folder with no supplies both give no text at all, not an
    // empty report.
    EXPECT_EQ(power::pmset_batt_text(dir / "missing"), std::nullopt);
    EXPECT_EQ(power::pmset_batt_text(dir.path()), std::nullopt);

    // With a discharging battery at 39 and mains offline, the text takes pmset's wording: the
    // battery header, then a battery line with the charge and state.
    supply(dir.path(), "BAT0", {{"type", "Battery"}, {"capacity", "39"}, {"status", "Discharging"}});
    supply(dir.path(), "AC", {{"type", "Mains"}, {"online", "0"}});
    const auto on_battery = power::pmset_batt_text(dir.path());
    ASSERT_TRUE(on_battery);
    EXPECT_EQ(*on_battery,
              "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=0)\t39%; discharging; present: true\n");
    EXPECT_EQ(extractor::power_pause_text(on_battery), "Paused on battery (39%)");

    // Only `online` changes, from 0 to 1. That alone switches the header to AC power, and no pause
    // follows whatever the battery says.
    supply(dir.path(), "AC", {{"type", "Mains"}, {"online", "1"}});
    const auto plugged = power::pmset_batt_text(dir.path());
    ASSERT_TRUE(plugged);
    EXPECT_TRUE(plugged->starts_with("Now drawing from 'AC Power'\n"));
    EXPECT_EQ(extractor::power_pause_text(plugged), std::nullopt);
}

TEST(Power, MainsOnlyIsAcPower) {
    testing_support::TempDir dir;
    supply(dir.path(), "ADP1", {{"type", "Mains"}, {"online", "1"}});
    // A mains supply with no battery gives just the header line, with no battery entry below it.
    EXPECT_EQ(power::pmset_batt_text(dir.path()), "Now drawing from 'AC Power'\n");
}

// The cases mark the edges. 39 on battery pauses and 40 does not. AC text never pauses, even at
// 5%. A charge too large to read gives nothing. Zero is a real charge. With no percent sign,
// digits at the very end are still read, but digits followed by a line break are not.
TEST(PowerPause, ReadsTheChargeBeforeTheFirstPercentSign) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::string> pause;
    };
    const Case cases[] = {
        {"pmset cannot run", std::nullopt, std::nullopt},
        {"39 with digits in the id",
         "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t39%; discharging; 2:10 remaining",
         "Paused on battery (39%)"},
        {"40 keeps reading",
         "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t40%; discharging", std::nullopt},
        {"AC power never pauses", "Now drawing from 'AC Power'\n -InternalBattery-0 (id=1)\t5%; charging", std::nullopt},
        {"no percent sign, ending with a line break", "Now drawing from 'Battery Power'\n 12\n", std::nullopt},
        {"no percent sign, ending with digits", "Battery Power 12", "Paused on battery (12%)"},
        {"overflow", "Battery Power 99999999999%", std::nullopt},
        {"zero", "Battery Power\t0%;", "Paused on battery (0%)"},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing case in gtest's output, since all cases share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractor::power_pause_text(c.text), c.pause);
    }
}

}  // namespace
