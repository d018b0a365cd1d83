// The program's own words for the machine it runs on: "this Mac" on macOS, "this computer"
// elsewhere, as the interface's table of platform words has them. Sentences are written once, in
// the Mac's words, and pass through `here` where they are made: the interface shows the back
// end's sentences as they come, so a sentence must already be right for this system.
#pragma once

#include <string>
#include <string_view>

namespace words {

enum class Platform { Mac, Linux };

// The system this program was built for.
#if defined(__APPLE__)
inline constexpr Platform kPlatform = Platform::Mac;
#else
inline constexpr Platform kPlatform = Platform::Linux;
#endif

// `text` in the words of `p`: unchanged on the Mac; elsewhere "WhatsApp for Mac" is "WhatsApp",
// the Keychain is the keyring, and "this Mac" (also "This", "your", "their", "a new" and
// "unlocked") is "this computer". Pure; thread-safe.
std::string for_platform(std::string_view text, Platform p);

// `text` in this system's words.
inline std::string here(std::string_view text) { return for_platform(text, kPlatform); }

}  // namespace words
