// The tray's desktop: a notification-area icon (a StatusNotifierItem through Ayatana
// AppIndicator, whose menu the desktop reads over D-Bus) with a GTK menu made once from the
// tray's menu model, GTK dialogs, libnotify notifications and the GTK clipboard.
//
// Thread-safety: Open and Run belong to the main thread, which owns GTK. Every TrayShell
// member may be called from any task: it hands its work to the main thread, and the dialogs
// wait there for the user's answer.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "cmd/tarnex-tray/tray_shell.h"
#include "internal/base/error.h"

namespace tarn::tray {

class DesktopShell : public TrayShell {
 public:
  // Connects to the display and makes the icon from `icons` (a file name such as
  // "connected.svg" and its bytes, one for each icon name). Fails when there is no display
  // or an icon cannot be read (then the error's text begins with "icon: ").
  static base::Result<std::unique_ptr<DesktopShell>> Open(
      std::span<const std::pair<std::string_view, std::string_view>> icons);
  ~DesktopShell() override;

  // Where each click goes; set before Run.
  void OnClick(std::function<void(Event)> handler);
  // What runs when the display goes away under the tray (its X server ended), on the thread
  // that noticed; the process ends right after it. Set before Run.
  void OnDisplayLost(std::function<void()> handler);
  // Runs the desktop loop until Quit.
  void Run();

  void SetIcon(std::string_view name) override;
  void SetTooltip(const std::string& text) override;
  void ShowMenu(const Menu& menu) override;
  void ShowError(const std::string& text) override;
  void Notify(const std::string& text) override;
  std::optional<Credentials> AskCredentials(const std::string& title,
                                            const std::string& ok_label) override;
  std::optional<std::string> AskText(const std::string& title, const std::string& prompt,
                                     const std::string& text, int width) override;
  bool Ask(const std::string& text, const std::string& ok_label,
           const std::string& cancel_label) override;
  base::Result<void> CopyText(const std::string& text) override;
  void Quit() override;

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::tray
