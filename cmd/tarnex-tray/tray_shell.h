// What the tray needs of the desktop: the notification-area icon with its tooltip and menu,
// dialogs, notifications, the clipboard and the end of the desktop loop. The tray's logic
// (tray.h) speaks only to this interface; the desktop's own form is gtk_shell_linux.cpp.
//
// Thread-safety: every member may be called from any task. The dialogs block their caller
// until the user answers; the others return at once or after a short hand-over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/tarnex-tray/tray_menu.h"
#include "internal/base/error.h"

namespace tarn::tray {

struct Credentials {
  std::string user;
  std::string password;
};

class TrayShell {
 public:
  virtual ~TrayShell() = default;

  // Shows the icon of that name ("connected", "connecting", "disconnected").
  virtual void SetIcon(std::string_view name) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Shows the menu as it is now: titles, tooltips, enabled flags, check marks, visibility.
  virtual void ShowMenu(const Menu& menu) = 0;

  // An error message box titled "NEXLOR Tarn"; returns when it is closed.
  virtual void ShowError(const std::string& text) = 0;
  // A notification titled "NEXLOR Tarn"; does not wait.
  virtual void Notify(const std::string& text) = 0;
  // A user-name and password entry; none when cancelled or when it cannot be shown.
  virtual std::optional<Credentials> AskCredentials(const std::string& title,
                                                    const std::string& ok_label) = 0;
  // A one-line text entry prefilled with `text`; none when cancelled or not shown.
  virtual std::optional<std::string> AskText(const std::string& title, const std::string& prompt,
                                             const std::string& text, int width) = 0;
  // A question with an OK and a Cancel button; true for OK.
  virtual bool Ask(const std::string& text, const std::string& ok_label,
                   const std::string& cancel_label) = 0;
  // Puts the text on the clipboard.
  virtual base::Result<void> CopyText(const std::string& text) = 0;
  // Ends the desktop loop; only the first call counts.
  virtual void Quit() = 0;
};

}  // namespace tarn::tray
