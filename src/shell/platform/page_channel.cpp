/*
 * Reads and checks what the page posts, writes the program's JSON messages, and queues everything
 * going back to the page. Link::receive checks the document's origin, marks the current page
 * ready, parses the text, and hands the call to a handler together with reply and channel
 * closures. Those closures hold the page number taken at arrival and a weak pointer to the shared
 * DeliveryQueue. Each push goes through that queue's one mutex and is refused once new_page has
 * moved the page number on. The window drains the queue with take_batch after the wake callback
 * fires.
 */
#include "platform/page_channel.hpp"

#include <algorithm>
#include <utility>

#include "jsonutil.hpp"
#include "logging.hpp"

namespace page_channel {

namespace {

// 2^53 = 9007199254740992 is the largest integer a JavaScript number holds exactly, so an id or
// channel above it could not match on the page.
constexpr std::uint64_t kMaxId = std::uint64_t{1} << 53;  // what a page's number holds exactly

// nlohmann stores non-negative numbers as unsigned and negative ones as signed; a float such as
// 1.0 is neither and is refused. For example, -1 and 2^53+1 give nullopt, while 0 and 2^53 pass.
std::optional<std::uint64_t> whole_number(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= kMaxId) return n;
    } else if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 0 && static_cast<std::uint64_t>(n) <= kMaxId) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

// Quotes and escapes through nlohmann, so `Command a"b not found` becomes a valid JSON string for
// an error or event name.
std::string json_string(std::string_view text) { return jsonutil::dump(nlohmann::json(std::string(text))); }

}  // namespace

Result<Incoming> parse(std::string_view text) {
    auto parsed = jsonutil::parse_strict(text);
    if (!parsed) return error::Error::other("not JSON: " + parsed.error().display());
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return error::Error::other("not an object");
    const bool is_cmd = j.contains("cmd");
    const bool is_shell = j.contains("shell");
    if (is_cmd == is_shell) return error::Error::other("needs exactly one of \"cmd\" and \"shell\"");
    // Coming after the exclusivity check, three members means id, args and one name, with nothing
    // extra. {"id":1,"cmd":"x","other":2} still passes here and fails on the next check.
    if (j.size() != 3) return error::Error::other("unexpected members");
    const auto id_it = j.find("id");
    const auto args_it = j.find("args");
    if (id_it == j.end() || args_it == j.end()) return error::Error::other("needs \"id\" and \"args\"");
    const auto id = whole_number(*id_it);
    if (!id) return error::Error::other("\"id\" is not a whole number");
    if (!args_it->is_string()) return error::Error::other("\"args\" is not a string");
    const nlohmann::json& name = is_cmd ? j["cmd"] : j["shell"];
    if (!name.is_string()) return error::Error::other("the name is not a string");
    if (is_cmd) return Incoming(CommandCall{*id, name.get<std::string>(), args_it->get<std::string>()});
    return Incoming(ShellCall{*id, name.get<std::string>(), args_it->get<std::string>()});
}

bool is_app_document(std::string_view uri, std::string_view dev_origin) {
    auto under = [&](std::string_view origin) {
        if (origin.empty() || uri.size() <= origin.size() || !uri.starts_with(origin)) return false;
        return uri[origin.size()] == '/';  // the origin ends where the path starts
    };
    return under(kAppOrigin) || under(dev_origin);
}

std::string reply_ok(std::uint64_t id, std::string_view value_json) {
    // The id is written with to_string and `value_json` is appended unchecked. For example,
    // reply_ok(7, "true") gives {"reply":7,"ok":true,"value":true}.
    std::string out = "{\"reply\":" + std::to_string(id) + ",\"ok\":true,\"value\":";
    out += value_json;
    out += '}';
    return out;
}

std::string reply_error(std::uint64_t id, std::string_view error_json) {
    std::string out = "{\"reply\":" + std::to_string(id) + ",\"ok\":false,\"error\":";
    out += error_json;
    out += '}';
    return out;
}

std::string channel_message(std::uint64_t channel, std::string_view message_json) {
    std::string out = "{\"channel\":" + std::to_string(channel) + ",\"message\":";
    out += message_json;
    out += '}';
    return out;
}

std::string event_message(std::string_view name, std::string_view payload_json) {
    std::string out = "{\"event\":" + json_string(name) + ",\"payload\":";
    out += payload_json;
    out += '}';
    return out;
}

// ---- DeliveryQueue ----

DeliveryQueue::DeliveryQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

std::uint64_t DeliveryQueue::page() const {
    std::lock_guard lock(mu_);
    return page_;
}

void DeliveryQueue::new_page() {
    std::lock_guard lock(mu_);
    // Raising the number makes push refuse any later reply or channel message whose closure still
    // holds the old page.
    ++page_;
    ready_ = false;
    queue_.clear();
}

void DeliveryQueue::mark_ready(std::uint64_t page) {
    bool waiting = false;
    {
        std::lock_guard lock(mu_);
        // Only the current page, and only its first post, counts. push did not wake while the page
        // was unready, so the wake here is what starts a drain of messages already waiting.
        if (page != page_ || ready_) return;
        ready_ = true;
        waiting = !queue_.empty();
    }
    // The callback runs after the lock is released, so a wake that reaches back into the queue
    // cannot deadlock on the non-recursive mutex.
    if (waiting && wake_) wake_();
}

