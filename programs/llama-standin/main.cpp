// llama-standin: an embedding server for machines without llama-server and its model. It takes
// llama-server's command line and answers its HTTP API on the loopback interface:
// GET /health, GET /v1/models and POST /v1/embeddings with deterministic feature-hashed vectors
// (768 numbers per input). Chat requests get an OpenAI-style error: it only embeds.
//
// Started by the program with a lease file named in the environment (`lease::kWatchEnv`), it
// serves for as long as any program holds a lease on that file and ends when none is left, so it
// never outlives the programs that use it, not even after they crash.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/feature_hash.hpp"
#include "platform/lease.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kDims = 768;

std::string openai_error(int code, std::string_view message, std::string_view type) {
    return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}}.dump();
}

void fail(httplib::Response& res, int code, std::string_view message, std::string_view type) {
    res.status = code;
    res.set_content(openai_error(code, message, type), "application/json");
}

// The texts of an embeddings request: "input" (or "content") as one text or a list of texts.
bool read_inputs(const json& body, std::vector<std::string>& out) {
    if (!body.is_object()) return false;
    auto it = body.find("input");
    if (it == body.end()) it = body.find("content");
    if (it == body.end()) return false;
    if (it->is_string()) {
        out.push_back(it->get<std::string>());
        return true;
    }
    if (!it->is_array() || it->empty()) return false;
    for (const auto& x : *it) {
        if (!x.is_string()) return false;
        out.push_back(x.get<std::string>());
    }
    return true;
}

void usage() {
    std::fputs("usage: llama-standin [-m MODEL] [--host HOST] [--port PORT] [llama-server options]\n",
               stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // llama-server's options that take a value, and those that do not. Their values are
    // accepted and, apart from the address and the model's name, have no effect here.
    static const std::set<std::string_view> kWithValue = {
        "-m",         "--model",    "--host",  "--port",       "--pooling", "-ngl",          "--n-gpu-layers",
        "-c",         "--ctx-size", "-b",      "--batch-size", "-ub",       "--ubatch-size", "-np",
        "--parallel", "-a",         "--alias", "-t",           "--threads"};
    static const std::set<std::string_view> kFlags = {"--embeddings", "--embedding", "--jinja"};

    std::string model_id = "llama-standin";
    std::string host = "127.0.0.1";
    int port = 8080;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage();
            return 0;
        }
        if (kFlags.count(arg) != 0) continue;
        if (kWithValue.count(arg) == 0 || i + 1 >= argc) {
            std::fprintf(stderr, "error: invalid argument: %s\n", argv[i]);
            usage();
            return 1;
        }
        std::string value = argv[++i];
        if (arg == "-m" || arg == "--model") {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(value, ec)) {
                std::fprintf(stderr, "error: failed to load model '%s'\n", value.c_str());
                return 1;
            }
            model_id = std::filesystem::path(value).filename().string();
        } else if (arg == "-a" || arg == "--alias") {
            model_id = value;
        } else if (arg == "--host") {
            host = value;
        } else if (arg == "--port") {
            char* end = nullptr;
            long p = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || p < 0 || p > 65535) {
                std::fprintf(stderr, "error: invalid port: %s\n", value.c_str());
                return 1;
            }
            port = static_cast<int>(p);
        }
    }

    if (const char* lease_file = std::getenv(lease::kWatchEnv); lease_file != nullptr && *lease_file != '\0') {
        // Watched before serving: a starter that is already gone leaves nothing to serve.
        std::thread([file = std::filesystem::path(lease_file)] {
            auto waited = lease::wait_until_unused(file);
            if (!waited) {
                std::fprintf(stderr, "error: cannot watch the programs that use this server: %s\n",
                             waited.error().display().c_str());
                std::_Exit(1);
            }
            // No program uses the server any more. Ending at once, with the file still held
            // alone (the descriptor goes with the process), means the next program to come finds
            // it gone, never half-way gone.
            std::_Exit(0);
        }).detach();
    }

    httplib::Server server;
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });
    server.Get("/v1/models", [&model_id](const httplib::Request&, httplib::Response& res) {
        json reply{
            {"models", {{{"name", model_id}, {"model", model_id}}}},
            {"object", "list"},
            {"data", {{{"id", model_id}, {"object", "model"}, {"created", 0}, {"owned_by", "llamacpp"}}}}};
        res.set_content(reply.dump(), "application/json");
    });
    auto embeddings = [&model_id](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        std::vector<std::string> inputs;
        if (body.is_discarded() || !read_inputs(body, inputs)) {
            fail(res, 400, "\"input\" must be a text or a non-empty list of texts", "invalid_request_error");
            return;
        }
        json data = json::array();
        std::size_t words = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            words += inputs[i].size() / 4 + 1;
            data.push_back({{"embedding", feature_hash::embed(inputs[i], kDims)},
                            {"index", i},
                            {"object", "embedding"}});
        }
        auto named = body.find("model");
        json reply{
            {"model", named != body.end() && named->is_string() ? named->get<std::string>() : model_id},
            {"object", "list"},
            {"usage", {{"prompt_tokens", words}, {"total_tokens", words}}},
            {"data", std::move(data)}};
        res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    };
    server.Post("/v1/embeddings", embeddings);
    server.Post("/embeddings", embeddings);
    auto chat = [](const httplib::Request&, httplib::Response& res) {
        fail(res, 501,
             "This server only computes embeddings (llama-standin); it cannot answer chat requests.",
             "not_supported_error");
    };
    server.Post("/v1/chat/completions", chat);
    server.Post("/chat/completions", chat);
    server.Post("/v1/completions", chat);
    server.Post("/completion", chat);

    // Headers and body go out in separate writes; without this each reply waits for the
    // client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    if (!server.bind_to_port(host, port)) {
        std::fprintf(stderr, "error: couldn't bind HTTP server socket, hostname: %s, port: %d\n",
                     host.c_str(), port);
        return 1;
    }
    std::fprintf(stderr, "llama-standin: serving embeddings of %zu numbers on http://%s:%d\n", kDims,
                 host.c_str(), port);
    return server.listen_after_bind() ? 0 : 1;
}
