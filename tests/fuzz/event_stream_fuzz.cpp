// The model clients' event-stream reading over any body: the local chat client and the cloud
// back-ends (Anthropic, OpenAI, Gemini) read a streamed reply served on loopback, cut into
// pieces at fuzzed places. Reading ends with the body or a failure, never a crash, and every
// piece of text handed on is valid UTF-8.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>

#include "cloud.hpp"
#include "fuzz_check.hpp"
#include "llm.hpp"
#include "unicode.hpp"

namespace {

// The body of the next reply, in the pieces it is sent in.
std::mutex body_mu;
std::vector<std::string> body_pieces;

void serve_body(const httplib::Request&, httplib::Response& res) {
    std::vector<std::string> pieces;
    {
        std::lock_guard lock(body_mu);
        pieces = body_pieces;
    }
    res.set_chunked_content_provider("text/event-stream", [pieces](size_t, httplib::DataSink& sink) {
        for (const auto& p : pieces) {
            if (!sink.write(p.data(), p.size())) return false;
        }
        sink.done();
        return true;
    });
}

struct Loopback {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    Loopback() {
        server.Post(R"(/.*)", serve_body);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

Loopback& loopback() {
    static Loopback* lb = new Loopback();  // kept for the whole run
    return *lb;
}

std::string base() { return "http://127.0.0.1:" + std::to_string(loopback().port); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int target = in.ConsumeIntegralInRange<int>(0, 3);
    std::vector<std::string> pieces;
    while (in.remaining_bytes() > 0) pieces.push_back(in.ConsumeRandomLengthString(512));
    {
        std::lock_guard lock(body_mu);
        body_pieces = pieces;
    }

    std::string text, reasoning;
    auto on_text = [&](std::string_view t) {
        FUZZ_CHECK(unicode::is_valid_utf8(t), "streamed text is valid UTF-8");
        text += t;
    };
    auto on_reasoning = [&](std::string_view t) {
        FUZZ_CHECK(unicode::is_valid_utf8(t), "streamed reasoning is valid UTF-8");
        reasoning += t;
    };
    const std::vector<llm::ChatMessage> messages = {llm::ChatMessage::user("hello")};

    if (target == 0) {
        static const llm::LlmClient client(base(), base());
        (void)client.chat_stream_until(messages, true, on_text, on_reasoning, [] { return false; });
    } else {
        cloud::CloudSettings settings;
        settings.provider = target == 1 ? cloud::Provider::Anthropic
                            : target == 2 ? cloud::Provider::OpenAI
                                          : cloud::Provider::Gemini;
        settings.api_key = "fuzz-key";
        cloud::Endpoints endpoints{base(), base(), base()};
        auto backend = cloud::Cloud::create(settings, std::filesystem::temp_directory_path(), endpoints);
        FUZZ_CHECK(backend.ok(), "a cloud back-end with a key builds");
        (void)backend->stream(messages, on_text, on_reasoning, [] { return false; });
    }
    return 0;
}
