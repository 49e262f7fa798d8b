// The actions behind the menu's clicks. The ones that change the service's state are gated:
// at most one runs at a time, and a click that finds one running is dropped.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "cmd/tarnex-tray/tray.h"
#include "internal/base/strings.h"
#include "internal/platform/user_desktop.h"

namespace tarn::tray {

namespace {

// Ends a gated flow on every path.
class BusyGuard {
 public:
  // Keeps whether this guard won the gate. A losing guard must not release it, or a dropped second
  // click would let a third one in while the first still runs.
  explicit BusyGuard(Tray& tray) : tray_(tray), held_(tray.SetBusy(true)) {}
  ~BusyGuard() {
    if (held_) tray_.SetBusy(false);
  }
  explicit operator bool() const { return held_; }

 private:
  Tray& tray_;
  bool held_;
};

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and a cut-off name is
  // still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::string SuggestedDeviceName(std::string host) {
  // Cuts the six characters of the suffix: "pc.local" has 8 characters and becomes "pc".
  if (host.size() > 5 && host.ends_with(".local")) host.resize(host.size() - 6);
  return host;
}

std::string LoginEmail(std::string_view user) {
  std::string email(base::TrimSpace(user));
  // The lambda takes unsigned char because tolower is undefined for negative values, which plain
  // char can give for bytes of non-ASCII text.
  std::transform(email.begin(), email.end(), email.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return email;
}

// Test and set happen under one lock, so of two flows asking at once exactly one gets true.
// Turning it off succeeds whatever the state was.
bool Tray::SetBusy(bool on) {
  std::lock_guard lock(mu_);
  if (on && busy_) return false;
  busy_ = on;
  return true;
}

void Tray::Refresh() { Render(local_.Status()); }

void Tray::ToggleConnect() {
  BusyGuard gate(*this);
  if (!gate) return;
  // Copied out so that mu_ is free during the request and for Refresh, which locks it again
  // through Render. It stays unset when the last poll failed, and the click then does nothing.
  std::optional<bool> running;
  {
    std::lock_guard lock(mu_);
    if (status_) running = status_->running;
  }
  if (!running) return;
  auto done = *running ? local_.Down() : local_.Up();
  if (!done) shell_.ShowError("NEXLOR Tarn: " + done.error().Text());
  Refresh();
}

void Tray::SetExit(const control::Exit& location) {
  BusyGuard gate(*this);
  if (!gate) return;
  auto answer = local_.SetExit(location.id, location.country_code, location.city);
  // The answer is itself a status, so success repaints without a second request. After a failure
  // Refresh asks for the real state, so the check marks show what is in force.
  if (answer) return Render(answer);
  shell_.ShowError("NEXLOR Tarn public server: " + answer.error().Text());
  Refresh();
}

void Tray::SetVia(uint32_t id) {
  BusyGuard gate(*this);
  if (!gate) return;
  auto answer = local_.SetVia(id);
  if (answer) return Render(answer);
  shell_.ShowError("NEXLOR Tarn: " + answer.error().Text());
  Refresh();
}

void Tray::InstallUpdate() {
  auto done = local_.InstallUpdate();
  if (!done) return shell_.ShowError("NEXLOR Tarn update: " + done.error().Text());
  shell_.Notify("NEXLOR Tarn is updating; the service restarts in a moment.");
}

void Tray::LoginFlow() {
  // The gate is held while the dialogs are open, so a second click on the login item cannot open
  // another dialog, and connect or logout clicks are dropped meanwhile.
  BusyGuard gate(*this);
  if (!gate) return;
  auto entered = shell_.AskCredentials("NEXLOR Tarn — Log in", "Log in");
  if (!entered) return;
  const std::string email = LoginEmail(entered->user);
  if (email.find('@') == std::string::npos || entered->password.empty()) {
    shell_.ShowError("Enter the email address and password of your NEXLOR Tarn account.");
    return;
  }
  auto name = DeviceName();
  if (!name) return;
  FinishLogin(config_.server_url, email, entered->password, *name);
}

std::optional<std::string> Tray::DeviceName() {
  const std::string host = SuggestedDeviceName(HostName());
  auto entered = shell_.AskText("NEXLOR Tarn — Device name",
                                "Name this device (other devices will see this name):", host,
                                420);
  if (!entered) return std::nullopt;
  std::string name(base::TrimSpace(*entered));
  // A blank entry falls back to the suggested host name, which is itself empty when the system
  // gave none.
  return name.empty() ? host : name;
}

void Tray::FinishLogin(const std::string& server, const std::string& email,
                       const std::string& password, const std::string& name) {
  // Takes no gate of its own: LoginFlow already holds it, and a second BusyGuard here would fail.
  auto answer = local_.Login(server, email, password, name);
  if (!answer) {
    shell_.ShowError("Could not log in:\n" + answer.error().Text());
    return;
  }
  Render(answer);
  shell_.Notify(fmt::format("Connected as {} ({}) on {}", answer->node.name, answer->node.ip,
                            answer->network.name));
}

void Tray::LogoutFlow() {
  BusyGuard gate(*this);
  if (!gate) return;
  if (!shell_.Ask("Log out of NEXLOR Tarn?\nThis device will be removed from the network until "
                  "you log in again.",
                  "Log out", "Cancel")) {
    return;
  }
  auto done = local_.Logout();
  if (!done) shell_.ShowError("Logout problem: " + done.error().Text());
  // Runs after a failed logout too, so the menu follows the service and not the click.
  Refresh();
}

void Tray::CopyWithNotice(const std::string& text, const std::string& notice) {
  auto copied = shell_.CopyText(text);
  if (!copied) return shell_.ShowError("Could not copy to the clipboard: " + copied.error().Text());
  shell_.Notify(notice);
}

void Tray::ToggleAutostart() {
  auto changed = SetAutostart(!AutostartEnabled());
  if (!changed) {
    shell_.ShowError("Could not change the start-up setting: " + changed.error().Text());
    return;
  }
  // Read back instead of assumed, because the setting in force depends on the machine's files as
  // well as on the user's.
  const bool on = AutostartEnabled();
  std::lock_guard lock(mu_);
  menu_[menu_.autostart].checked = on;
  shell_.ShowMenu(menu_);
}

bool Tray::AutostartEnabled() const {
  return platform::AutostartInForce(config_.autostart_path, config_.machine_autostart_paths);
}

base::Result<void> Tray::SetAutostart(bool on) const {
  // The program path matters just for switching on; switching off works without it.
  if (on && config_.own_program.empty()) {
    return base::Fail(base::Error("the tray's own program file is not known"));
  }
  return platform::SetUserAutostart(
      config_.autostart_path, config_.machine_autostart_paths, on,
      {.name = std::string(kAutostartName),
       .command = platform::QuoteExecArgument(config_.own_program)});
}

void Tray::OpenApp(const std::string& address) {
  if (!config_.own_program.empty()) {
    const auto app = std::filesystem::path(config_.own_program).parent_path() / kAppProgram;
    std::error_code ec;
    // The error_code form does not throw, and a path that cannot be checked counts as absent. A
    // missing window program or a failed start falls through to the browser.
    if (std::filesystem::exists(app, ec) &&
        platform::StartReaped({app.string(), "--local-api", address})) {
      return;
    }
  }
  OpenURL("http://" + address + "/");
}

void Tray::OpenURL(const std::string& address) { (void)platform::OpenInBrowser(address); }

}  // namespace tarn::tray
