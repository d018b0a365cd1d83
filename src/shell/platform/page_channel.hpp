// The channel between the window's page and the program: the message format, the rules for what
// the page may send, and the one queue through which everything goes back to the page.
//
// The protocol. Every message is one JSON text.
//
// Page → program, one text per `postMessage` to the handler "quillet":
//   {"id": n, "cmd": "name", "args": "<the arguments' JSON text>"}
//       a command of the command table; a channel is written in the arguments as
//       {"__channel": c}, c a number the page chose;
//   {"id": n, "shell": "name", "args": "<JSON text>"}
//       one of the shell's facilities (`kShellFacilities`), any other name is answered
//       "not allowed".
//   n and c are whole numbers from 0 to 2^53; no other member is allowed.
//
// Program → page, a batch at a time: one JSON array of messages handed to the page's receiver
// as a string:
//   {"reply": n, "ok": true, "value": <the result>}
//   {"reply": n, "ok": false, "error": "text"}            the bare error string
//   {"channel": c, "message": <one event, as the command wrote it>}
//   {"event": "name", "payload": <the broadcast's value>}
//
// Order: everything goes through one first-in-first-out queue, so a question's events reach the
// page before its reply and broadcasts in the order they were made.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/channel.hpp"
#include "error.hpp"

namespace page_channel {

// The only origin whose documents may talk to the program.
inline constexpr std::string_view kAppOrigin = "quillet://app";

// The facilities of the shell the page may call, and nothing else.
inline constexpr std::array<std::string_view, 5> kShellFacilities = {"version", "setTheme", "openFile", "openFolder",
                                                                     "saveFile"};

// The answer to a shell call outside the list.
inline constexpr std::string_view kNotAllowed = "not allowed";

struct CommandCall {
    std::uint64_t id = 0;
    std::string cmd;
    std::string args;  // the arguments' JSON text, unchanged
};

struct ShellCall {
    std::uint64_t id = 0;
    std::string name;
    std::string args;  // JSON text, unchanged
};

using Incoming = std::variant<CommandCall, ShellCall>;

// Reads one message of the page. Fails, with the reason for the log, on anything but one object
// holding exactly "id", "args" and one of "cmd" and "shell" of the types above.
Result<Incoming> parse(std::string_view text);

// Whether `uri` is a document of the application: on `kAppOrigin`, or on `dev_origin` when it is
// not empty (development runs). Compares the scheme and host exactly, so "quillet://app.evil/" or
// "quillet://app@x/" are not.
bool is_app_document(std::string_view uri, std::string_view dev_origin = {});

// The program's messages. `value_json`, `error_json`, `message_json` and `payload_json` are
// already JSON texts and are written unchanged.
std::string reply_ok(std::uint64_t id, std::string_view value_json);
std::string reply_error(std::uint64_t id, std::string_view error_json);
std::string channel_message(std::uint64_t channel, std::string_view message_json);
std::string event_message(std::string_view name, std::string_view payload_json);

// The one queue to the page. Thread-safe. Each message belongs to the page (document) that was
// current when its command arrived; when a new page comes, the messages of the old one still
// waiting are dropped, and later ones addressed to it are refused.
//
// A page takes messages only once its receiver exists: until the current page is marked ready,
// messages wait in the queue instead of going to a document that cannot take them (the window's
// first, empty document, or a new one whose script has not run yet). Broadcasts made before any
// page was ready are dropped with the page they waited for: an event nobody listens to is lost.
// While no page is ready only broadcasts can wait (a page that posts is ready), and only the
// newest `kMaxWaiting` of them are kept.
class DeliveryQueue {
public:
    static constexpr std::size_t kMaxWaiting = 256;

    // `wake` is called, on the pushing thread, each time the queue goes from empty to not
    // empty while the page is ready, and by `mark_ready` when messages wait; it must not block
    // (the window schedules a drain on its main loop).
    explicit DeliveryQueue(std::function<void()> wake = {});

    // The current page's number.
    std::uint64_t page() const;
    // A new document: drops what waits for the old one; the new one is not ready yet.
    void new_page();
    // Page `page` can take messages now (its receiver exists). Nothing when that page has gone.
    void mark_ready(std::uint64_t page);
    // Queues `message` for page `page`; false (dropped) when that page has gone.
    bool push(std::uint64_t page, std::string message);
    // Queues a broadcast for whatever page is current.
    void push_broadcast(std::string message);
    // The waiting messages, in the order pushed, as one JSON array text; none when empty or
    // while the page is not ready.
    std::optional<std::string> take_batch();
    // Drops what waits (the page is going away; nothing can take it any more). The number dropped.
    std::size_t discard();

private:
    mutable std::mutex mu_;
    std::function<void()> wake_;
    std::deque<std::string> queue_;
    std::uint64_t page_ = 1;
    bool ready_ = false;
};

// The command layer's reply and channel types, which the page's messages carry.
using commands::ChannelLookup;
using commands::EventSender;
using commands::ReplyFn;

// Where received messages go.
struct Handlers {
    // A command of the table, with its arguments' text unchanged and the lookup that turns
    // {"__channel": c} into a channel; must reply exactly once, on any thread.
    std::function<void(std::string_view cmd, std::string_view args, ChannelLookup lookup, ReplyFn reply)> command;
    // A facility of `kShellFacilities`, called on the main loop; must reply exactly once.
    std::function<void(std::string_view name, std::string_view args, ReplyFn reply)> shell;
};

// The receiving end: checks each message and routes it; its replies and channel messages go
// into the queue.
class Link {
public:
    Link(std::shared_ptr<DeliveryQueue> queue, Handlers handlers, std::string dev_origin = {});

    // A message posted by the page whose current document is `document_uri`. Main loop only.
    // False, with a warning logged and nothing run, when the document is not the application's
    // or the message is not well-formed.
    bool receive(std::string_view document_uri, std::string_view text);

    // A broadcast ("index-status", "chat-model") for the page. Any thread.
    void broadcast(std::string_view name, std::string_view payload_json);

    DeliveryQueue& queue() { return *queue_; }

private:
    std::shared_ptr<DeliveryQueue> queue_;
    Handlers handlers_;
    std::string dev_origin_;
};

// The script injected at document start into the top frame of the application's documents: it
// defines the frozen `window.__QUILLET__` (invoke, Channel, listen, version, setTheme, openFile,
// openFolder, saveFile, materials, platform) and the receiver the window hands batches to.
std::string_view user_script();
// The receiver's name, as the window calls it with the batch text as its argument "batch".
inline constexpr std::string_view kDeliverCall = "window.__QUILLET_DELIVER__(batch)";
// The script message handler's name.
inline constexpr std::string_view kHandlerName = "quillet";

}  // namespace page_channel
