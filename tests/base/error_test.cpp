/*
 * Checks error::Error's variants and Result's carrying of values or failures. For each variant the
 * tests fix four forms: display, which is the user's text with a kind prefix; debug, which is
 * structured; cause, which is the underlying message or none; and JSON, which is the display text
 * as one JSON string. kind() and the typed accessors name the variant. The helpers at the top
 * build failing Results in three ways: from errno, by take_error() into a new Result, and through
 * QL_TRY's early return from a Status function.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// A failed open leaves its reason in errno, and from_errno turns that into an Io error that
// carries the system's message.
Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return error::IoFailure::from_errno(errno);
    // The braced second argument is the end-of-stream iterator, so the whole file is read.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<int> twice(Result<int> r) {
    // take_error() moves the failure into the Result<int> this function returns, so it reaches the
    // caller unchanged.
    if (!r) return r.take_error();
    return *r * 2;
}

Status chain(Status inner) {
    // When inner has failed, QL_TRY returns its error from chain at once; a success falls through
    // to the empty Status.
    QL_TRY(inner);
    return {};
}

}  // namespace

TEST(Error, FormsOfEachVariant) {
    struct Case {
        const char* name;
        error::Error e;
        std::string display;
        std::string debug;
        std::optional<std::string> cause;
    };
    // Db, Http, Io and Watch errors show a kind prefix and keep their message as the cause. The
    // Apple and Other errors show bare text and have no cause.
    const Case cases[] = {
        {"db", error::DbFailure{14, "unable to open database file"}, "database: unable to open database file",
         R"(Db(SqliteFailure { code: 14, message: "unable to open database file" }))", "unable to open database file"},
        {"http", error::HttpFailure{7, 0, "Couldn't connect to server"}, "network: Couldn't connect to server",
         R"(Http(HttpFailure { curl_code: 7, status: 0, message: "Couldn't connect to server" }))",
         "Couldn't connect to server"},
        {"io", error::IoFailure::from_errno(ENOENT), std::string("io: ") + std::strerror(ENOENT),
         std::string(R"(Io(Os { category: "generic", code: 2, message: ")") + std::strerror(ENOENT) + "\" })",
         std::string(std::strerror(ENOENT))},
        {"watch", error::WatchFailure{"inotify limit reached"}, "file watcher: inotify limit reached",
         R"(Watch("inotify limit reached"))", "inotify limit reached"},
        {"apple", error::Error::apple(apple::AppleError::Quota{1.5}), "Today's Apple Private Cloud limit is reached.",
         "Apple(Quota(Some(1.5)))", std::nullopt},
        {"other", error::Error::other("unsupported file type"), "unsupported file type",
         R"(Other("unsupported file type"))", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.e.display(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
        EXPECT_EQ(c.e.cause(), c.cause);
        // The JSON form is the display text as a JSON string, nothing else.
        EXPECT_EQ(c.e.to_json(), nlohmann::json(c.display));
        EXPECT_EQ(nlohmann::json::parse(c.e.to_json_string()).get<std::string>(), c.display);
    }
}

TEST(Error, KindsKeepTheirOrderAndPayload) {
    EXPECT_EQ(error::Error(error::DbFailure{5, "database is locked"}).kind(), error::Kind::Db);
    error::Error db = error::DbFailure{5, "database is locked"};
    // db() points at the payload only when the kind is Db; the other accessors, such as http(),
    // return null.
    ASSERT_NE(db.db(), nullptr);
    EXPECT_EQ(db.db()->code, 5);
    EXPECT_EQ(db.http(), nullptr);
    EXPECT_EQ(error::Error::other("x").kind(), error::Kind::Other);
    EXPECT_EQ(error::Error::apple(apple::AppleError::Busy{}).kind(), error::Kind::Apple);
}

TEST(Error, MissingFileReadsAsIoWithTheSystemMessage) {
    auto r = read_file("/nonexistent/quillet/file.md");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    EXPECT_EQ(r.error().display(), std::string("io: ") + std::strerror(ENOENT));
}

TEST(Error, InterfaceErrorOfAppleFailureHasNoPrefix) {
    // from_event builds the Apple error from a JSON object with "kind" and "reason" keys.
    auto e = error::Error::apple(apple::AppleError::from_event({{"kind", "unavailable"}, {"reason", "osTooOld"}}));
    // The JSON form is the display text in quotes, with no prefix, because Apple errors have none.
    EXPECT_EQ(e.to_json_string(), "\"Apple's built-in model needs macOS 26 or later.\"");
}

TEST(Error, InvalidUtf8NeverThrowsInJsonForm) {
    auto e = error::Error::other(std::string("bad \xff byte"));
    // The invalid byte must not make the JSON encoder throw, and it is swapped for the three-byte
    // sequence in the expected string.
    EXPECT_NO_THROW((void)e.to_json_string());
    EXPECT_EQ(e.to_json_string(), "\"bad \xef\xbf\xbd byte\"");
}

TEST(Result, CarriesValueOrFailureThroughCallers) {
    // A plain int converts to a successful Result<int> here.
    auto ok = twice(21);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 42);

    auto failed = twice(error::Error::other("no"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "no");

    EXPECT_TRUE(chain({}).ok());
    // A WatchFailure converts to a failed Status, and its display keeps the "file watcher: "
    // prefix.
    auto s = chain(error::WatchFailure{"gone"});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "file watcher: gone");
}
