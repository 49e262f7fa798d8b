/*
 * Runs the tray as tasks around one locked menu: an event task takes clicks off a queue, a poll
 * task repaints from the service, and slow actions run as counted flows in tasks of their own.
 * Click just queues; EventLoop passes each event to Dispatch, which handles quick ones in place
 * and gives the rest to Spawn. The menu, the last status and the id lists share mu_, while the
 * queue and the flow count have a lock each. Stop joins the loops before it waits for the flows,
 * because a running event loop could still spawn another.
 */
#include "cmd/tarnex-tray/tray.h"

#include <sys/stat.h>

#include <utility>

#include "internal/base/files.h"
#include "internal/base/task.h"

namespace tarn::tray {

Tray::Tray(TrayConfig config, TrayShell& shell)
    : config_(std::move(config)),
      shell_(shell),
      local_(config_.local_api),
      menu_(AutostartEnabled(), config_.version) {}

Tray::~Tray() { Stop(); }

void Tray::Start() {
  {
    std::lock_guard lock(mu_);
    SetIcon("disconnected");
    SetTooltip("NEXLOR Tarn");
    shell_.ShowMenu(menu_);
  }
  // The tasks start after the first menu is shown, so the initial disconnected icon cannot
  // overwrite what the first poll painted.
  tasks_.emplace_back([this](std::stop_token stop) { EventLoop(stop); });
  tasks_.emplace_back([this](std::stop_token stop) { PollLoop(stop); });
  if (config_.remote_agent) {
    tasks_.emplace_back([this](std::stop_token stop) {
      // The name is empty until a status has arrived, and again after a failed poll, because
      // RenderLocked then clears status_.
      config_.remote_agent(local_, [this] {
        std::lock_guard lock(mu_);
        return status_ ? status_->node.name : std::string();
      }, stop);
    });
    agent_stop_ = tasks_.back().get_stop_source();
  }
}

void Tray::EndRemoteSessions() { agent_stop_.request_stop(); }

void Tray::Stop() {
  // All tasks are asked before the first join, so they wind down side by side. The destructor's
  // second Stop finds the list empty.
  for (auto& task : tasks_) task.request_stop();
  queue_cv_.notify_all();
  tasks_.clear();  // joins
  WaitFlows();
}

void Tray::Click(Event event) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(event));
  }
  queue_cv_.notify_one();
}

