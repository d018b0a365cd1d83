// The cloud back-end the user connects: which provider, which model, and the API key, which
// lives in the system's key store and never in a settings file, a log or a command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude.hpp"
#include "error.hpp"
#include "llm.hpp"
#include "platform/http.hpp"
#include "platform/keychain.hpp"

namespace cloud {

// ---- Providers ----

enum class Provider { Anthropic, Gemini, OpenAI, ClaudeCode };

// The text that stands for the provider in "cloud.json" and in commands: "anthropic", "gemini",
// "openai", "claude-code".
std::string_view provider_text(Provider p);
// The name shown in labels and messages: "Claude", "Gemini", "OpenAI", "Claude Code".
std::string_view display_name(Provider p);
// The provider a text stands for; nothing for any other text.
std::optional<Provider> provider_from_text(std::string_view text);
// Reads a provider from a JSON value; an `Other` failure naming the value when it is not one of
// the four texts. Never throws.
Result<Provider> provider_from_json(const nlohmann::json& value);

// The model a provider uses when the settings name none: fixed for Anthropic and Claude Code,
// the first offered model (or the empty text) for Gemini and OpenAI.
std::string default_model(Provider p, const std::vector<std::string>& models);

// ---- Settings and the key ----

// The key store item holding the API key: one per user, whatever the provider.
inline constexpr std::string_view kKeyService = "app.quillet.Quillet";
inline constexpr std::string_view kKeyAccount = "cloud-api-key";

// The connected cloud back-end. Nothing connected is the default. A plain value: copy it freely;
// load and save block on the file and the key store, and nothing here locks.
struct CloudSettings {
    std::optional<Provider> provider;
    // Filled from the key store on load; never written to the file.
    std::optional<std::string> api_key;
    // None: the provider's default model.
    std::optional<std::string> model;
    // The model ids offered for this provider.
    std::vector<std::string> models;

    // Reads "cloud.json". Never fails: a file that cannot be read or parsed gives the defaults, as
    // does one that is no regular file of at most `profile::kMaxSettingsBytes` (opened without
    // waiting, so a FIFO there holds nobody); the file is left as it is.
    // A key found in the file (written by an older build) is moved into the key store and the
    // file rewritten without it; while the store refuses it the file keeps it, made private, and
    // the returned settings carry it. Otherwise, with a provider set, the key comes from the
    // store; any store failure just leaves the key unset.
    static CloudSettings load(const std::filesystem::path& path,
                              keychain::KeyStore& store = keychain::system_store());

    // Stores the key (or removes it when there is none), then writes the file. A store failure is
    // an `Other` failure with a sentence for the user, and the file is then left as it was; the
    // file's own failure is `Io`.
    Status save(const std::filesystem::path& path, keychain::KeyStore& store = keychain::system_store()) const;

    // Writes the file only, privately and atomically (`profile::write_private`), with "apiKey"
    // null. Failures are `Io`.
    Status write_file(const std::filesystem::path& path) const;

    // The masked key shown to the user: its first 3 characters, "…" and its last 4; none
    // without a key.
    std::optional<std::string> key_hint() const;

