/*
 * Checks the hash module against known answers. BLAKE3 is tested with the published test-vector
 * inputs, both from memory and from a file, so the file reader gets the same bytes. The two file
 * digests must fail with an Io error, without blocking, on a missing file, a folder, a FIFO with
 * no writer and a link to an endless device. SHA-256 is tested one-shot, as updates split at every
 * point, from files of several read-piece sizes, and with a million-byte input. Finally, uuid_v4
 * is checked for the version-4 layout and for no repeats across 5000 ids.
 */
#include "hash.hpp"
#include "support/odd_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
using testing_support::TempDir;

// The inputs of BLAKE3's published test vectors: byte i is i % 251.
std::string vector_input(std::size_t length) {
    // The pattern wraps, so bytes 0 through 250 take their index and byte 251 is 0 again.
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

void write_file(const fs::path& path, const std::string& bytes) {
    // Binary mode writes the bytes unchanged, and the file is truncated, so a rewritten file holds
    // only the new input.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

struct Blake3Case {
    std::size_t length;
    const char* hex;
};

// Digests of the published inputs, taken once from b3sum. The lengths straddle the 1024-byte
// chunk size and the tree's merge points, where implementations go wrong.
constexpr Blake3Case kBlake3Cases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, KnownAnswersInMemoryAndFromFile) {
    TempDir dir;
    for (const auto& c : kBlake3Cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        const std::string input = vector_input(c.length);
        // The in-memory digest and the file digest below must both equal the same fixed hex, so
        // the two paths agree.
        EXPECT_EQ(hash::blake3_hex(input), c.hex);

        // The file reader works in pieces, so the largest input also crosses its buffer boundary.
        const fs::path file = dir.path() / ("input-" + std::to_string(c.length));
        // Each length gets its own file name in the shared folder, so no case reads another's
        // leftovers.
        write_file(file, input);
        auto from_file = hash::blake3_file_hex(file);
        // The debug form is printed so that a failing read shows the underlying error in full.
        ASSERT_TRUE(from_file.ok()) << from_file.error().debug();
        EXPECT_EQ(*from_file, c.hex);
    }
}

TEST(Blake3, FileThatCannotBeReadIsIo) {
    TempDir dir;
    // make_odd builds the special files; the cases below refer to them by path.
    testing_support::make_odd(dir.path() / "fifo", testing_support::Odd::Fifo);
    testing_support::make_odd(dir.path() / "zero", testing_support::Odd::EndlessLink);
    struct Case {
        const char* name;
        fs::path path;
    };
    // A FIFO nobody writes to and an endless device are refused at once, not waited on or read
    // for ever.
    const Case cases[] = {
        {"missing file", dir.path() / "missing.bin"},
        {"folder", dir.path()},
        {"a FIFO nobody writes to", dir.path() / "fifo"},
        {"a link to /dev/zero", dir.path() / "zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same paths are given to both the BLAKE3 and SHA-256 file readers through pointers to
        // the two functions.
        for (const auto& digest : {&hash::blake3_file_hex, &hash::sha256_file_hex}) {
            // The result starts out as a success, so if the call never ran, the ASSERT_FALSE below
            // fails.
            Result<std::string> result = std::string();
            // The digest call runs inside returns_without_a_writer, which is given the FIFO's
            // path, and the test needs it to report true.
            EXPECT_TRUE(testing_support::returns_without_a_writer(dir.path() / "fifo", [&] { result = digest(c.path); }));
            ASSERT_FALSE(result.ok());
            // Every refusal must be of kind Io, whichever of the four paths caused it.
            EXPECT_TRUE(result.error().is(error::Kind::Io)) << result.error().debug();
        }
    }
}

TEST(Sha256, KnownAnswersOneShotAndInPieces) {
    struct Case {
        const char* name;
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hash::sha256_hex(c.input), c.hex);
        // Every split point, empty pieces included, must give the same digest.
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            hash::Sha256 sha;
            sha.update(std::string_view(c.input).substr(0, split));
            // An empty update between the halves must leave the state unchanged.
            sha.update("");
            sha.update(std::string_view(c.input).substr(split));
            EXPECT_EQ(sha.finish_hex(), c.hex) << "split at " << split;
        }
    }
}

TEST(Sha256, FileDigestsMatchTheBytesAndUnreadableFilesAreIo) {
    TempDir dir;
    auto bytes_of = [](std::size_t n) {
        std::string out(n, '\0');
        // The bytes are fixed for each n, so each file is compared with the in-memory digest of
        // exactly the same input; for example, byte 0 is 7 and byte 1 is 138.
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + 7) % 251);
        return out;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"one read piece exactly", bytes_of(64 * 1024)},
        {"several read pieces", bytes_of(3 * 64 * 1024 + 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // digest reads the file, and trunc drops the previous case's longer content.
        std::ofstream(dir.path() / "f", std::ios::binary | std::ios::trunc) << c.bytes;
        auto digest = hash::sha256_file_hex(dir.path() / "f");
        ASSERT_TRUE(digest.ok()) << digest.error().display();
        // The file digest is compared with the in-memory digest rather than a fixed string, so any
        // size can be checked.
        EXPECT_EQ(*digest, hash::sha256_hex(c.bytes));
    }
    std::ofstream(dir.path() / "abc", std::ios::binary) << "abc";
    // value_or("") turns a failed read into a mismatch rather than reading an empty Result.
    EXPECT_EQ(hash::sha256_file_hex(dir.path() / "abc").value_or(""),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const auto& path : {dir.path() / "missing", dir.path()}) {
        SCOPED_TRACE(path.string());
        auto result = hash::sha256_file_hex(path);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is(error::Kind::Io)) << result.error().debug();
    }
}

TEST(Sha256, MillionAsThroughUpdates) {
    hash::Sha256 sha;
    const std::string piece(1000, 'a');
    // 1000 updates of 1000 'a' bytes give the one-million-byte input.
    for (int i = 0; i < 1000; ++i) sha.update(piece);
    EXPECT_EQ(sha.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Uuid, VersionFourFormAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 5000; ++i) {
        const std::string id = hash::uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            // Hyphens sit at 8, 13, 18 and 23, which splits the id into groups of 8-4-4-4-12.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-') << id;
            } else {
                // Every other character must be a lowercase hex digit.
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) &&
                            !std::isupper(static_cast<unsigned char>(id[k])))
                    << id;
            }
        }
        // Position 14 is the version digit, which must be 4.
        ASSERT_EQ(id[14], '4') << id;
        // Position 19 holds the variant, which must be one of 8, 9, a or b.
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        // insert() reports false for an id already seen, which would be a repeat.
        ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

}  // namespace
