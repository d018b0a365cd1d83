// Confirming the person at the computer is the account's owner: the account password, asked for
// by a prompt of ours and checked by PAM. The prompt sits behind `password::Prompt` so tests can
// script it; the desktop form is the dialog of platform/password_dialog.hpp.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace password {

// A password in memory of its own, wiped when it goes. Moving hands the memory over, so the
// bytes are never copied around; it cannot be copied.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text);
    ~Secret();
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // NUL-terminated.
    const char* c_str() const { return data_ ? data_.get() : ""; }
    std::size_t size() const { return size_; }
    // Overwrites and frees the bytes.
    void wipe();

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// Asks the user for their account password.
class Prompt {
public:
    virtual ~Prompt() = default;
    // Asks with "Quillet is trying to {reason}."; `retry` is set after a wrong password. None
    // when the user cancelled or closed the prompt, or the application is quitting. Blocks its
    // calling thread, which must not be the main loop's.
    virtual std::optional<Secret> ask(const std::string& reason, bool retry) = 0;
    // Whether this prompt can be shown at all (for the dialog: a display is open).
    virtual bool available() = 0;
};

// How a check ended.
enum class Outcome { Confirmed, Cancelled, Failed };

struct Check {
    Outcome outcome = Outcome::Failed;
    // For Failed: PAM's last error message to the user, else its description of the failure;
    // empty when it gave none.
    std::string message;
};

// The wrong passwords a check accepts before it fails.
inline constexpr int kAttempts = 3;

// Checks the current user's password through the PAM service `service`, asking `prompt` each
// time PAM asks. A wrong password asks again, up to `kAttempts` in all; the last one fails.
// Other PAM failures fail at once. Each password is wiped as soon as PAM has it. Blocks; never
// call it on the main loop.
Check check(std::string_view service, const std::string& reason, Prompt& prompt);

// Whether a PAM transaction of `service` for the current user starts. Blocks briefly.
bool can_start(std::string_view service);

// The current user's login name, or empty.
std::string current_user();

}  // namespace password
