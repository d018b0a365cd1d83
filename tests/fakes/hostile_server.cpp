/*
 * Serves misbehaving HTTP replies on a loopback port, and writes shell scripts whose output
 * misbehaves in the same ways. Every GET and POST reaches Impl::answer, which picks the reply from
 * the atomic mode. set() changes the mode within this process, and a request to
 * "/hostile-mode/{n}" changes it from another. Endless and slow replies are httplib content
 * providers that poll the stopping flag. The destructor raises that flag before stop(), so those
 * providers return false and the server thread can be joined.
 */
#include "fakes/hostile_server.hpp"

#include <sys/stat.h>

#include <httplib.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fakes {

namespace {

using namespace std::chrono_literals;

// The answer in every form the roads read: a chat completion, an Anthropic message and an
// embeddings reply in one object.
std::string fine_json(std::string_view text) {
    // Builds "0,0,...,0" with 768 entries, with a comma before every entry but the first.
    std::string zeros;
    for (int i = 0; i < 768; ++i) zeros += i == 0 ? "0" : ",0";
    // The text goes in without JSON escaping, so it must hold no quote or backslash. The same text
    // fills the chat content and the text block.
    return R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" + std::string(text) +
           R"("}}],"content":[{"type":"text","text":")" + std::string(text) + R"("}],"data":[{"index":0,"embedding":[)" +
           zeros + "]}]}";
}

// One piece of answer text as an event of both streaming APIs.
std::string fine_events(std::string_view text) {
    // Two events per call, one in each streaming shape, each ended by a blank line. The text again
    // goes in unescaped.
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + std::string(text) + "\"}}]}\n\n" +
           R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + std::string(text) +
           "\"}}\n\n";
}

// nested(3) gives "[[[]]]", a valid array nested depth levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

std::string_view hostile_name(Hostile mode) {
    switch (mode) {
        case Hostile::Fine: return "fine";
        case Hostile::Deep: return "nested deep";
        case Hostile::EndlessBody: return "endless body";
        case Hostile::EndlessLine: return "endless line";
        case Hostile::HugeEvent: return "one 64 MB event";
        case Hostile::Trickle: return "a byte every 2 s";
        case Hostile::LyingLength: return "lying Content-Length";
        case Hostile::BadUtf8: return "invalid UTF-8";
    }
    // Reached for a value outside the enum, which the cast on the mode path can produce.
    return "?";
}

struct HostileServer::Impl {
    HostileOptions options;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Read by server threads while set() or the mode path writes it, hence atomic.
    std::atomic<Hostile> mode{Hostile::Fine};
    std::atomic<bool> stopping{false};

    // Waits `d` in small steps; false once the server is stopping.
    bool pause(std::chrono::milliseconds d) {
        // Polls every 5 ms, so a stop is noticed within about that much.
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (stopping) return false;
            std::this_thread::sleep_for(5ms);
        }
        return !stopping;
    }

    // Writes `head`, then `unit` until the client goes away or the server stops.
    void endless(httplib::Response& res, const char* type, std::string head, std::string unit) {
        // The head goes out only on the first call, tracked by the lambda's own sent flag. Each
        // call then writes 64 units and returns true so that httplib calls again; a failed write
        // or a stop returns false and ends the reply.
        res.set_chunked_content_provider(type, [this, head, unit, sent = false](size_t, httplib::DataSink& sink) mutable {
            if (!sent) {
                sent = true;
                if (!sink.write(head.data(), head.size())) return false;
            }
            for (int i = 0; i < 64; ++i) {
                if (stopping || !sink.write(unit.data(), unit.size())) return false;
            }
            return true;
        });
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        // "/hostile-mode/{n}" switches the mode, for a client in another process.
        if (req.path.rfind("/hostile-mode/", 0) == 0) {
            mode = static_cast<Hostile>(std::stoi(req.path.substr(14)));
            res.set_content("{}", "application/json");
            return;
        }
        // Streaming is detected by the exact text "stream":true with no space, so a body written
        // as "stream": true gets the JSON form.
        const bool events = req.body.find("\"stream\":true") != std::string::npos;
        const char* type = events ? "text/event-stream" : "application/json";
        const std::string line(1000, 'x');
        switch (mode.load()) {
            case Hostile::Fine:
                res.set_content(events ? fine_events("ok") : fine_json("ok"), type);
                return;
            case Hostile::Deep:
                if (events) {
                    // After an empty delta the event ends with "timings": and the nest, e.g. [[]]
                    // for a depth of 2.
                    res.set_content(R"(data: {"choices":[{"index":0,"delta":{}}],"timings":)" + nested(options.depth) +
                                        "}\n\n",
                                    type);
                } else {
                    const std::string fine = fine_json("ok");
                    // Drops the fine object's closing brace, appends ,"timings": and the nest,
                    // then closes again, so the deep value sits inside an otherwise valid answer.
                    res.set_content(fine.substr(0, fine.size() - 1) + R"(,"timings":)" + nested(options.depth) + "}",
                                    type);
                }
                return;
            case Hostile::EndlessBody:
                if (events) endless(res, type, "", fine_events(line));
                else endless(res, type, R"({"data":[)", [] {
                    std::string unit;
                    for (int i = 0; i < 500; ++i) unit += "0,";
                    return unit;
                }());
                return;
            case Hostile::EndlessLine:
                // Opens a string and never closes it, so the body has no closing quote or line
                // end.
                if (events) endless(res, type, R"(data: {"choices":[{"index":0,"delta":{"content":")", line);
                else endless(res, type, R"({"choices":[{"index":0,"message":{"content":")", line);
                return;
            case Hostile::HugeEvent: {
                // huge_bytes of 'x' go into a single event or reply, sent whole with its length.
                const std::string text(options.huge_bytes, 'x');
                res.set_content(events ? fine_events(text) : fine_json(text), type);
                return;
            }
            case Hostile::Trickle:
                // Each call waits trickle_every and then sends one space; a stop during the wait
                // ends the reply.
                res.set_chunked_content_provider(type, [this](size_t, httplib::DataSink& sink) {
                    if (!pause(options.trickle_every)) return false;
                    return sink.write(" ", 1);
                });
                return;
            case Hostile::LyingLength:
                // Declares 2^40 bytes as the length while the provider writes 1000-byte lines, 64
                // per call, until a write fails or the server stops.
                res.set_content_provider(std::size_t(1) << 40, type,
                                         [this, line](size_t, size_t, httplib::DataSink& sink) {
                                             for (int i = 0; i < 64; ++i) {
                                                 if (stopping || !sink.write(line.data(), line.size())) return false;
                                             }
                                             return true;
                                         });
                return;
            case Hostile::BadUtf8:
                // The bytes 0xFF and 0xFE never occur in UTF-8.
                res.set_content(events ? fine_events("ok \xff\xfe") : fine_json("ok \xff\xfe"), type);
                return;
        }
    }
};