    bool operator==(const CloudSettings&) const = default;
};

// ---- Requests ----

// Where each provider's API lives. The defaults are the providers' public HTTPS hosts; tests
// point them at loopback servers.
struct Endpoints {
    std::string anthropic = "https://api.anthropic.com/v1";
    std::string gemini = "https://generativelanguage.googleapis.com/v1beta/openai";
    std::string openai = "https://api.openai.com/v1";
};

// Where each provider lists its models, for proving a key. The defaults are the providers'
// public HTTPS hosts; tests point them at loopback servers. The paths and queries are appended:
// Anthropic "/v1/models?limit=100", Gemini "/v1beta/models?pageSize=1000", OpenAI "/models"
// (after the OpenAI API base).
struct ListEndpoints {
    std::string anthropic = "https://api.anthropic.com";
    std::string gemini = "https://generativelanguage.googleapis.com";
    std::string openai = "https://api.openai.com/v1";
};

// How long and how much each provider may answer. Past a bound the request fails with the
// provider named ("OpenAI did not answer within 65 s"); the extractor then retries later, as for
// a provider out of reach, and a question ends with that sentence.
struct Limits {
    // A one-shot answer may take `one_shot_base` plus `one_shot_per_token` for each token asked
    // for (a provider writing at least 50 tokens a second): about 65 s for a rewrite, 220 s for
    // a conversation read for promises (8,000 tokens).
    std::chrono::milliseconds one_shot_base{60'000};
    std::chrono::milliseconds one_shot_per_token{20};
    // A streamed answer fails once it brings less than a byte a second for this long: a
    // reasoning model may think in silence before its first token, and only Anthropic sends
    // keep-alive events meanwhile.
    std::chrono::seconds stream_low_speed{120};
    // The largest reply body: a 16,000-token answer streamed as events is about 3 MB.
    std::size_t max_reply_bytes = 16u << 20;
    // The Claude Code tool's one-shot run, writing the prompt included.
    std::chrono::milliseconds tool_timeout{60'000};
};

// The statistics of a streamed answer and whether the stop test ended it.
struct StreamEnd {
    // {"duration_ms", "engine": "cloud", "label"}, in that order.
    nlohmann::ordered_json stats;
    bool stopped = false;
};

// A ready cloud back-end built from the settings for one task. Read-only once built: one value
// may serve concurrent requests from any thread. Every request blocks its thread until the
// provider has answered (run it on a blocking thread).
class Cloud {
public:
    // Fails with a sentence when nothing is connected, or when the Claude Code tool is gone.
    static Result<Cloud> create(const CloudSettings& settings, const std::filesystem::path& sandbox,
                                Endpoints endpoints = {}, Limits limits = {});
    // A Claude Code back-end on a given tool, without looking for it (for tests and tools).
    static Cloud with_claude(const CloudSettings& settings, claude::Claude tool,
                             std::shared_ptr<process::Runner> runner = nullptr);

    Provider provider() const { return provider_; }
    const std::string& model() const { return model_; }
    // "{display name} · {model id after its last '/'}".
    std::string label() const;

    http::Request anthropic_request(const std::vector<llm::ChatMessage>& messages, bool stream,
                                    std::uint32_t max_tokens) const;
    http::Request openai_request_with(const std::vector<llm::ChatMessage>& messages, bool stream,
                                      std::uint32_t max_tokens, bool json_mode) const;

    // A one-shot answer, trimmed (empty when the reply carries no text). `stop`, asked every
    // 100 ms, abandons the request (an `Http` failure, `http::Bound::Stopped`; the Claude Code
    // tool is ended).
    Result<std::string> complete(const std::vector<llm::ChatMessage>& messages, std::uint32_t max_tokens,
                                 const llm::StopTest& stop = {}) const;
    // A one-shot answer meant to hold one JSON object; JSON mode where the provider has it.
    Result<std::string> complete_json(const std::vector<llm::ChatMessage>& messages,
                                      std::uint32_t max_tokens) const;
    // Streams an answer: text and reasoning go to their handlers as they arrive, on the calling
    // thread; `stop` is asked at least every 250 ms. Text handed on before a failure stays handed on.
    Result<StreamEnd> stream(const std::vector<llm::ChatMessage>& messages, const llm::TextHandler& on_text,
                             const llm::TextHandler& on_reasoning, const llm::StopTest& stop) const;

private:
    Cloud() = default;

    Provider provider_ = Provider::Anthropic;
    std::string key_;
    std::string model_;
    std::optional<claude::Claude> claude_;
    std::shared_ptr<process::Runner> runner_;
    std::shared_ptr<http::Client> client_;
    Endpoints endpoints_;
    Limits limits_;

    // The bounds of a one-shot request asking for `max_tokens`.
    http::Request bounded(http::Request req, std::uint32_t max_tokens) const;
};

// The response unchanged when its status is 2xx; otherwise an `Other` failure with a sentence
// for the user built from the status and the body's error message.
Result<http::Response> check(http::Response response, Provider provider);

// The standard reason phrase of an HTTP status code ("Not Found"); nothing for a code without one.
std::optional<std::string_view> reason_phrase(long status);

// ---- Connecting and model lists ----

// Proves `key` by listing the provider's models with it (20 s for the whole request) and returns
// the chat models to offer (`chat_models`). A request that cannot be sent, or a reply that is not
// JSON, is `Http`; a refusal is `check`'s sentence. Blocks: run it on a blocking thread.
// Anthropic, Gemini and OpenAI only; Claude Code has no key (its fixed list is returned).
Result<std::vector<std::string>> validate_key(Provider provider, std::string_view key,
                                              const ListEndpoints& endpoints = {});

// The models to offer from the ids a provider listed: Anthropic's and Claude Code's fixed lists,
// or OpenAI's and Gemini's chat models, best first and at most 40.
std::vector<std::string> chat_models(Provider provider, const std::vector<std::string>& ids);

// The ids of a Gemini model-list reply whose models can generate content, without "models/".
std::vector<std::string> gemini_chat_ids(const nlohmann::json& reply);

// How much a model id is preferred in the offered list; higher first.
unsigned rank(Provider provider, std::string_view id);

}  // namespace cloud
