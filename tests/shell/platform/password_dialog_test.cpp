// The password dialog itself, on a real display (the suite runs under Xvfb): what it shows, what
// OK, Cancel and closing answer, that its field is emptied once read, and the exit's cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "platform/password_dialog.hpp"
#include "support/waits.hpp"

namespace {

GtkWindow* no_parent() { return nullptr; }

struct Found {
    GtkWidget* dialog = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* entry_label = nullptr;  // the label whose mnemonic widget is the entry
    std::string text;  // the labels' texts (the buttons' too), one per line
};

void collect(GtkWidget* widget, gpointer data) {
    auto* f = static_cast<Found*>(data);
    if (GTK_IS_ENTRY(widget)) f->entry = widget;
    if (GTK_IS_LABEL(widget)) {
        f->text += std::string(gtk_label_get_text(GTK_LABEL(widget))) + "\n";
        if (GtkWidget* target = gtk_label_get_mnemonic_widget(GTK_LABEL(widget)); target != nullptr && GTK_IS_ENTRY(target))
            f->entry_label = widget;
    }
    if (GTK_IS_CONTAINER(widget)) gtk_container_foreach(GTK_CONTAINER(widget), collect, data);
}

// Runs the main loop until the dialog is up (guarded against a hang only).
std::optional<Found> wait_for_dialog() {
    const auto until = std::chrono::steady_clock::now() + testing_support::kHang;
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        GList* tops = gtk_window_list_toplevels();
        Found f;
        for (GList* t = tops; t != nullptr; t = t->next)
            if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) f.dialog = GTK_WIDGET(t->data);
        g_list_free(tops);
        if (f.dialog != nullptr) {
            gtk_container_foreach(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(f.dialog))), collect, &f);
            return f;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// The answer, running the loop meanwhile (guarded against a hang only).
std::optional<std::string> answer_of(std::future<std::optional<password::Secret>>& asked) {
    const auto until = std::chrono::steady_clock::now() + testing_support::kHang;
    while (asked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (std::chrono::steady_clock::now() > until) return "<no answer>";
    }
    auto secret = asked.get();
    if (!secret) return std::nullopt;
    return std::string(secret->c_str());
}

// What the dialog says after the reason, the same for every reason: which password it asks for,
// and the field's label with this user's login name.
std::string which_password() {
    const std::string user = password::current_user();
    return "Enter the password you use to log in to this computer.\n" +
           (user.empty() ? std::string("Password:") : "Password for " + user + ":") + "\n";
}

// Relative luminance of a colour, 0 (black) to 1 (white).
double luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

GdkRGBA background_of(GtkWidget* widget) {
    GdkRGBA* colour = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour, nullptr);
    GdkRGBA out = *colour;
    gdk_rgba_free(colour);
    return out;
}

class PasswordDialog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    }
    std::future<std::optional<password::Secret>> ask(const std::string& reason, bool retry) {
        return std::async(std::launch::async, [this, reason, retry] { return prompt_.ask(reason, retry); });
    }
    password::DialogPrompt prompt_{&no_parent};
};

TEST_F(PasswordDialog, OkAnswersTheTypedPasswordAndEmptiesTheField) {
    EXPECT_TRUE(prompt_.available());
    auto asked = ask("show your notes", false);
    auto d = wait_for_dialog();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, "Quillet is trying to show your notes.\n" + which_password() + "Cancel\nOK\n");
    ASSERT_NE(d->entry, nullptr);
    // The field is labelled, so a screen reader names it too.
    EXPECT_NE(d->entry_label, nullptr);
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(d->entry)));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d->dialog)));
    GtkEntry* entry = GTK_ENTRY(g_object_ref(d->entry));
    gtk_entry_set_text(entry, "pässword <b>");
    gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_OK);
    EXPECT_EQ(answer_of(asked), "pässword <b>");
    EXPECT_STREQ(gtk_entry_get_text(entry), "");
    g_object_unref(entry);
}

TEST_F(PasswordDialog, CancelAndClosingAnswerNothing) {
    {
        auto asked = ask("unlock Quillet", true);
        auto d = wait_for_dialog();
        ASSERT_TRUE(d);
        // After a wrong password the dialog says so; the reason is shown as plain text.
        EXPECT_EQ(d->text, "Quillet is trying to unlock Quillet.\nThat password wasn't right. Try again.\n" + which_password() +
                               "Cancel\nOK\n");
        gtk_entry_set_text(GTK_ENTRY(d->entry), "typed");
        gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_CANCEL);
        EXPECT_EQ(answer_of(asked), std::nullopt);
    }
    {
        auto asked = ask("<i>unlock</i>", false);
        auto d = wait_for_dialog();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->text, "Quillet is trying to <i>unlock</i>.\n" + which_password() + "Cancel\nOK\n");
        gtk_widget_destroy(d->dialog);
        EXPECT_EQ(answer_of(asked), std::nullopt);
    }
}

// The window keeps the toolkit's dark preference in line with its own theme. A GTK theme without
// a dark form (here the built-in high-contrast one, as with one pinned by GTK_THEME) still draws
// the dialog dark beside a dark window, and light again beside a light one, even while it is open.
TEST_F(PasswordDialog, FollowsTheWindowsDarkThemeWhateverTheToolkitTheme) {
    GtkSettings* settings = gtk_settings_get_default();
    gchar* theme_before = nullptr;
    g_object_get(settings, "gtk-theme-name", &theme_before, nullptr);
    g_object_set(settings, "gtk-theme-name", "HighContrast", "gtk-application-prefer-dark-theme", TRUE, nullptr);
    auto asked = ask("unlock Quillet", false);
    auto d = wait_for_dialog();
    ASSERT_TRUE(d);
    EXPECT_LT(luminance(background_of(d->dialog)), 0.25);
    EXPECT_LT(luminance(background_of(d->entry)), 0.25);
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_GT(luminance(background_of(d->dialog)), 0.75);
    gtk_dialog_response(GTK_DIALOG(d->dialog), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(answer_of(asked), std::nullopt);
    g_object_set(settings, "gtk-theme-name", theme_before, nullptr);
    g_free(theme_before);
}

TEST_F(PasswordDialog, TheExitCancelsOpenAndLaterPrompts) {
    auto asked = ask("unlock Quillet", false);
    ASSERT_TRUE(wait_for_dialog());
    password::cancel_dialogs();
    EXPECT_EQ(answer_of(asked), std::nullopt);
    auto later = ask("unlock Quillet", false);
    EXPECT_EQ(answer_of(later), std::nullopt);
}

}  // namespace
