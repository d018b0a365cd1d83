// The cloud-only rule, the memory and disk readings behind it, and the status the interface sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "chat_fixture.hpp"
#include "hash.hpp"

namespace {

using namespace chat_test;
using chatmodel::State;

// Only the exact value "1" forces cloud-only and only the exact value "0" forbids it. Any other
// value, such as "true", "01" or " 1", falls back to the memory rule. That rule means cloud-only
// when a readable, non-zero reading is below 16 GiB: 16 GiB less one byte gives true, exactly 16
// GiB gives false. An unreadable or zero reading gives false unless the value is "1".
TEST(CloudOnly, EnvironmentOverridesAndTheMemoryRule) {
    struct Case {
        const char* name;
        const char* env;  // nullptr: unset
        // std::nullopt stands for a memory reading that failed.
        std::optional<std::uint64_t> memory;
        bool cloud_only;
    };
    const std::vector<Case> cases = {
        {"\"1\" on a 64 GiB machine", "1", 64 * kGiB, true},
        {"\"0\" on an 8 GiB machine", "0", 8 * kGiB, false},
        {"the word true falls back to memory", "true", 8 * kGiB, true},
        {"the digits 01 fall back to memory", "01", 8 * kGiB, true},
        {"an empty value falls back to memory", "", 8 * kGiB, true},
        {"\" 1\" is not \"1\"", " 1", 32 * kGiB, false},
        {"unset, exactly 16 GiB", nullptr, 16 * kGiB, false},
        {"unset, 16 GiB less one byte", nullptr, 16 * kGiB - 1, true},
        {"unset, memory unreadable", nullptr, std::nullopt, false},
        {"unset, memory reads 0", nullptr, 0, false},
        {"\"0\", memory unreadable", "0", std::nullopt, false},
        {"\"1\", memory unreadable", "1", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both overrides are built anew for each case, before cloud_only() reads them.
        ScopedEnv env("VANTEL_CLOUD_ONLY", c.env);
        machine::ScopedMemory memory(c.memory);
        EXPECT_EQ(chatmodel::cloud_only(), c.cloud_only);
    }
}

// Bytes are turned into whole GiB by rounding to the nearest value, with halves going up. So kGiB
// / 2 gives 1 and one byte less gives 0, and 8.5 GiB gives 9. 24 GiB less 512 MiB is 23.5 GiB and
// gives 24. A failed reading and a reading of 0 both give 0.
TEST(CloudOnly, MemoryInWholeGibibytesRoundsHalvesUp) {
    struct Case {
        std::optional<std::uint64_t> bytes;
        std::uint32_t gb;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0},
        {0, 0},
        {kGiB / 2 - 1, 0},
        {kGiB / 2, 1},
        {16 * kGiB - 1, 16},
        {16 * kGiB, 16},
        {8 * kGiB + kGiB / 2, 9},
        {8 * kGiB + kGiB / 2 - 1, 8},
        {24 * kGiB - 512 * 1024 * 1024ULL, 24},
        {128 * kGiB, 128},
    };
    for (const auto& c : cases) {
        // The trace label says "none" when the case has no reading.
        SCOPED_TRACE(c.bytes ? std::to_string(*c.bytes) : "none");
        EXPECT_EQ(chatmodel::memory_gb(c.bytes), c.gb);
    }
}

// The block size is read as hexadecimal, and only entries named memory followed by digits are
// counted. memory0 and memory1 read 1, and memory9 has no switch, so these three count and memory7
// at 0 does not. memory_tiers is skipped even though its online file reads 1. That gives 3 × 128
// MiB.
TEST(Memory, CountsTheOnlineMemoryBlocks) {
    testing_support::TempDir dir;
    const fs::path mem = dir.path() / "memory";
    write_file(mem / "block_size_bytes", "8000000\n");  // 128 MiB, in hexadecimal as the kernel writes it
    write_file(mem / "memory0" / "online", "1\n");
    write_file(mem / "memory1" / "online", "1\n");
    write_file(mem / "memory7" / "online", "0\n");
    fs::create_directories(mem / "memory9");  // no switch: cannot go offline, so it is online
    write_file(mem / "memory_tiers" / "online", "1\n");
    write_file(mem / "auto_online_blocks", "offline\n");
    fs::create_directories(mem / "power");
    EXPECT_EQ(machine::memory_from_blocks(mem), 3 * 128ULL * 1024 * 1024);

    struct Broken {
        const char* name;
        std::function<void()> make;
    };
    // Each case breaks one thing, and the function must then report no reading at all rather than
    // a number.
    const std::vector<Broken> broken = {
        {"no block size", [&] { fs::remove(mem / "block_size_bytes"); }},
        {"block size not hexadecimal", [&] { write_file(mem / "block_size_bytes", "lots\n"); }},
        {"block size zero", [&] { write_file(mem / "block_size_bytes", "0\n"); }},
        {"no block online",
         [&] {
             // With these three gone, only memory7 remains, and it is offline. This case comes
             // last because nothing puts the removed blocks back.
             for (const char* b : {"memory0", "memory1", "memory9"}) fs::remove_all(mem / b);
         }},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        b.make();
        EXPECT_FALSE(machine::memory_from_blocks(mem));
        // The block size is written back after every case, so that the next case fails only for
        // its own reason.
        write_file(mem / "block_size_bytes", "8000000\n");
    }
    // A folder that does not exist also gives no reading.
    EXPECT_FALSE(machine::memory_from_blocks(dir.path() / "nowhere"));
}

// With no ScopedMemory in place, this reads the real machine.
TEST(Memory, ThisMachineHasSomeWithoutAnOverride) {
    auto bytes = machine::installed_memory_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_GT(*bytes, 0u);
}

TEST(FreeDisk, StatvfsOfAFolderAndOfNothing) {
    testing_support::TempDir dir;
    EXPECT_GT(machine::statvfs_free_bytes(dir.path()), 0u);
    // A real folder reads below the maximum, so the maximum can only mean the folder could not be
    // read.
    EXPECT_LT(machine::statvfs_free_bytes(dir.path()), std::numeric_limits<std::uint64_t>::max());
    // Unreadable: the largest value, so that a free-space check passes.
    EXPECT_EQ(machine::statvfs_free_bytes(dir.path() / "no" / "such" / "folder"),
              std::numeric_limits<std::uint64_t>::max());
    // free_disk_bytes gives the same maximum for a missing folder.
    EXPECT_EQ(chatmodel::free_disk_bytes(dir.path() / "missing"), std::numeric_limits<std::uint64_t>::max());

    // The override replaces the disk reading, and free_disk_bytes returns whatever it gives.
    machine::ScopedFreeDisk fixed([](const fs::path&) { return 1234ULL; });
    EXPECT_EQ(chatmodel::free_disk_bytes(dir.path()), 1234u);
}

// to_json writes its members in a fixed order: state, memoryGb, downloaded, total, error,
// external, downloadable. total is 6577841376 here even though the test never sets it. An unset
// error becomes null, and quotes inside a set error are escaped.
TEST(Status, JsonMembersInOrder) {
    chatmodel::ChatModelStatus s;
    s.state = State::Downloading;
    s.memory_gb = 24;
    s.downloaded = 1'000'000;
    EXPECT_EQ(
        chatmodel::to_json(s).dump(),
        R"({"state":"downloading","memoryGb":24,"downloaded":1000000,"total":6577841376,"error":null,"external":false,"downloadable":true})");
    s.state = State::Ready;
    s.error = "Something \"quoted\".";
    s.external = true;
    s.downloadable = false;
    EXPECT_EQ(
        chatmodel::to_json(s).dump(),
        R"({"state":"ready","memoryGb":24,"downloaded":1000000,"total":6577841376,"error":"Something \"quoted\".","external":true,"downloadable":false})");

