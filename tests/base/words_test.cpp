// The program's own words for the machine: sentences written in the Mac's words read as this
// system's, and names that files and peers rely on stay as they are.
#include <gtest/gtest.h>

#include "words.hpp"

namespace {

using words::Platform;

TEST(Words, SentencesSpeakOfThisComputerOffTheMac) {
    struct Case {
        const char* name;
        const char* mac;
        const char* elsewhere;
    };
    const Case cases[] = {
        {"this Mac", "Mail isn't set up on this Mac.", "Mail isn't set up on this computer."},
        {"This Mac, twice", "This conversation stays on this Mac, and this Mac drafts with a cloud model.",
         "This conversation stays on this computer, and this computer drafts with a cloud model."},
        {"sentence start", "This Mac has less than 16 GB of memory.", "This computer has less than 16 GB of memory."},
        {"their Mac", "indexed privately on their Mac. Use search_personal_context",
         "indexed privately on their computer. Use search_personal_context"},
        {"the application's name", " (is WhatsApp for Mac installed and signed in?)", " (is WhatsApp installed and signed in?)"},
        {"the key store", "Couldn't save to the Keychain: ", "Couldn't save to the keyring: "},
        {"the Mac's key store", "It's kept in this Mac's Keychain.", "It's kept in this computer's keyring."},
        // Words that only contain "Mac", and Apple's own names, are not the machine.
        {"not a word of its own", "MacBook, iMac and Macintosh HD", "MacBook, iMac and Macintosh HD"},
        {"an operating system", "Apple's built-in model needs macOS 26 or later.",
         "Apple's built-in model needs macOS 26 or later."},
        {"nothing to change", "Download stopped.", "Download stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(words::for_platform(c.mac, Platform::Mac), c.mac);
        EXPECT_EQ(words::for_platform(c.mac, Platform::Linux), c.elsewhere);
    }
}

TEST(Words, ThisBuildSpeaksItsOwnSystemsWords) {
#if defined(__APPLE__)
    EXPECT_EQ(words::here("on this Mac"), "on this Mac");
#else
    EXPECT_EQ(words::here("on this Mac"), "on this computer");
#endif
}

}  // namespace
