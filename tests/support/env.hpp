// One environment variable pinned for a scope: set or cleared, then put back as it was.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testing_support {

// Remembers `name`'s value at construction and restores it (or clears it, when it was unset) at
// destruction. A null `const char*` or an empty optional clears the variable. Not thread-safe:
// the environment is process-wide, so tests that use it must not run it beside other threads
// reading the same variable.
class ScopedEnv {
public:
    // Leaves the value as it is until `set`.
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
    }
    ScopedEnv(const char* name, const char* value) : ScopedEnv(name) { set(value); }
    ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) { set(value); }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const char* value) {
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    void set(const std::optional<std::string>& value) { set(value ? value->c_str() : nullptr); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testing_support