HostileServer::HostileServer(HostileOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.options = options;
    // The handler holds a reference to Impl, which lives on the heap under impl_ and so keeps its
    // address for the server's whole life.
    auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.answer(req, res); };
    s.server.Get(R"(/.*)", handler);
    s.server.Post(R"(/.*)", handler);
    s.port = s.server.bind_to_any_port("127.0.0.1");
    // Throwing here leaves no thread behind; impl_ is released without the destructor running.
    if (s.port <= 0) throw std::runtime_error("hostile server: no loopback port");
    // The loop below waits until the server runs, so the destructor's stop() cannot come before
    // the listening loop starts.
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    while (!s.server.is_running()) std::this_thread::sleep_for(1ms);
}

HostileServer::~HostileServer() {
    // stopping is raised first, so every content provider and pause() returns false and the server
    // thread can end.
    impl_->stopping = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Applies from the next request; replies already in flight keep the mode they began with.
void HostileServer::set(Hostile mode) { impl_->mode = mode; }

std::string HostileServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void write_hostile_tool(const std::string& path, Hostile mode, const HostileOptions& options) {
    // Each script writes lines shaped like the tool's stream events, and ends with a result line
    // where the mode allows one.
    const std::string delta = R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"ok"}}})";
    const std::string result = R"({"type":"result","is_error":false,"result":"ok"})";
    // A command producing depth NUL bytes, which tr turns into brackets below.
    const std::string zeros = "head -c " + std::to_string(options.depth) + " /dev/zero";
    std::string body;
    switch (mode) {
        case Hostile::Fine:
            body = "printf '%s\\n' '" + delta + "' '" + result + "'\n";
            break;
        case Hostile::Deep:
            // The result's "x" holds depth opening brackets followed by depth closing ones.
            body = "printf '{\"type\":\"result\",\"result\":\"ok\",\"x\":'\n" + zeros + " | tr '\\0' '['\n" + zeros +
                   " | tr '\\0' ']'\nprintf '}\\n'\n";
            break;
        case Hostile::EndlessBody:
        case Hostile::LyingLength:
            // yes repeats the delta line forever; a script's output has no length to misstate, so
            // LyingLength shares this.
            body = "exec yes '" + delta + "'\n";
            break;
        case Hostile::EndlessLine:
            // An endless run of x with no newline.
            body = "exec tr '\\0' x < /dev/zero\n";
            break;
        case Hostile::HugeEvent:
            body = "printf '{\"type\":\"result\",\"result\":\"'\nhead -c " + std::to_string(options.huge_bytes) +
                   " /dev/zero | tr '\\0' x\nprintf '\"}\\n'\n";
            break;
        case Hostile::Trickle: {
            const auto ms = options.trickle_every.count();
            // Formats the delay as seconds with one truncated decimal: 2000 ms gives "sleep 2.0",
            // 1500 gives "1.5" and 250 gives "0.2".
            body = "while :; do printf x; sleep " + std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) +
                   "; done\n";
            break;
        }
        case Hostile::BadUtf8:
            // printf turns the octal escapes \377\376 into the bytes 0xFF 0xFE.
            body = "printf '%s\\n' '" + delta + "'\nprintf '{\"type\":\"result\",\"result\":\"ok \\377\\376\"}\\n'\n";
            break;
    }
    // Truncates any earlier script at the path.
    std::ofstream out(path, std::ios::trunc);
    // The prompt is read first, as the tool does, so that writing it never meets a closed pipe.
    out << "#!/bin/sh\ncat > /dev/null\n" << body;
    // The file is closed before chmod so the script is complete on disk; mode 0755 makes it
    // executable.
    out.close();
    ::chmod(path.c_str(), 0755);
}

}  // namespace fakes
