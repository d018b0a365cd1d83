// The answer-engine settings in "ai.json", their rebuilding from the older settings files
// (with "profile.json" as the profile loader reads it), and the plan.
#include "router.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "profile.hpp"
#include "profile/file.hpp"
#include "support/odd_files.hpp"
#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using router::Action;
using router::ActionId;
using router::Inputs;
using router::Level;
using router::LocalModel;
using router::Notice;
using router::NoticeKind;
using router::Plan;
using router::Settings;

// A fresh data folder and HOME per test.
class DataDir : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX and gives null on failure; HOME is pointed at the new folder so
    // anything resolved from HOME stays inside it.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillet-router-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        home_.set(dir_.c_str());
    }
    // Owner permissions are restored first so a test that locked the folder cannot block its
    // removal; the error_code overloads keep teardown from throwing.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Creates missing parent folders first, then replaces the file's content with exactly these
    // bytes.
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // lstat does not follow a link, and the mask keeps only the nine permission bits, so 0600
    // means read and write for the owner alone.
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    }

    fs::path ai() const { return dir_ / "ai.json"; }

    fs::path dir_;
    // Stands for the HOME variable during the test; SetUp sets it to dir_.
    testing_support::ScopedEnv home_{"HOME"};
};

// ---- Settings ----

using SettingsFile = DataDir;

// Settings holds the choice, autoPrivateCloud and privateCloudConsent in that order. A missing or
// null choice and missing flags read as defaults and unknown members are ignored, but a choice
// outside the four exact, case-sensitive texts, a flag that is not a boolean (null included), or
// anything but a JSON object gives nullopt.
TEST_F(SettingsFile, ReadingAcceptsOnlyTheFourChoicesAndBooleans) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Settings> settings;
    };
    const Case cases[] = {
        {"everything", R"({"choice":"privateCloud","autoPrivateCloud":true,"privateCloudConsent":true})",
         Settings{Level::PrivateCloud, true, true}},
        {"empty object", "{}", Settings{}},
        {"null choice, unknown member", R"({"choice":null,"theme":"dark"})", Settings{}},
        {"each level", R"({"choice":"local"})", Settings{Level::Local, false, false}},
        {"cloud", R"({"choice":"cloud","autoPrivateCloud":false})", Settings{Level::Cloud, false, false}},
        {"apple", R"({"choice":"apple"})", Settings{Level::Apple, false, false}},
        {"unknown choice", R"({"choice":"pcc"})", std::nullopt},
        {"choice in another case", R"({"choice":"Apple"})", std::nullopt},
        {"choice not a text", R"({"choice":1})", std::nullopt},
        {"flag not a boolean", R"({"autoPrivateCloud":"yes"})", std::nullopt},
        {"flag null", R"({"privateCloudConsent":null})", std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(ai(), c.text);
        EXPECT_EQ(Settings::read(ai()), c.settings);
    }
    // Once the file is removed, reading also gives nullopt.
    fs::remove(ai());
    EXPECT_EQ(Settings::read(ai()), std::nullopt);
}

// save writes two-space-indented JSON with the members in fixed order and no final line feed,
// leaves the file readable by its owner only, and leaves no ai.tmp behind; each saved value reads
// back equal.
TEST_F(SettingsFile, SavedSettingsReadBackAndArePrivate) {
    const Settings cases[] = {Settings{}, Settings{Level::Apple, true, false}, Settings{Level::Cloud, false, true}};
    for (const auto& s : cases) {
        ASSERT_TRUE(Settings::save(s, ai()).ok());
        EXPECT_EQ(Settings::read(ai()), s);
        EXPECT_EQ(mode_of(ai()), 0600u);
        EXPECT_FALSE(fs::exists(dir_ / "ai.tmp"));
    }
    // This checks the last value saved in the loop, Cloud with consent.
    EXPECT_EQ(read(ai()), "{\n  \"choice\": \"cloud\",\n  \"autoPrivateCloud\": false,\n  \"privateCloudConsent\": true\n}");
    ASSERT_TRUE(Settings::save(Settings{}, ai()).ok());
    // A default Settings writes its choice as null, which read accepts.
    EXPECT_EQ(read(ai()), "{\n  \"choice\": null,\n  \"autoPrivateCloud\": false,\n  \"privateCloudConsent\": false\n}");
}

