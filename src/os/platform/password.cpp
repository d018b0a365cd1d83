/*
 * Checks the current user's password through PAM. A conversation callback hands PAM's prompts to a
 * Prompt and keeps PAM's error messages. check starts a transaction, calls pam_authenticate up to
 * kAttempts times, and learns through the shared Conversation whether the user cancelled and what
 * PAM last said. Secret keeps the password in a heap buffer of its own, overwritten on wipe, on
 * move-assignment and on destruction. PAM gets a strdup copy, and the Secret is wiped at once.
 * can_start only tests whether a transaction begins.
 */
#include "platform/password.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

namespace password {

// One extra byte holds the terminator. Embedded NULs are copied, but c_str stops at the first of
// them.
Secret::Secret(std::string_view text) : data_(new char[text.size() + 1]), size_(text.size()) {
    std::memcpy(data_.get(), text.data(), text.size());
    data_[text.size()] = 0;
}

Secret::~Secret() { wipe(); }

// The source keeps a null buffer and size 0, so its destructor has nothing to wipe.
Secret::Secret(Secret&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        // The held bytes are overwritten before they are released and replaced.
        wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

void Secret::wipe() {
    // size_ + 1 covers the terminator as well.
    if (data_) ::explicit_bzero(data_.get(), size_ + 1);
    data_.reset();
    size_ = 0;
}

std::string current_user() {
    // Fixed 16 KiB buffer: an entry that does not fit makes getpwuid_r fail, and the result is
    // empty.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name != nullptr ? found->pw_name : "";
}

namespace {

// What the conversation shares with the check around it.
struct Conversation {
    // These point at check's locals and are valid only for that transaction.
    Prompt* prompt = nullptr;
    const std::string* reason = nullptr;
    bool retry = false;
    bool cancelled = false;
    std::string last_error;
};

void free_replies(pam_response* replies, int count) {
    if (replies == nullptr) return;
    for (int i = 0; i < count; ++i) {
        if (replies[i].resp != nullptr) {
            ::explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
            std::free(replies[i].resp);
        }
    }
    std::free(replies);
}

// Answers PAM's questions: every prompt is our password prompt; error messages are kept as the
// failure's text; information is dropped. A cancelled prompt ends the conversation.
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
    auto* conv = static_cast<Conversation*>(data);
    // PAM_MAX_NUM_MSG bounds the batch; an empty or oversized batch is refused.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    if (out == nullptr) {
        // Some modules send messages without room for a reply: only messages can be taken.
        for (int i = 0; i < count; ++i) {
            const pam_message* m = messages[i];
            // Without a reply array a prompt cannot be answered, so the batch fails.
            if (m->msg_style == PAM_PROMPT_ECHO_OFF || m->msg_style == PAM_PROMPT_ECHO_ON) return PAM_CONV_ERR;
            if (m->msg_style == PAM_ERROR_MSG && m->msg != nullptr && *m->msg != 0) conv->last_error = m->msg;
        }
        return PAM_SUCCESS;
    }
    *out = nullptr;
    // calloc zeroes the array, so replies not filled in stay null and free_replies skips them. The
    // memory comes from calloc and strdup because PAM releases it with free.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message* m = messages[i];
        switch (m->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON: {
                // Once cancelled, later prompts in the same round fail without asking again.
                if (conv->cancelled) {
                    free_replies(replies, count);
                    return PAM_CONV_ERR;
                }
                std::optional<Secret> secret;
                try {
                    secret = conv->prompt->ask(*conv->reason, conv->retry);
                } catch (...) {
                    secret.reset();
                }
                if (!secret) {
                    // check reads this flag after pam_authenticate returns.
                    conv->cancelled = true;
                    free_replies(replies, count);
                    return PAM_CONV_ERR;
                }
                // PAM frees the reply (overwriting it first); our copy goes at once.
                replies[i].resp = ::strdup(secret->c_str());
                secret->wipe();
                if (replies[i].resp == nullptr) {
                    free_replies(replies, count);
                    return PAM_BUF_ERR;
                }
                break;
            }
            case PAM_ERROR_MSG:
                if (m->msg != nullptr && *m->msg != 0) conv->last_error = m->msg;
                break;
            default:
                break;
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

std::string describe(pam_handle_t* handle, int rc) {
    const char* text = ::pam_strerror(handle, rc);
    return text != nullptr ? text : "";
}

}  // namespace

Check check(std::string_view service, const std::string& reason, Prompt& prompt) {
    const std::string user = current_user();
    // With no user name, PAM is never started, and the check fails with an empty message.
    if (user.empty()) return {Outcome::Failed, ""};
    Conversation conv;
    conv.prompt = &prompt;
    conv.reason = &reason;
    const pam_conv pc{converse, &conv};
    pam_handle_t* handle = nullptr;
    const std::string name(service);
    int rc = ::pam_start(name.c_str(), user.c_str(), &pc, &handle);
    if (rc != PAM_SUCCESS) {
        // The message is taken before pam_end, while pam_strerror can still use the handle.
        Check failed{Outcome::Failed, describe(handle, rc)};
        if (handle != nullptr) ::pam_end(handle, rc);
        return failed;
    }
    Check result;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Only the second and later attempts pass retry, so the prompt can say the last password
        // was wrong.
        conv.retry = attempt > 0;
        // Cleared so an error from an earlier attempt is not reported for this one.
        conv.last_error.clear();
        rc = ::pam_authenticate(handle, 0);
        // Checked before rc: a cancelled conversation makes PAM return a failure code, which
        // becomes Cancelled rather than Failed.
        if (conv.cancelled) {
            result = {Outcome::Cancelled, ""};
            break;
        }
        if (rc == PAM_SUCCESS) {
            result = {Outcome::Confirmed, ""};
            break;
        }
        // Only a wrong password asks again. With kAttempts 3, attempts 0 and 1 continue, and a
        // third PAM_AUTH_ERR fails with PAM's last error message, or else pam_strerror's text.
        if (rc == PAM_AUTH_ERR && attempt + 1 < kAttempts) continue;
        result = {Outcome::Failed, !conv.last_error.empty() ? conv.last_error : describe(handle, rc)};
        break;
    }
    ::pam_end(handle, rc);
    return result;
}

bool can_start(std::string_view service) {
    const std::string user = current_user();
    if (user.empty()) return false;
    // Nothing is asked: the conversation only has to exist.
    const pam_conv pc{[](int, const pam_message**, pam_response** out, void*) {
                          *out = nullptr;
                          return PAM_CONV_ERR;
                      },
                      nullptr};
    pam_handle_t* handle = nullptr;
    const std::string name(service);
    const int rc = ::pam_start(name.c_str(), user.c_str(), &pc, &handle);
    // pam_start can set the handle even when it fails, so the handle is ended in either case.
    if (handle != nullptr) ::pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

}  // namespace password