void Tray::EventLoop(std::stop_token stop) {
  while (true) {
    Event event;
    {
      std::unique_lock lock(queue_mu_);
      // False comes back only when a stop was asked and the queue is empty, so clicks queued
      // before a stop are still dispatched.
      if (!queue_cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    Dispatch(event);
    if (event.name == "quit") return;
  }
}

void Tray::Dispatch(const Event& event) {
  const std::string& name = event.name;
  // Checks the click's position against the list as it is now: position 5 in a list of 3, or the
  // default -1, gives none, which the callers treat as nothing to do.
  const auto at = [&](const auto& list, auto none) {
    return event.position >= 0 && static_cast<size_t>(event.position) < list.size()
               ? list[event.position]
               : none;
  };
  if (name == "open") {
    OpenApp(local_.Addr());
  } else if (name == "about") {
    OpenURL(config_.product_site);
  } else if (name == "autostart") {
    ToggleAutostart();
  } else if (name == "copy-self") {
    std::string ip;
    {
      std::lock_guard lock(mu_);
      if (status_) ip = status_->node.ip;
    }
    if (!ip.empty()) CopyWithNotice(ip, "Address copied: " + ip);
  } else if (name == "copy-peer") {
    std::string ip;
    {
      std::lock_guard lock(mu_);
      ip = at(peer_ips_, std::string());
    }
    if (!ip.empty()) CopyWithNotice(ip, "Address copied: " + ip);
  } else if (name == "quit") {
    shell_.Quit();
  } else if (name == "connect") {
    Spawn("tray connect", [this] { ToggleConnect(); });
  } else if (name == "login") {
    Spawn("tray login", [this] { LoginFlow(); });
  } else if (name == "logout") {
    Spawn("tray logout", [this] { LogoutFlow(); });
  } else if (name == "update") {
    Spawn("tray update", [this] { InstallUpdate(); });
  } else if (name == "via-off") {
    Spawn("tray via", [this] { SetVia(0); });
  } else if (name == "via-set") {
    uint32_t id;
    {
      std::lock_guard lock(mu_);
      id = at(via_ids_, uint32_t{0});
    }
    if (id != 0) Spawn("tray via", [this, id] { SetVia(id); });
  } else if (name == "exit-off") {
    Spawn("tray exit", [this] { SetExit(kNoExit); });
  } else if (name == "exit-set") {
    control::Exit location;
    {
      std::lock_guard lock(mu_);
      location = at(exit_locs_, kNoExit);
    }
    if (location.id != 0) Spawn("tray exit", [this, location] { SetExit(location); });
  }
}

void Tray::Spawn(std::string name, std::function<void()> flow) {
  {
    std::lock_guard lock(flows_mu_);
    // Counted before the task exists; counting inside it would let WaitFlows return before the
    // flow had begun.
    flows_running_++;
  }
  base::StartTask(std::move(name), [this, flow = std::move(flow)] {
    flow();
    std::lock_guard lock(flows_mu_);
    // Notified under the lock, so a waiting Stop cannot return, and the members go away, before
    // this task has finished with them.
    if (--flows_running_ == 0) flows_cv_.notify_all();
  });
}

void Tray::WaitFlows() {
  std::unique_lock lock(flows_mu_);
  flows_cv_.wait(lock, [this] { return flows_running_ == 0; });
}

void Tray::PollLoop(std::stop_token stop) {
  std::mutex sleep_mu;
  std::condition_variable_any sleep_cv;
  while (!stop.stop_requested()) {
    PollOnce();
    std::unique_lock lock(sleep_mu);
    sleep_cv.wait_for(lock, stop, kPollEvery, [] { return false; });
  }
}

void Tray::PollOnce() {
  auto status = local_.Status();
  // Loaded first so that the repaint below already shows the new locations.
  if (status && status->logged_in) LoadExits();
  Render(status);
  if (!status) return;
  if (!status->logged_in) Welcome();
  if (!status->backup_alert.empty() && status->backup_alert != alerted_) {
    alerted_ = status->backup_alert;
    shell_.Notify(
        "Possible ransomware: the latest backup of this PC shows files being scrambled. Open "
        "NEXLOR Tarn, then Backup, to see what changed.");
  }
}

void Tray::LoadExits() {
  {
    std::lock_guard lock(mu_);
    // A zero time means that no fetch has been tried yet. The lock is dropped before the request,
    // which may be slow.
    if (!base::IsZero(exit_at_) && config_.clock->Mono() - exit_at_ <= kExitsEvery) return;
  }
  auto exits = local_.Exits();
  std::vector<control::Exit> list = exits ? std::move(*exits) : std::vector<control::Exit>{};
  SortExits(list);
  std::lock_guard lock(mu_);
  exit_locs_ = std::move(list);
  exit_at_ = config_.clock->Mono();
}

void Tray::Welcome() {
  if (welcomed_) return;
  welcomed_ = true;
  const std::string marker = config_.data_folder + "/welcomed";
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) return;
  // Errors are ignored: the window opens anyway, and the next start tries again.
  const std::string& folder = config_.data_folder;
  // Creates each folder on the path in turn: "/a/b" gives mkdir on "/a", then on "/a/b". The
  // search starts at 1 to skip the leading slash, and folders that exist just fail.
  for (size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    ::mkdir(folder.substr(0, end).c_str(), 0700);
    if (end == std::string::npos) break;
  }
  (void)base::WriteFileAtomic(marker, config_.version + "\n", 0600);
  OpenApp(local_.Addr());
}

Menu Tray::MenuNow() {
  std::lock_guard lock(mu_);
  return menu_;
}

}  // namespace tarn::tray