// save does not create the missing parent folder, so the write fails with an Io-kind error.
TEST_F(SettingsFile, SavingIntoAMissingFolderIsAnIoFailure) {
    const auto saved = Settings::save(Settings{}, dir_ / "missing" / "ai.json");
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().is(error::Kind::Io));
}

// ---- Rebuilding ----

using Migration = DataDir;

// A file that reads cleanly short-circuits the rebuild: neither LegacyFacts callback runs, the
// file keeps its exact bytes, and no profile file is created. Each callback sets asked and returns
// true, so a call would both show up and change the result.
TEST_F(Migration, AReadableFileIsReturnedUnchanged) {
    const std::string text = R"({"choice":"apple","privateCloudConsent":true})";
    write(ai(), text);
    bool asked = false;
    const router::LegacyFacts facts{[&] { return asked = true; }, [&] { return asked = true; }};
    // The consent flag is read as written while the absent autoPrivateCloud defaults to false.
    EXPECT_EQ(Settings::load_or_migrate(ai(), dir_, facts), (Settings{Level::Apple, false, true}));
    EXPECT_EQ(read(ai()), text);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(fs::exists(dir_ / "profile.json"));
}

// The first LegacyFacts callback answers whether a provider is configured, the second whether the
// machine is cloud-only. With a provider, a prefs.useCloud that is exactly true or a cloud-only
// machine gives Cloud; otherwise the model file gives Local unless the machine is cloud-only, and
// with none of these there is no choice. The rebuilt flags are false in every case, so a corrupt
// ai.json loses its consent flag.
TEST_F(Migration, RebuildsTheChoiceFromTheOlderFiles) {
    struct Case {
        const char* name;
        std::string ai_json;  // empty: no file
        bool provider;
        std::string profile;  // empty: no file
        bool cloud_only;
        bool model_file;
        std::optional<Level> choice;
    };
    // useCloud counts only as the boolean true directly under prefs; a prefs that is a list makes
    // the whole profile count as empty.
    const std::string used_cloud = R"({"profile":{"id":"p"},"prefs":{"useCloud":true}})";
    const Case cases[] = {
        {"no provider, model present", "", false, "", false, true, Level::Local},
        {"no provider, model absent", "", false, "", false, false, std::nullopt},
        {"no provider, cloud-only", "", false, "", true, true, std::nullopt},
        {"provider and the interface used the cloud", "", true, used_cloud, false, false, Level::Cloud},
        {"provider on a cloud-only Mac", "", true, "", true, false, Level::Cloud},
        {"provider, no useCloud, model absent", "", true, R"({"profile":{"id":"p"},"prefs":{}})", false, false,
         std::nullopt},
        {"provider, no useCloud, model present", "", true, "", false, true, Level::Local},
        {"useCloud not the boolean true", "", true, R"({"profile":{"id":"p"},"prefs":{"useCloud":"true"}})", false,
         true, Level::Local},
        {"useCloud nested deeper does not count", "", true,
         R"({"profile":{"id":"p"},"prefs":{"ui":{"useCloud":true}}})", false, true, Level::Local},
        {"unreadable profile counts as empty", "", true, R"({"profile":{"id":"p"},"prefs":[1]})", false, false,
         std::nullopt},
        {"an unknown choice is rebuilt", R"({"choice":"pcc","privateCloudConsent":true})", false, "", false, true,
         Level::Local},
        {"a wrong type is rebuilt", R"({"autoPrivateCloud":1})", false, "", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all takes dir_ itself, so each case starts from an empty folder with no leftover
        // ai.json, profile or model.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (!c.ai_json.empty()) write(ai(), c.ai_json);
        if (!c.profile.empty()) write(dir_ / "profile.json", c.profile);
        // The model counts only under this exact name in the models folder; four bytes of content
        // are enough here.
        if (c.model_file) write(dir_ / "models" / "Qwen3.5-9B-Q5_K_M.gguf", "gguf");
        const router::LegacyFacts facts{[&] { return c.provider; }, [&] { return c.cloud_only; }};

        const Settings expected{c.choice, false, false};
        EXPECT_EQ(Settings::load_or_migrate(ai(), dir_, facts), expected);
        // Saved, so the next start reads it as it is.
        EXPECT_EQ(Settings::read(ai()), expected);
    }
}

// An "ai.json" that is no regular file within its bound is unreadable, found so at once, and
// rebuilt like a corrupt one: saved in its place (a link there replaced, never written through),
// or, where a folder stands, used without being saved.
TEST_F(Migration, AnAiFileThatIsNoRegularFileWithinItsBoundIsRebuilt) {
    // With both facts false, the model file makes the rebuild give Local whatever odd form ai.json
    // takes.
    write(dir_ / "models" / "Qwen3.5-9B-Q5_K_M.gguf", "gguf");
    const router::LegacyFacts facts{[] { return false; }, [] { return false; }};
    const Settings rebuilt{Level::Local, false, false};
    // One byte past profile::kMaxSettingsBytes, so content that would otherwise read as Apple with
    // consent must be refused for its size.
    const std::string large =
        testing_support::padded(R"({"choice":"apple","privateCloudConsent":true})", profile::kMaxSettingsBytes + 1);
    for (const auto& c : testing_support::kOddCases) {
        SCOPED_TRACE(c.name);
        // make_odd puts each odd form from kOddCases at the ai.json path, given the oversized
        // text.
        testing_support::make_odd(ai(), c.kind, large);
        std::optional<Settings> read_first;
        std::optional<Settings> loaded;
        // Opening a FIFO for reading blocks until a writer appears, so returns_without_a_writer
        // fails if either call waits; both must return on their own.
        EXPECT_TRUE(testing_support::returns_without_a_writer(ai(), [&] {
            read_first = Settings::read(ai());
            loaded = Settings::load_or_migrate(ai(), dir_, facts);
        })) << "the reader waited on the FIFO";
        // The odd file reads as nothing, which is what sends load_or_migrate into the rebuild.
        EXPECT_EQ(read_first, std::nullopt);
        EXPECT_EQ(loaded, rebuilt);
        // A folder in the way is left standing and the rebuilt settings are only returned; any
        // other form becomes a regular file that reads back as the rebuilt settings, and since
        // symlink_status does not follow links, a link there must itself have been replaced.
        if (c.kind == testing_support::Odd::Folder) {
            EXPECT_TRUE(fs::is_directory(ai()));
        } else {
            EXPECT_EQ(fs::symlink_status(ai()).type(), fs::file_type::regular);
            EXPECT_EQ(Settings::read(ai()), rebuilt);
        }
    }
}

// A folder at the model file's path does not count as a model, so with no provider there is
// nothing to choose and the default Settings comes back.
TEST_F(Migration, AModelFolderInsteadOfAFileIsNoModel) {
    fs::create_directories(dir_ / "models" / "Qwen3.5-9B-Q5_K_M.gguf");
    const router::LegacyFacts facts{[] { return false; }, [] { return false; }};
    EXPECT_EQ(Settings::load_or_migrate(ai(), dir_, facts), Settings{});
}

// The save fails because the parent folder is missing, yet the rebuilt Local choice is still
// returned and nothing is created.
TEST_F(Migration, AFailedSaveStillGivesTheRebuiltSettings) {
    write(dir_ / "models" / "Qwen3.5-9B-Q5_K_M.gguf", "gguf");
    const router::LegacyFacts facts{[] { return false; }, [] { return false; }};
    // "ai.json" in a folder that does not exist cannot be written.
    const fs::path unwritable = dir_ / "gone" / "ai.json";
    EXPECT_EQ(Settings::load_or_migrate(unwritable, dir_, facts), (Settings{Level::Local, false, false}));
    EXPECT_FALSE(fs::exists(unwritable));
}

// ---- The profile file as the rebuild reads it ----

using ProfileFileLoad = DataDir;

// A profile with an id loads field by field into id, name, emails and createdAt; prefs keeps its
// object as JSON and the unknown top-level member is ignored. The file is left byte for byte as it
// was.
TEST_F(ProfileFileLoad, AFileWithAnIdIsReturnedAsRead) {
    const fs::path path = dir_ / "profile.json";
    const std::string text =
        R"({"profile":{"id":"x","name":"Ada","emails":["ada@example.com"],"createdAt":5},"prefs":{"useCloud":true,"b":[1]},"extra":1})";
    write(path, text);
    const auto file = profile::ProfileFile::load(path);
    EXPECT_EQ(file.profile, (profile::Profile{"x", "Ada", {"ada@example.com"}, 5}));
    EXPECT_EQ(file.prefs, (json{{"useCloud", true}, {"b", {1}}}));
    EXPECT_EQ(read(path), text);
}

// Any file that fails to load, whether missing, malformed, or with a repeated key, a fractional
// createdAt or non-text emails, is replaced by a new profile with a 36-character id, a fresh
// createdAt in seconds and no prefs. Only a profile lacking an id but otherwise valid keeps its
// name.
TEST_F(ProfileFileLoad, AMissingOrUnreadableFileIsReplacedByANewProfile) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string name_kept;
    };
    const Case cases[] = {
        {"missing", std::nullopt, ""},
        {"empty object", "{}", ""},
        {"profile without an id keeps its fields", R"({"profile":{"name":"Ada","createdAt":7}})", "Ada"},
        {"prefs as a list", R"({"profile":{"id":"x"},"prefs":[1]})", ""},
        {"a key given twice", R"({"profile":{"id":"x","id":"y"}})", ""},
        {"createdAt fractional", R"({"profile":{"id":"x","createdAt":1.5}})", ""},
        {"emails not texts", R"({"profile":{"id":"x","emails":[1]}})", ""},
        {"profile null", R"({"profile":null})", ""},
        {"not JSON", "{", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / "profile.json";
        fs::remove(path);
        if (c.text) write(path, *c.text);
        const auto before = std::chrono::system_clock::now();
        const auto file = profile::ProfileFile::load(path);
        EXPECT_EQ(file.profile.id.size(), 36u);
        EXPECT_EQ(file.profile.name, c.name_kept);
        EXPECT_FALSE(file.prefs.has_value());
        // created_at must fall between one second before the moment taken ahead of loading and
        // sixty seconds after it.
        const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
        EXPECT_GE(file.profile.created_at, now_s - 1);
        EXPECT_LE(file.profile.created_at, now_s + 60);
        // Written in its place, privately, and read back as the same file.
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(profile::ProfileFile::load(path), file);
        const std::string written = read(path);
        // The new file records prefs as null and ends with its closing brace, without a line feed.
        EXPECT_NE(written.find("\"prefs\": null"), std::string::npos);
        EXPECT_EQ(written.back(), '}');
    }
}