    // Every State value must map to its camelCase text.
    const std::vector<std::pair<State, const char*>> texts = {
        {State::CloudOnly, "cloudOnly"}, {State::Missing, "missing"},   {State::Downloading, "downloading"},
        {State::Verifying, "verifying"}, {State::Starting, "starting"}, {State::Ready, "ready"},
        {State::Failed, "failed"},
    };
    for (const auto& [state, text] : texts) EXPECT_EQ(chatmodel::state_text(state), text);
}

using FirstStatus = ChatModelTest;

// A new model starts at CloudOnly or Missing according to the cloud-only rule, with nothing
// downloaded and no error. memory_gb uses the rounding above, so a machine with 16 GiB less one
// byte shows 16 yet is CloudOnly.
TEST_F(FirstStatus, FollowsTheRuleAndIsNotPushed) {
    struct Case {
        const char* name;
        const char* env;
        std::optional<std::uint64_t> memory;
        State state;
        std::uint32_t memory_gb;
    };
    const std::vector<Case> cases = {
        {"large machine", nullptr, 64 * kGiB, State::Missing, 64},
        {"\"1\" on a large machine", "1", 64 * kGiB, State::CloudOnly, 64},
        {"\"0\" on a small machine", "0", 8 * kGiB, State::Missing, 8},
        {"small machine", nullptr, 16 * kGiB - 1, State::CloudOnly, 16},
        {"memory unreadable", nullptr, std::nullopt, State::Missing, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("VANTEL_CLOUD_ONLY", c.env);
        machine::ScopedMemory memory(c.memory);
        auto model = make(options());
        const auto s = model->status();
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.memory_gb, c.memory_gb);
        EXPECT_EQ(s.downloaded, 0u);
        EXPECT_EQ(s.total, chatmodel::kModelBytes);
        EXPECT_FALSE(s.error);
        EXPECT_FALSE(s.external);
    }
    // Working out the first status sends nothing to the recorder.
    EXPECT_TRUE(recorder_->seen().empty());
}

TEST_F(FirstStatus, CloudOnlyMachineRefusesSetUpAndStartsNothing) {
    ScopedEnv env("VANTEL_CLOUD_ONLY", "1");
    machine::ScopedMemory memory(64 * kGiB);
    // A model file is present, so the refusal cannot come from a missing download.
    write_file(model_path(), "GGUF");
    auto model = make(options());
    const auto before = model->status();

    model->start_up();
    auto r = model->set_up();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(error::Kind::Other));
    EXPECT_EQ(r.error().display(),
              "This computer has less than 16 GB of memory, so Quillet answers with a cloud model.");
    // After the refusal the model is not busy, its status is unchanged, nothing was recorded, and
    // no fake.argv appears, so nothing was started.
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->status(), before);
    EXPECT_TRUE(recorder_->seen().empty());
    EXPECT_FALSE(fs::exists(tmp_.path() / "fake.argv"));
}

}  // namespace