bool DeliveryQueue::push(std::uint64_t page, std::string message) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (page != page_) return false;
        // Only the change from empty to non-empty while ready wakes; later pushes join the drain
        // that wake already scheduled.
        wake = queue_.empty() && ready_;
        queue_.push_back(std::move(message));
    }
    if (wake && wake_) wake_();
    return true;
}

void DeliveryQueue::push_broadcast(std::string message) {
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        // Broadcasts carry no page number, so they go to whatever page is current.
        wake = queue_.empty() && ready_;
        queue_.push_back(std::move(message));
        // Statuses keep coming while no page takes them (indexing publishes one per file).
        if (!ready_ && queue_.size() > kMaxWaiting) queue_.pop_front();
    }
    if (wake && wake_) wake_();
}

std::optional<std::string> DeliveryQueue::take_batch() {
    std::deque<std::string> taken;
    {
        std::lock_guard lock(mu_);
        // Returning early leaves the messages in place for the page once it is ready.
        if (!ready_) return std::nullopt;
        taken.swap(queue_);
    }
    if (taken.empty()) return std::nullopt;
    // The reserve is two brackets plus each message and one comma. For "a" and "bc" it is 2+2+3=7,
    // and the output "[a,bc]" is 6.
    std::size_t size = 2;
    for (const auto& m : taken) size += m.size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i > 0) out += ',';
        out += taken[i];
    }
    out += ']';
    return out;
}

std::size_t DeliveryQueue::discard() {
    std::lock_guard lock(mu_);
    // Leaves page_ and ready_ as they are.
    const std::size_t n = queue_.size();
    queue_.clear();
    return n;
}

// ---- Link ----

Link::Link(std::shared_ptr<DeliveryQueue> queue, Handlers handlers, std::string dev_origin)
    : queue_(std::move(queue)), handlers_(std::move(handlers)), dev_origin_(std::move(dev_origin)) {}

bool Link::receive(std::string_view document_uri, std::string_view text) {
    auto log = logging::get("vantel_lib::window");
    if (!is_app_document(document_uri, dev_origin_)) {
        log->warn("message from a document not of the application ({}) dropped", document_uri);
        return false;
    }
    // Only a page whose script is in place can post: its receiver exists too.
    const std::uint64_t page = queue_->page();
    // Marking ready comes before parsing, so even a malformed post shows that the page's script,
    // and so its receiver, is in place.
    queue_->mark_ready(page);
    auto message = parse(text);
    if (!message) {
        log->warn("malformed message from the page dropped: {}", message.error().display());
        return false;
    }
    // The closures hold only a weak pointer: a reply that arrives after the queue is gone does
    // nothing.
    std::weak_ptr<DeliveryQueue> weak = queue_;
    if (auto* call = std::get_if<CommandCall>(&*message)) {
        const std::uint64_t id = call->id;
        ChannelLookup lookup = [weak, page](const nlohmann::json& value) -> std::optional<EventSender> {
            // Only an object with exactly one member, "__channel", holding a whole number becomes
            // a channel. Anything else stays an ordinary argument.
            if (!value.is_object() || value.size() != 1 || !value.contains("__channel")) return std::nullopt;
            const auto channel = whole_number(value["__channel"]);
            if (!channel) return std::nullopt;
            return EventSender([weak, page, channel = *channel](const std::string& event_json) {
                auto q = weak.lock();
                // False when the queue is gone or the page has changed, which lets a command stop
                // sending.
                return q && q->push(page, channel_message(channel, event_json));
            });
        };
        ReplyFn reply = [weak, page, id](bool ok, std::string json_text) {
            if (auto q = weak.lock()) q->push(page, ok ? reply_ok(id, json_text) : reply_error(id, json_text));
        };
        if (!handlers_.command) {
            // The call is still answered, so the page's promise settles; true because the message
            // itself was valid.
            reply(false, json_string("Command " + call->cmd + " not found"));
            return true;
        }
        handlers_.command(call->cmd, call->args, std::move(lookup), std::move(reply));
        return true;
    }
    const auto& call = std::get<ShellCall>(*message);
    const std::uint64_t id = call.id;
    ReplyFn reply = [weak, page, id](bool ok, std::string json_text) {
        if (auto q = weak.lock()) q->push(page, ok ? reply_ok(id, json_text) : reply_error(id, json_text));
    };
    // The list is checked before the handler, so a name outside kShellFacilities never reaches it,
    // even when a handler is set.
    const bool listed = std::find(kShellFacilities.begin(), kShellFacilities.end(), call.name) != kShellFacilities.end();
    if (!listed || !handlers_.shell) {
        log->warn("shell facility {} refused", call.name);
        reply(false, json_string(kNotAllowed));
        return true;
    }
    handlers_.shell(call.name, call.args, std::move(reply));
    return true;
}

void Link::broadcast(std::string_view name, std::string_view payload_json) {
    queue_->push_broadcast(event_message(name, payload_json));
}

}  // namespace page_channel
