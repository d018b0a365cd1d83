// The login item as an autostart entry in a temporary config folder: on, off, status, foreign,
// hidden and disabled entries, paths that need quoting, and a folder that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include "loginlock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using loginlock::LoginItem;

// The program the session would start for the entry, read through GIO's desktop-entry reader and
// split as its launcher splits the command line.
std::string gio_program(const fs::path& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return "<unreadable>";
    const char* cmd = g_app_info_get_commandline(G_APP_INFO(info));
    std::string out = "<none>";
    gint argc = 0;
    gchar** argv = nullptr;
    if (cmd != nullptr && g_shell_parse_argv(cmd, &argc, &argv, nullptr) && argc > 0) {
        out.clear();
        for (const char* p = argv[0]; *p != 0; ++p) {
            out += *p;
            if (*p == '%' && p[1] == '%') ++p;
        }
    }
    g_strfreev(argv);
    g_object_unref(info);
    return out;
}

TEST(LoginItem, OnOffAndStatusInAFreshAccount) {
    testing_support::TempDir dir;
    for (const std::string name : {"quillet", "my apps/quillet $HOME `x` \"q\" \\b", "my apps/100% sure"}) {
        SCOPED_TRACE(name);
        const loginlock::Autostart where{dir / "config" / name.substr(0, 2) / "autostart", dir / name};
        // GIO reads only entries whose program exists and may be run.
        fs::create_directories((dir / name).parent_path());
        std::ofstream(dir / name) << "#!/bin/sh\n";
        fs::permissions(dir / name, fs::perms::owner_all);
        EXPECT_EQ(loginlock::status(where), LoginItem::Off);
        auto on = loginlock::set(where, true);  // the autostart folder does not exist yet
        ASSERT_TRUE(on.ok()) << on.error().display();
        EXPECT_EQ(*on, LoginItem::On);
        EXPECT_EQ(loginlock::status(where), LoginItem::On);
        // GLib 2.74 looks the program up before it undoubles "%%", so it cannot read an entry whose
        // program path holds "%"; our own reader, the Desktop Entry rules' reading, is checked above.
        if (name.find('%') == std::string::npos) {
            EXPECT_EQ(gio_program(*where.folder / loginlock::kEntryName), (dir / name).string());
        }
        auto off = loginlock::set(where, false);
        ASSERT_TRUE(off.ok());
        EXPECT_EQ(*off, LoginItem::Off);
        EXPECT_FALSE(fs::exists(*where.folder / loginlock::kEntryName));
        EXPECT_TRUE(loginlock::set(where, false).ok());  // a missing entry is no error
    }
}

TEST(LoginItem, ForeignHiddenOrDisabledEntriesReadOff) {
    testing_support::TempDir dir;
    const loginlock::Autostart where{dir / "autostart", dir / "quillet"};
    fs::create_directories(*where.folder);
    const fs::path entry = *where.folder / loginlock::kEntryName;
    const std::string mine = loginlock::entry_text(dir / "quillet");
    for (const std::string& text :
         {loginlock::entry_text(dir / "other"), mine + "Hidden=true\n",
          "[Desktop Entry]\nType=Application\nName=Quillet\nExec=" + loginlock::exec_value(dir / "quillet") +
              "\nX-GNOME-Autostart-enabled=false\n"}) {
        std::ofstream(entry) << text;
        EXPECT_EQ(loginlock::status(where), LoginItem::Off) << text;
    }
    EXPECT_EQ(loginlock::status({std::nullopt, dir / "quillet"}), LoginItem::Unavailable);
    EXPECT_EQ(loginlock::status({where.folder, std::nullopt}), LoginItem::Unavailable);
}

TEST(LoginItem, AnUnwritableFolderFailsWithTheSentence) {
    testing_support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    const loginlock::Autostart where{dir / "file" / "autostart", dir / "quillet"};
    auto r = loginlock::set(where, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("Couldn't change Login Items: ", 0), 0u) << r.error().display();
}

TEST(LoginItem, EveryFolderItCreatesIsPrivateUnderAnOpenUmask) {
    testing_support::TempDir dir;
    fs::create_directories(dir / "home");
    const loginlock::Autostart where{dir / "home/.config/autostart", dir / "quillet"};
    const mode_t old = ::umask(0);
    auto on = loginlock::set(where, true);
    ::umask(old);
    ASSERT_TRUE(on.ok()) << on.error().display();
    for (const fs::path& p : {dir / "home/.config", dir / "home/.config/autostart"}) {
        EXPECT_EQ(fs::status(p).permissions(), fs::perms(0700)) << p;
    }
    EXPECT_EQ(fs::status(*where.folder / loginlock::kEntryName).permissions(), fs::perms(0600));
    // The home folder was there already and is left alone.
    EXPECT_EQ(fs::status(dir / "home").permissions() & fs::perms(0700), fs::perms(0700));
}

TEST(LoginItem, StatusNumbers) {
    EXPECT_EQ(loginlock::from_status_number(0), LoginItem::Off);
    EXPECT_EQ(loginlock::from_status_number(1), LoginItem::On);
    EXPECT_EQ(loginlock::from_status_number(2), LoginItem::NeedsApproval);
    EXPECT_EQ(loginlock::from_status_number(3), LoginItem::Unavailable);
    EXPECT_EQ(loginlock::from_status_number(-1), LoginItem::Unavailable);
    EXPECT_EQ(loginlock::to_text(LoginItem::NeedsApproval), "needsApproval");
    EXPECT_EQ(loginlock::to_text(LoginItem::Unavailable), "unavailable");
}

}  // namespace