// ---- The plan ----

Action update27() { return {ActionId::UpdateMacos, "Update to macOS 27 for deeper answers"}; }
// Expected buttons with the exact labels the plan must give. The model button reads use_model when
// the local model is Ready and download when it needs one; the key button reads your_key when
// cloud_configured is true and own_key otherwise.
Action update() { return {ActionId::UpdateMacos, "Update macOS"}; }
Action use_model() { return {ActionId::DownloadModel, "Use Quillet's model"}; }
Action download() { return {ActionId::DownloadModel, "Download Quillet's model"}; }
Action your_key() { return {ActionId::UseKey, "Use your API key"}; }
Action own_key() { return {ActionId::UseKey, "Use your own API key"}; }

// plan turns the Inputs into a Plan of engine, deeper, autoPrivateCloud and an optional notice;
// the notice's kind, text, ordered buttons and blocking flag are all compared exactly.
TEST(RouterPlan, DecidesTheEngineAndTheNotice) {
    // Appended to the unavailability sentence only when the local model answers; where nothing
    // answers the sentence stands alone and the notice is blocking.
    const std::string instead = " Quillet's model is answering instead.";
    struct Case {
        const char* name;
        Inputs in;
        Plan plan;
    };
    // Builds Inputs positionally with the trailing arguments off; macos and local_obtainable keep
    // their Inputs defaults, which must mean macOS with a downloadable model, since the off-macOS
    // test sets macos to false and the download buttons here appear only when local_obtainable is
    // true.
    auto inputs = [](std::optional<Level> choice, bool apple, std::uint32_t major, LocalModel local,
                     std::optional<std::string> reason = std::nullopt, bool pcc = false, bool cloud = false,
                     bool auto_pcc = false) {
        Inputs in;
        in.choice = choice;
        in.apple_available = apple;
        // The reason picks the sentence and its first button: appleIntelligenceNotEnabled gives
        // the turned-off sentence with a Turn on button, modelNotReady the getting-ready one with
        // Try again, deviceNotEligible the can't-run one with no button, and no reason at all the
        // isn't-available-right-now one with no button.
        in.apple_reason = std::move(reason);
        // A major of 0, as in the unknown-version case, or any major below 26 gives the
        // needs-macOS-26 sentence with the update button, overriding any reason, and notBuilt
        // gives the same.
        in.macos_major = major;
        in.local = local;
        in.pcc_available = pcc;
        in.cloud_configured = cloud;
        in.auto_private_cloud = auto_pcc;
        return in;
    };
    // With Apple available and no other choice answering, the engine is Apple. On macOS 26 a
    // non-blocking DeeperNeedsUpdate notice offers update27, then the model button by local state
    // (none while Preparing), then a key. From 27 there is no notice; deeper needs pcc_available,
    // and autoPrivateCloud mirrors the setting only when deeper holds.
    const Case cases[] = {
        {"macOS 26, Apple available, local ready, no provider",
         inputs(std::nullopt, true, 26, LocalModel::Ready, std::nullopt, true),
         {Level::Apple, false, false,
          Notice{NoticeKind::DeeperNeedsUpdate, "For harder questions:", {update27(), use_model(), own_key()}, false}}},
        {"macOS 26, local needs a download, provider",
         inputs(Level::Apple, true, 26, LocalModel::NeedsDownload, std::nullopt, false, true),
         {Level::Apple, false, false,
          Notice{NoticeKind::DeeperNeedsUpdate, "For harder questions:", {update27(), download(), your_key()}, false}}},
        {"macOS 26, local preparing", inputs(std::nullopt, true, 26, LocalModel::Preparing),
         {Level::Apple, false, false,
          Notice{NoticeKind::DeeperNeedsUpdate, "For harder questions:", {update27(), own_key()}, false}}},
        {"macOS 27 with Private Cloud and auto",
         inputs(Level::Apple, true, 27, LocalModel::Ready, std::nullopt, true, false, true),
         {Level::Apple, true, true, std::nullopt}},
        {"macOS 28, Private Cloud, auto off", inputs(std::nullopt, true, 28, LocalModel::Ready, std::nullopt, true),
         {Level::Apple, true, false, std::nullopt}},
        {"macOS 27 without Private Cloud", inputs(std::nullopt, true, 27, LocalModel::Ready, std::nullopt, false, false, true),
         {Level::Apple, false, false, std::nullopt}},
        {"turned off, local answers",
         inputs(std::nullopt, false, 26, LocalModel::Ready, "appleIntelligenceNotEnabled", false, true),
         {Level::Local, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple Intelligence is turned off." + instead,
                 {{ActionId::TurnOnAppleIntelligence, "Turn on Apple Intelligence"}, your_key()}, false}}},
        {"unknown version, nothing to answer with", inputs(std::nullopt, false, 0, LocalModel::NeedsDownload),
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple's built-in model needs macOS 26 or later.",
                 {update(), download(), own_key()}, true}}},
        {"old system overrides the reason", inputs(std::nullopt, false, 15, LocalModel::Preparing, "modelNotReady"),
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple's built-in model needs macOS 26 or later.", {update(), own_key()},
                 true}}},
        {"model not ready, cloud-only Mac", inputs(Level::Apple, false, 26, LocalModel::CloudOnly, "modelNotReady"),
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple Intelligence is still getting ready on this Mac.",
                 {{ActionId::Retry, "Try again"}, own_key()}, true}}},
        {"no reason given", inputs(std::nullopt, false, 27, LocalModel::Ready, std::nullopt, true),
         {Level::Local, true, false,
          Notice{NoticeKind::AppleUnavailable, "Apple's model isn't available right now." + instead, {own_key()}, false}}},
        {"reason without an action", inputs(std::nullopt, false, 26, LocalModel::NeedsDownload, "deviceNotEligible"),
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "This Mac can't run Apple Intelligence.", {download(), own_key()}, true}}},
        {"not built", inputs(std::nullopt, false, 0, LocalModel::Ready, "notBuilt"),
         {Level::Local, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple's built-in model needs macOS 26 or later." + instead,
                 {update(), own_key()}, false}}},

        {"local chosen while downloading", inputs(Level::Local, true, 26, LocalModel::Preparing),
         {Level::Local, false, false, std::nullopt}},
        {"local chosen, deeper offered", inputs(Level::Local, false, 27, LocalModel::Ready, std::nullopt, true),
         {Level::Local, true, false, std::nullopt}},
        {"local chosen on a cloud-only Mac, Apple available", inputs(Level::Local, true, 26, LocalModel::CloudOnly),
         {Level::Apple, false, false, std::nullopt}},
        {"local chosen on a cloud-only Mac, Apple unavailable",
         inputs(Level::Local, false, 26, LocalModel::CloudOnly, "modelNotReady"),
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple Intelligence is still getting ready on this Mac.",
                 {{ActionId::Retry, "Try again"}, own_key()}, true}}},

        {"cloud chosen and connected", inputs(Level::Cloud, true, 27, LocalModel::Ready, std::nullopt, true, true, true),
         {Level::Cloud, false, false, std::nullopt}},
        {"cloud chosen, not connected, Apple available", inputs(Level::Cloud, true, 26, LocalModel::Ready),
         {Level::Apple, false, false, std::nullopt}},
        {"cloud chosen, not connected, nothing else",
         inputs(Level::Cloud, false, 26, LocalModel::NeedsDownload, "appleIntelligenceNotEnabled"),
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple Intelligence is turned off.",
                 {{ActionId::TurnOnAppleIntelligence, "Turn on Apple Intelligence"}, download(), own_key()}, true}}},

        {"Private Cloud chosen, local answers", inputs(Level::PrivateCloud, false, 27, LocalModel::Ready, "x", true),
         {Level::Local, true, false, std::nullopt}},
        {"Private Cloud chosen on macOS 26, Apple available", inputs(Level::PrivateCloud, true, 26, LocalModel::Ready),
         {Level::Apple, false, false, std::nullopt}},
        {"Private Cloud chosen, nothing answers", inputs(Level::PrivateCloud, false, 26, LocalModel::Preparing, "modelNotReady"),
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "Apple Intelligence is still getting ready on this Mac.",
                 {{ActionId::Retry, "Try again"}, own_key()}, true}}},
    };
    // A Local choice holds while Ready or Preparing, a Cloud choice only when cloud_configured;
    // otherwise the plan falls back to Apple if available, then to a Ready local model, else to no
    // engine and a blocking notice. PrivateCloud resolves the same way and deeper follows macOS 27
    // with pcc_available except when Cloud answers. Local answering for a Local or PrivateCloud
    // choice shows no notice.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(router::plan(c.in), c.plan);
    }
}

