// The password prompt on the desktop: a GTK dialog shown on the main loop, modal to the
// application's window once there is one.
#pragma once

#include "platform/password.hpp"

typedef struct _GtkWindow GtkWindow;

namespace password {

// Shows "Quillet is trying to {reason}.", which password it asks for (the user's login password),
// a hidden password field labelled with the user's name, Cancel and OK, in the window's dark
// colours while the window is dark. `ask` runs
// the dialog on the default main context and waits for it, so it must be called off the main
// loop; the dialog's field is emptied as soon as it is read. Thread-safe.
class DialogPrompt final : public Prompt {
public:
    // `parent` is called on the main loop for the window to be modal to (null: none).
    using Parent = GtkWindow* (*)();
    explicit DialogPrompt(Parent parent) : parent_(parent) {}

    std::optional<Secret> ask(const std::string& reason, bool retry) override;
    // A display is open.
    bool available() override;

private:
    Parent parent_;
};

// Answers every open dialog as cancelled and closes it; later asks are cancelled at once. For
// the application's exit; main loop only.
void cancel_dialogs();

}  // namespace password
