// The tray program's logic: it repaints the menu from the service's status (every 3 s and
// after each action), dispatches the menu's clicks one at a time, and runs the actions behind
// them (tray_actions.cpp) against the local API. Everything it shows comes from GET /status,
// GET /exits and GET /backup; it keeps nothing of its own but the start-at-sign-in entry and a
// first-run marker file.
//
// Thread-safety: one lock (mu_) guards the repaint state; a repaint holds it from start to
// end, including its GET /backup, and no other local-API call runs under it. At most one
// state-changing action runs at a time: a click that arrives meanwhile is dropped. Click may
// be called from any task; the other public members are for the tray's own tasks and tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tarnex-tray/tray_menu.h"
#include "cmd/tarnex-tray/tray_shell.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/client/localapi/client.h"
#include "internal/client/status.h"
#include "internal/control/exit.h"

namespace tarn::tray {

// The product's web site, which About opens.
inline constexpr std::string_view kProductSite = "https://tarn.nexlor.com";
// The start-at-sign-in entry's file and display name.
inline constexpr std::string_view kAutostartFile = "nexlor-tarn-tray.desktop";
inline constexpr std::string_view kAutostartName = "NEXLOR Tarn";
// The window program, looked for beside the tray's own program file.
inline constexpr std::string_view kAppProgram = "tarnex-app";

inline constexpr auto kPollEvery = std::chrono::seconds(3);
inline constexpr auto kExitsEvery = std::chrono::minutes(10);

// The tray agent for remote desktop of the user's screen: runs until `stop` is asked, with
// the client and a function that gives this device's name. The stop request returns once
// the agent's sessions have ended.
using RemoteAgentFn = std::function<void(client::Local& local,
                                         std::function<std::string()> device_name,
                                         std::stop_token stop)>;

struct TrayConfig {
  std::string local_api;   // host:port
  std::string server_url;  // sent with every login; never empty
  std::string version;     // the program version
  // The tray's own program file: the folder of the window program and the autostart command.
  std::string own_program;
  std::string autostart_path;  // the per-user autostart file
  // The machine's autostart files of the same name (the installer writes one), which the
  // per-user file stands in for.
  std::vector<std::string> machine_autostart_paths;
  std::string data_folder;     // the per-user folder of the first-run marker
  std::string product_site = std::string(kProductSite);
  RemoteAgentFn remote_agent;  // none: no agent
  base::Clock* clock = &base::RealClock();
};

// The location with id 0: no public server.
inline const control::Exit kNoExit{};

class Tray {
 public:
  Tray(TrayConfig config, TrayShell& shell);
  ~Tray();

  // Builds the menu, shows the disconnected icon, and starts the dispatcher, the poll loop
  // and the remote agent.
  void Start();
  // Stops the tasks that Start began and waits for them.
  void Stop();
  // Ends the remote agent's sessions, each with its goodbye and the display's own mode back,
  // before the program ends; does not wait for the tray's other tasks, which may be in a
  // request.
  void EndRemoteSessions();

  // One click of a menu item; queued for the dispatcher. Never blocks.
  void Click(Event event);

  // ---- The poll loop's steps and the repaint, public for the tests.
  // One round: GET /status, the public-server list when logged in, the repaint, the first-run
  // check and the backup-alert notification.
  void PollOnce();
  // Fetches the public-server list when it is older than 10 minutes.
  void LoadExits();
  // One repaint from a status or from the error of GET /status.
  void Render(const base::Result<client::Status>& status);
  // The first-run check: opens the window once per user.
  void Welcome();
  // Dispatches one click as the event task does; flows run in tasks of their own, which
  // WaitFlows waits for.
  void Dispatch(const Event& event);
  void WaitFlows();

  // ---- The actions (tray_actions.cpp).
  bool SetBusy(bool on);
  void ToggleConnect();
  void SetExit(const control::Exit& location);
  void SetVia(uint32_t id);
  void InstallUpdate();
  void LoginFlow();
  // The name the user gives this device; none when the dialog was cancelled.
  std::optional<std::string> DeviceName();
  void FinishLogin(const std::string& server, const std::string& email,
                   const std::string& password, const std::string& name);
  void LogoutFlow();
  void CopyWithNotice(const std::string& text, const std::string& notice);
  void ToggleAutostart();
  bool AutostartEnabled() const;
  base::Result<void> SetAutostart(bool on) const;
  void OpenApp(const std::string& address);
  void OpenURL(const std::string& address);

  // A copy of the menu as last painted.
  Menu MenuNow();
  client::Local& LocalClient() { return local_; }

 private:
  void RenderLocked(const base::Result<client::Status>& status);
  void RenderExit(const client::Status& st);
  void RenderVia(const client::Status& st);
  void RenderBackup();
  void SetIcon(std::string_view name);
  void SetTooltip(std::string text);
  // GET /status and a repaint with its answer.
  void Refresh();
  // Runs a flow in a task of its own.
  void Spawn(std::string name, std::function<void()> flow);
  void EventLoop(std::stop_token stop);
  void PollLoop(std::stop_token stop);

  TrayConfig config_;
  TrayShell& shell_;
  client::Local local_;

  std::mutex mu_;
  Menu menu_;
  std::optional<client::Status> status_;
  std::vector<std::string> peer_ips_;
  std::vector<uint32_t> via_ids_;
  std::vector<control::Exit> exit_locs_;
  base::MonoTime exit_at_{};
  std::string last_icon_;
  std::string tooltip_;
  bool busy_ = false;
  // Used by the poll task only.
  bool welcomed_ = false;
  std::string alerted_;

  // The click queue.
  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Event> queue_;

  std::mutex flows_mu_;
  std::condition_variable flows_cv_;
  int flows_running_ = 0;

  std::vector<std::jthread> tasks_;
  std::stop_source agent_stop_;  // the remote agent's, among tasks_
};

// The texts of the menu's lines, shared with the tests.
// "Backup: ok, 2h5m0s ago": the span cut down to whole minutes in Go's duration form.
std::string AgoText(base::Duration since);
// The public-server label: "City, Country name".
std::string ExitLabel(const control::Exit& location);
// Sorts by country name, then city, bytes ascending.
void SortExits(std::vector<control::Exit>& exits);
// The host name as the device-name dialog offers it: without a final ".local".
std::string SuggestedDeviceName(std::string host);
// The e-mail from the typed user name: trimmed and in lower case.
std::string LoginEmail(std::string_view user);

}  // namespace tarn::tray