// Off macOS Apple's models cannot exist: no notice speaks of them, and when nothing chosen can
// answer the notice says what can be done here, by the local model's state. Its buttons lead to
// what it names, and Settings → Models shows it too, so the notice names no page.
TEST(RouterPlan, OffMacosTheNoticeSaysWhatCanAnswerHere) {
    struct Case {
        const char* name;
        std::optional<Level> choice;
        LocalModel local;
        bool obtainable;
        bool cloud;
        Plan plan;
    };
    // The clauses the off-macOS sentences are assembled from, so the table spells out exactly how
    // they join.
    const std::string connect = "connect a cloud model with your API key";
    const std::string nothing = "No model is set up to answer on this computer yet. To get answers, " + connect;
    // This ending replaces the set-up-own-model one when the local model cannot be obtained,
    // matching the missing download button.
    const std::string own_server =
        ", or run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port 8080 of this computer) "
        "and reopen Quillet.";
    // Off macOS a Local choice holds when the model is obtainable, even in NeedsDownload after a
    // failed start, and is dropped with its notice kept when not; an Apple choice falls to a Ready
    // local model, and with no choice only Ready answers among these cases. Every notice here is
    // blocking, and its key button still follows cloud_configured.
    const Case cases[] = {
        {"nothing set up", std::nullopt, LocalModel::NeedsDownload, true, false,
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, nothing + ", or set up Quillet's own model.", {download(), own_key()}, true}}},
        // This build cannot download the model: no button offers it, and the sentence says what
        // can answer here instead.
        {"nothing set up, no download in this build", std::nullopt, LocalModel::NeedsDownload, false, false,
         {std::nullopt, false, false, Notice{NoticeKind::AppleUnavailable, nothing + own_server, {own_key()}, true}}},
        // A choice of a model that can never answer here is not honoured: the notice stays.
        {"local chosen, no download in this build", Level::Local, LocalModel::NeedsDownload, false, false,
         {std::nullopt, false, false, Notice{NoticeKind::AppleUnavailable, nothing + own_server, {own_key()}, true}}},
        {"local chosen, no download in this build, a key connected", Level::Local, LocalModel::NeedsDownload, false, true,
         {std::nullopt, false, false, Notice{NoticeKind::AppleUnavailable, nothing + own_server, {your_key()}, true}}},
        // A model that failed to start is on disk: set-up tries it again, so the choice holds.
        {"local chosen, failed to start", Level::Local, LocalModel::NeedsDownload, true, false,
         {Level::Local, false, false, std::nullopt}},
        {"local model starting", std::nullopt, LocalModel::Preparing, true, false,
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, "Quillet's model is still getting ready. Wait a moment, or " + connect + ".",
                 {own_key()}, true}}},
        {"cloud chosen but gone", Level::Cloud, LocalModel::NeedsDownload, true, false,
         {std::nullopt, false, false,
          Notice{NoticeKind::AppleUnavailable, nothing + ", or set up Quillet's own model.", {download(), own_key()}, true}}},
        {"cloud-only", std::nullopt, LocalModel::CloudOnly, true, false,
         {std::nullopt, false, false, Notice{NoticeKind::AppleUnavailable, "To get answers, " + connect + ".", {own_key()}, true}}},
        {"local model answers", std::nullopt, LocalModel::Ready, true, false, {Level::Local, false, false, std::nullopt}},
        {"apple chosen, local answers", Level::Apple, LocalModel::Ready, true, true, {Level::Local, false, false, std::nullopt}},
        {"cloud answers", Level::Cloud, LocalModel::NeedsDownload, false, true, {Level::Cloud, false, false, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in;
        in.macos = false;
        // A reason that on macOS would pick a sentence is set here to show it changes nothing.
        in.apple_reason = "deviceNotEligible";
        in.choice = c.choice;
        in.local = c.local;
        in.local_obtainable = c.obtainable;
        in.cloud_configured = c.cloud;
        const Plan plan = router::plan(in);
        EXPECT_EQ(plan, c.plan);
        if (plan.notice) {
            EXPECT_EQ(plan.notice->text.find("Settings"), std::string::npos);
        }
    }
}

