// Message boxes and console detection for the service program and the installer: an
// information or error box for a user who opened the program without a console, and the
// test whether that is the case.
//
// Here the box is a GTK message dialog on the user's display. GTK is loaded only when a box
// is shown, so the service runs where no desktop is installed; without a display or GTK the
// text goes to standard error instead.
//
// Thread-safety: call from the program's main task only (GTK's rule).
#pragma once

#include <string>

namespace tarn::msgbox {

// Shows an information box with an OK button above other windows, and returns once the user
// has closed it.
void Info(const std::string& title, const std::string& text);
// The same with the error icon.
void Error(const std::string& title, const std::string& text);

// Whether the program has no console of its own: it was started without a terminal, as from
// a desktop's file manager or menu. Output redirected to a file or a pipe counts as a
// console; so does a controlling terminal, whatever standard output is.
bool NoConsole();

}  // namespace tarn::msgbox
