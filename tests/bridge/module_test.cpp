// The built module libQuilletAI.so as another program would load it: the entry point under its
// unmangled name, answering with the Linux framework layer (a system too old for Apple's models).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "bridge/collector.hpp"

namespace {

using namespace bridge_test;
using nlohmann::json;

using Entry = void (*)(const char*, void*, quillet_ai_event_fn);

class Module : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = std::string(QUILLET_BINARY_DIR) + "/libQuilletAI.so";
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
        entry_ = reinterpret_cast<Entry>(::dlsym(handle_, "quillet_ai_call"));
        ASSERT_NE(entry_, nullptr) << ::dlerror();
    }
    // The module's threads may still be finishing; it stays loaded for the rest of the process.

    std::vector<json> ask(const json& request) {
        Collector c;
        const std::string text = request.dump();
        entry_(text.c_str(), &c, &Collector::on_event);
        EXPECT_TRUE(c.wait_final());
        EXPECT_EQ(c.finals(), 1u);
        return c.jsons();
    }

    void* handle_ = nullptr;
    Entry entry_ = nullptr;
};

TEST_F(Module, AnswersAsASystemTooOldForAppleModels) {
    const json too_old = {{"available", false}, {"reason", "osTooOld"}};
    struct Case {
        const char* name;
        json request;
        std::vector<json> events;
    };
    const Case cases[] = {
        {"status", {{"op", "status"}},
         {{{"type", "status"}, {"os", "0.0.0"}, {"built", true}, {"sdk27", true}, {"onDevice", too_old}, {"pcc", too_old}}}},
        {"generate", {{"op", "generate"}, {"mode", "answer"}, {"prompt", "Hi"}},
         {{{"type", "error"}, {"kind", "unavailable"}, {"message", "Apple's model needs macOS 26 or later."},
           {"reason", "osTooOld"}}}},
        {"generate on Private Cloud", {{"op", "generate"}, {"model", "pcc"}},
         {{{"type", "error"}, {"kind", "unavailable"}, {"message", "Apple's model needs macOS 26 or later."},
           {"reason", "osTooOld"}}}},
        {"token counts", {{"op", "tokenCount"}, {"texts", {"a", "b"}}}, {{{"type", "counts"}, {"counts", {nullptr, nullptr}}}}},
        {"readable", {{"op", "readable"}, {"model", "pcc"}, {"texts", {"Bonjour", ""}}},
         {{{"type", "readable"}, {"readable", {true, true}}}}},
        {"cancel", {{"op", "cancel"}, {"id", "x"}}, {{{"type", "ok"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(c.request), c.events);
    }
}

}  // namespace