// An answer has no buttons, so the same sentences name the page where the user acts.
TEST(RouterPlan, AnAnswerWithNothingToAnswerNamesThePage) {
    struct Case {
        const char* name;
        LocalModel local;
        bool obtainable;
        const char* text;
    };
    const Case cases[] = {
        {"ready", LocalModel::Ready, true,
         "Quillet's model can answer: choose it in Settings \u2192 Models, or connect a cloud model with your API key in "
         "Settings \u2192 Models."},
        {"needs a download", LocalModel::NeedsDownload, true,
         "No model is set up to answer on this computer yet. To get answers, connect a cloud model with your API key "
         "in Settings \u2192 Models, or set up Quillet's own model there."},
        {"no download in this build", LocalModel::NeedsDownload, false,
         "No model is set up to answer on this computer yet. To get answers, connect a cloud model with your API key "
         "in Settings \u2192 Models, or run a chat server of your own (at the address in VANTEL_CHAT_URL, or on port "
         "8080 of this computer) and reopen Quillet."},
        {"cloud-only", LocalModel::CloudOnly, true, "To get answers, connect a cloud model with your API key in Settings \u2192 Models."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Place::Answer puts "in Settings → Models" after the key clause and shortens the set-up
        // ending to "there"; a Ready model gets its own sentence offering to choose it.
        EXPECT_EQ(router::nothing_answers_here(c.local, c.obtainable, router::Place::Answer), c.text);
    }
}

// On the Mac too, no button offers a download this build cannot make.
TEST(RouterPlan, NoButtonOffersADownloadThisBuildCannotMake) {
    // Apple stays unavailable by default, as the lone key button shows, and deviceNotEligible adds
    // no button, so the two plans differ only in the download button that local_obtainable
    // controls.
    Inputs in;
    in.apple_reason = "deviceNotEligible";
    in.macos_major = 26;
    in.local = LocalModel::NeedsDownload;
    in.local_obtainable = false;
    const Plan plan = router::plan(in);
    ASSERT_TRUE(plan.notice);
    EXPECT_EQ(plan.notice->actions, (std::vector<Action>{own_key()}));
    in.local_obtainable = true;
    EXPECT_EQ(router::plan(in).notice->actions, (std::vector<Action>{download(), own_key()}));
}

// Only the missing state in a build that cannot download counts as not obtainable; every other
// listed state, failed included, is obtainable either way.
TEST(RouterPlan, ALocalModelIsObtainableUnlessItMustBeDownloadedAndCannotBe) {
    EXPECT_FALSE(router::local_obtainable("missing", false));
    EXPECT_TRUE(router::local_obtainable("missing", true));
    for (const char* state : {"failed", "ready", "starting", "downloading", "verifying", "cloudOnly"}) {
        SCOPED_TRACE(state);
        EXPECT_TRUE(router::local_obtainable(state, false));
    }
}

// Members come out in the order engine, deeper, autoPrivateCloud, notice, and the notice's as
// kind, text, actions, blocking; enum values are written in lower camel case and a missing engine
// as null. The loop checks that level_from_text reads back every Level's JSON text.
TEST(RouterPlan, WritesItsJson) {
    Plan p{std::nullopt, false, false,
           Notice{NoticeKind::AppleUnavailable, "t", {{ActionId::UpdateMacos, "a"}, {ActionId::TurnOnAppleIntelligence, "b"},
                                                       {ActionId::Retry, "c"}, {ActionId::DownloadModel, "d"},
                                                       {ActionId::UseKey, "e"}}, true}};
    EXPECT_EQ(ordered_json(p).dump(),
              R"({"engine":null,"deeper":false,"autoPrivateCloud":false,"notice":{"kind":"appleUnavailable","text":"t",)"
              R"("actions":[{"id":"updateMacos","label":"a"},{"id":"turnOnAppleIntelligence","label":"b"},)"
              R"({"id":"retry","label":"c"},{"id":"downloadModel","label":"d"},{"id":"useKey","label":"e"}],"blocking":true}})");
    Plan q{Level::Apple, true, true, Notice{NoticeKind::DeeperNeedsUpdate, "u", {}, false}};
    EXPECT_EQ(ordered_json(q).dump(),
              R"({"engine":"apple","deeper":true,"autoPrivateCloud":true,)"
              R"("notice":{"kind":"deeperNeedsUpdate","text":"u","actions":[],"blocking":false}})");
    for (Level l : {Level::Apple, Level::PrivateCloud, Level::Local, Level::Cloud}) {
        EXPECT_EQ(router::level_from_text(ordered_json(l).get<std::string>()), l);
    }
}

// Downloading, verifying and starting all map to Preparing, missing and failed to NeedsDownload;
// the texts are case-sensitive, so "Ready" maps to nothing.
TEST(RouterPlan, MapsTheChatModelStates) {
    struct Case {
        const char* state;
        std::optional<LocalModel> local;
    };
    const Case cases[] = {{"ready", LocalModel::Ready},         {"downloading", LocalModel::Preparing},
                          {"verifying", LocalModel::Preparing}, {"starting", LocalModel::Preparing},
                          {"missing", LocalModel::NeedsDownload}, {"failed", LocalModel::NeedsDownload},
                          {"cloudOnly", LocalModel::CloudOnly}, {"Ready", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(router::local_model_for(c.state), c.local);
    }
}

}  // namespace
