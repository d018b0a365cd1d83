// The window's page→program messages over any text, as the page's handler receives them: a
// malformed message or one from another document is dropped with nothing run and nothing sent
// back; a well-formed one gets exactly one reply, under its own id, and everything that goes
// back to the page is one JSON array of valid UTF-8. The first byte of the input picks the
// document and whether a command table is behind the link; the rest is the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "jsonutil.hpp"
#include "logging.hpp"
#include "platform/page_channel.hpp"
#include "unicode.hpp"

namespace {

using nlohmann::json;
using namespace page_channel;

constexpr std::uint64_t kMaxId = std::uint64_t{1} << 53;
constexpr std::string_view kDevOrigin = "http://localhost:5173";
constexpr std::string_view kDocuments[] = {
    "quillet://app/index.html", "http://localhost:5173/", "quillet://app.evil/index.html", "quillet://app",
    "https://example.com/",     "",                       "quillet://app@x/",              "http://localhost:51730/",
};

bool is_whole(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= kMaxId;
    return v.is_number_integer() && v.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v.get<std::int64_t>()) <= kMaxId;
}

// What the parser promises of a message it accepts: it came from one strict JSON object of
// exactly "id", "args" and one of "cmd" and "shell", and hands on those values unchanged.
void check_parsed(std::string_view text, const Incoming& message) {
    FUZZ_CHECK(unicode::is_valid_utf8(text), "an accepted message is valid UTF-8");
    auto parsed = jsonutil::parse_strict(text);
    FUZZ_CHECK(parsed.ok() && parsed->is_object() && parsed->size() == 3, "an accepted message is one object of three");
    const json& j = *parsed;
    FUZZ_CHECK(j.contains("id") && j.contains("args") && is_whole(j["id"]) && j["args"].is_string(),
               "an accepted message has a whole id and text arguments");
    if (const auto* call = std::get_if<CommandCall>(&message)) {
        FUZZ_CHECK(j.contains("cmd") && j["cmd"] == call->cmd && j["args"] == call->args &&
                       j["id"].get<std::uint64_t>() == call->id,
                   "a command is handed on unchanged");
    } else {
        const auto& shell = std::get<ShellCall>(message);
        FUZZ_CHECK(j.contains("shell") && j["shell"] == shell.name && j["args"] == shell.args &&
                       j["id"].get<std::uint64_t>() == shell.id,
                   "a shell call is handed on unchanged");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (logging::silence(), true);
    (void)quiet;
    const std::uint8_t mode = size > 0 ? data[0] : 0;
    const std::string_view text(size > 0 ? reinterpret_cast<const char*>(data) + 1 : "", size > 0 ? size - 1 : 0);
    const std::string_view document = kDocuments[mode % std::size(kDocuments)];
    const bool with_commands = (mode & 0x80) == 0;

    const bool app = is_app_document(document, kDevOrigin);
    FUZZ_CHECK(app == (document.starts_with("quillet://app/") || document.starts_with("http://localhost:5173/")),
               "only the application's own documents are");

    auto message = parse(text);
    if (message) {
        check_parsed(text, *message);
    } else {
        FUZZ_CHECK(!message.error().display().empty(), "a refusal says why");
    }

    // Behind the link: commands echo their arguments and open every channel their arguments
    // name; the shell echoes the facility's name.
    auto queue = std::make_shared<DeliveryQueue>();
    std::set<std::uint64_t> named_channels;
    int runs = 0;
    Handlers handlers;
    if (with_commands) {
        handlers.command = [&](std::string_view cmd, std::string_view args, ChannelLookup lookup, ReplyFn reply) {
            ++runs;
            auto parsed = jsonutil::parse_strict(args);
            if (!parsed) {
                reply(false, jsonutil::dump(json("Command " + std::string(cmd) + ": " + parsed.error().display())));
                return;
            }
            if (parsed->is_object()) {
                for (const auto& [key, value] : parsed->items()) {
                    auto sender = lookup(value);
                    if (!sender) continue;
                    FUZZ_CHECK(value.is_object() && value.size() == 1 && is_whole(value["__channel"]),
                               "only {\"__channel\": c} opens a channel");
                    named_channels.insert(value["__channel"].get<std::uint64_t>());
                    FUZZ_CHECK((*sender)(jsonutil::dump(json{{"event", key}})), "a live page takes channel messages");
                }
            }
            reply(true, std::string(args));
        };
    }
    handlers.shell = [&](std::string_view name, std::string_view, ReplyFn reply) {
        ++runs;
        reply(true, jsonutil::dump(json(std::string(name))));
    };
    Link link(queue, std::move(handlers), std::string(kDevOrigin));

    const bool taken = link.receive(document, text);
    FUZZ_CHECK(taken == (app && message.ok()), "a message is taken only from the application, well-formed");
    const auto batch = queue->take_batch();
    if (!taken) {
        FUZZ_CHECK(!batch && runs == 0, "a dropped message runs nothing and sends nothing back");
        return 0;
    }

    FUZZ_CHECK(batch.has_value(), "a taken message is answered");
    FUZZ_CHECK(unicode::is_valid_utf8(*batch), "what goes to the page is valid UTF-8");
    auto sent = jsonutil::parse_strict(*batch);
    FUZZ_CHECK(sent.ok() && sent->is_array(), "what goes to the page is one JSON array");
    const std::uint64_t id = std::visit([](const auto& call) { return call.id; }, *message);
    const auto* shell = std::get_if<ShellCall>(&*message);
    int replies = 0;
    for (const auto& m : *sent) {
        FUZZ_CHECK(m.is_object(), "every message to the page is an object");
        if (m.contains("reply")) {
            ++replies;
            FUZZ_CHECK(m["reply"].is_number_unsigned() && m["reply"].get<std::uint64_t>() == id,
                       "the reply carries the message's id");
            FUZZ_CHECK(m.contains("ok") && m["ok"].is_boolean(), "a reply says whether it succeeded");
            const bool listed = shell && std::find(kShellFacilities.begin(), kShellFacilities.end(), shell->name) !=
                                             kShellFacilities.end();
            if (shell && !listed) {
                const json refused = {{"reply", id}, {"ok", false}, {"error", kNotAllowed}};
                FUZZ_CHECK(m == refused, "an unlisted facility is not allowed");
            }
            if (!shell && !with_commands) {
                const auto& call = std::get<CommandCall>(*message);
                FUZZ_CHECK(m["error"] == "Command " + call.cmd + " not found", "an unknown command is named back");
            }
        } else {
            FUZZ_CHECK(m.contains("channel") && m["channel"].is_number_unsigned() &&
                           named_channels.count(m["channel"].get<std::uint64_t>()) == 1,
                       "channel messages go only to channels the arguments named");
        }
    }
    FUZZ_CHECK(replies == 1, "exactly one reply");
    return 0;
}
