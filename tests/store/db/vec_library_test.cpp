// Loading the vector extension. Its own program: the extension is process-wide, and the
// missing-library case must run before any store is opened.
#include <gtest/gtest.h>

#include "db.hpp"
#include "db/store_fixture.hpp"

namespace {

TEST(StoreVecLibrary, MissingLibraryIsADbFailureNamingTheFileAndALaterOpenCanSucceed) {
    store_test::TempDir dir;
    const auto missing = dir / "no-such-vec0.so";
    db::set_vec_extension_path(missing);
    auto failed = db::open(dir / "vantel.db");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(error::Kind::Db));
    EXPECT_NE(failed.error().display().find(missing.string()), std::string::npos) << failed.error().display();
    EXPECT_FALSE(std::filesystem::exists(dir / "vantel.db"));

    // Back to the default: the build puts the library beside the test programs.
    db::set_vec_extension_path({});
    auto conn = db::open(dir / "vantel.db");
    ASSERT_TRUE(conn) << conn.error().display();
    // Every later connection has vec0, including ones SQLite opens without the store's help.
    store_test::RawDb raw(dir / "vantel.db");
    EXPECT_EQ(raw.text("SELECT vec_version()").value_or("").substr(0, 2), "v0");
}

}  // namespace
