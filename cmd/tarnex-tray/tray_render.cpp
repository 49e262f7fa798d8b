// The repaint: the menu's titles, check marks and visibility from one status.

#include <fmt/format.h>

#include <algorithm>

#include "cmd/tarnex-tray/tray.h"
#include "internal/base/strings.h"
#include "internal/control/country.h"

namespace tarn::tray {

std::string AgoText(base::Duration since) {
  // Rounds down, so 2h5m59s still reads 2h5m0s.
  return base::FormatDuration(std::chrono::floor<std::chrono::minutes>(since));
}

std::string ExitLabel(const control::Exit& location) {
  return location.city + ", " + std::string(control::CountryName(location.country_code));
}

void SortExits(std::vector<control::Exit>& exits) {
  // Runs before the list is stored, so row i of the menu and exit_locs_[i] name the same location
  // when a click arrives.
  std::sort(exits.begin(), exits.end(), [](const control::Exit& a, const control::Exit& b) {
    const auto name_a = control::CountryName(a.country_code);
    const auto name_b = control::CountryName(b.country_code);
    if (name_a != name_b) return name_a < name_b;
    return a.city < b.city;
  });
}

void Tray::Render(const base::Result<client::Status>& status) {
  // Held until the shell has the menu, so two repaints cannot reach it in the wrong order. Callers
  // must not hold mu_ already.
  std::lock_guard lock(mu_);
  RenderLocked(status);
  shell_.ShowMenu(menu_);
}

void Tray::RenderLocked(const base::Result<client::Status>& status) {
  if (status) {
    status_ = *status;
  } else {
    // With no status, "connect" and "copy-self" clicks find nothing to act on.
    status_.reset();
  }
  auto& m = menu_;
  if (!status) {
    SetIcon("disconnected");
    SetTooltip("NEXLOR Tarn — service not running");
    m[m.title].title = "NEXLOR Tarn — service not running";
    for (size_t i : {m.device, m.network, m.devices, m.exit, m.via, m.update, m.connect, m.logout}) {
      m[i].visible = false;
    }
    // The login item stays in view but disabled while the service does not answer; the next good
    // status enables it again.
    m[m.login].enabled = false;
    return;
  }
  const client::Status& st = *status;
  m[m.login].enabled = true;
  if (st.state == client::kStateConnected) {
    SetIcon("connected");
    m[m.title].title = "NEXLOR Tarn — Connected";
    m[m.connect].title = "Disconnect";
  } else if (st.state == client::kStateConnecting) {
    SetIcon("connecting");
    m[m.title].title = "NEXLOR Tarn — Connecting…";
    m[m.connect].title = "Disconnect";
  } else if (st.state == client::kStateNeedsLogin) {
    SetIcon("disconnected");
    SetTooltip("NEXLOR Tarn — not logged in");
    m[m.title].title = "NEXLOR Tarn — not logged in";
    // Hiding a holder is enough: its rows and the id lists keep their old content until the next
    // logged-in repaint rebuilds them.
    for (size_t i : {m.device, m.network, m.devices, m.exit, m.via, m.connect, m.logout}) {
      m[i].visible = false;
    }
    m[m.login].title = "Log in…";
    return;
  } else {
    SetIcon("disconnected");
    m[m.title].title = "NEXLOR Tarn — Disconnected";
    m[m.connect].title = "Connect";
  }

  SetTooltip(fmt::format("NEXLOR Tarn — {} ({})", st.state, st.node.ip));
  m[m.device].title = fmt::format("This device: {} · {}", st.node.name, st.node.ip);
  m[m.device].visible = true;
  const auto others = static_cast<int64_t>(st.peers.size());
  m[m.network].title = fmt::format("Network: {} · {}", st.network.name,
                                   base::Counted(others, "other device", "other devices"));
  m[m.network].visible = true;
  // Visibility is set again on each full repaint, because the two early returns above hide these
  // items.
  m[m.connect].visible = true;
  m[m.login].title = st.email.empty() ? "Log in with an account…"
                                      : "Signed in as " + st.email + " · switch account…";
  m[m.logout].visible = true;
  m[m.devices].visible = true;

  // Rebuilt together with the rows so that both use the same index. With 30 peers the network line
  // counts 30, but just the first 24 get a row and an address.
  peer_ips_.clear();
  for (size_t i = 0; i < kPeerItems; i++) {
    MenuItem& item = m[m.peers[i]];
    if (i < st.peers.size()) {
      const client::PeerStatus& p = st.peers[i];
      // A live connection outranks the online flag, which matters just for peers that are not
      // connected.
      const char* word = p.connected ? "connected" : p.node.online ? "online" : "offline";
      const char* note = p.path.starts_with("direct") ? " · direct"
                         : p.path == "relay"          ? " · via relay"
                                                      : "";
      item.title = fmt::format("{} — {} · {}{}", p.node.name, p.node.ip, word, note);
      item.visible = true;
      peer_ips_.push_back(p.node.ip);
    } else {
      item.visible = false;
    }
  }
  if (st.peers.empty()) {
    // Must follow the loop, which has just hidden row 0. The empty address added below makes a
    // click on this row copy nothing.
    m[m.peers[0]].title = "No other devices yet";
    m[m.peers[0]].visible = true;
    peer_ips_.emplace_back();
  }

  RenderExit(st);
  RenderVia(st);
  RenderBackup();

  MenuItem& update = m[m.update];
  // An install in progress outranks the offer, even when the status has both flags set.
  if (st.update.available && !st.update.installing) {
    update.title = "Update to " + st.update.latest + " available — click to install";
    update.visible = true;
  } else if (st.update.installing) {
    update.title = "Installing " + st.update.latest + "…";
    update.visible = true;
  } else {
    update.visible = false;
  }
}

void Tray::RenderExit(const client::Status& st) {
  auto& m = menu_;
  // Id 0 stands for no public server, which is what checks the Off item below.
  const int64_t current = st.exit ? st.exit->location.id : 0;
  std::string title = "Public server: off";
  if (st.exit) {
    title = "Public server: " + ExitLabel(st.exit->location);
    // An error replaces the connection word, even when the status also says connected.
    if (!st.exit->error.empty()) {
      title += " — " + st.exit->error;
    } else {
      title += st.exit->connected ? " — connected" : " — connecting…";
    }
  }
  m[m.exit].title = title;
  m[m.exit].visible = true;
  m[m.exit_off].checked = current == 0;
  for (size_t i = 0; i < kExitItems; i++) {
    MenuItem& item = m[m.exit_items[i]];
    // Locations past the 60 rows are not listed. If one of them is in use, the holder's title
    // still names it, but no row has a check mark.
    if (i < exit_locs_.size()) {
      item.title = ExitLabel(exit_locs_[i]);
      item.checked = exit_locs_[i].id == current;
      item.visible = true;
    } else {
      item.visible = false;
    }
  }
}

void Tray::RenderVia(const client::Status& st) {
  auto& m = menu_;
  uint32_t current = 0;
  if (!st.via) {
    m[m.via].title = "Use a device's network: off";
  } else {
    current = st.via->device.id;
    std::string title = "Using " + st.via->device.name;
    if (!st.via->error.empty()) {
      title += "'s network — " + st.via->error;
    } else if (st.via->active && st.via->connected) {
      title += "'s network — connected";
    } else {
      title += "'s network — connecting…";
    }
    m[m.via].title = title;
  }
  m[m.via].visible = true;
  m[m.via_off].checked = current == 0;
  via_ids_.clear();
  for (const client::PeerStatus& p : st.peers) {
    if (via_ids_.size() == kViaItems) break;
    if (!p.node.share_net) continue;
    // The list's size before the push is the next free row, so sharing devices are packed
    // together. If the first peer does not share and the next two do, those two get rows 0 and 1,
    // and a click's position indexes via_ids_, not the peers.
    MenuItem& item = m[m.via_items[via_ids_.size()]];
    item.title = p.node.name + " · " + p.node.ip;
    item.checked = p.node.id == current;
    item.visible = true;
    via_ids_.push_back(p.node.id);
  }
  // Hides the rows left over from an earlier, longer list.
  for (size_t i = via_ids_.size(); i < kViaItems; i++) m[m.via_items[i]].visible = false;
}

void Tray::RenderBackup() {
  auto& m = menu_;
  MenuItem& item = m[m.backup];
  auto view = local_.Backup();
  // The item shows when this PC backs itself up or keeps backups for others; a failed request
  // hides it.
  if (!view || (!view->enabled && !view->store.enabled)) {
    item.visible = false;
    return;
  }
  // The order of the cases matters: a run in progress hides the last result, and the missing last
  // run is ruled out before its fields are read.
  if (view->running) {
    item.title = "Backup: running — " + view->running->progress.phase;
  } else if (view->enabled && !view->last) {
    item.title = "Backup: waiting for the first run";
  } else if (view->enabled && !view->last->ok) {
    item.title = "Backup: failed — " + view->last->error;
  } else if (view->enabled) {
    item.title = "Backup: ok, " + AgoText(config_.clock->Now() - view->last->time) + " ago";
    // Zero problems makes the condition false, so a clean check adds no text.
    if (size_t damage = view->last->store_damage.size()) {
      item.title += " — the copies' check found " +
                    base::Counted(static_cast<int64_t>(damage), "problem", "problems");
    }
  } else {
    // Reached when this PC's own backup is off, so the store must be on.
    item.title = fmt::format("Backup: keeping {} backups here",
                             base::Counted(view->store.sources, "device's", "devices'"));
  }
  item.visible = true;
}

void Tray::SetIcon(std::string_view name) {
  // Callers hold mu_. Repaints come every few seconds, and this keeps an unchanged icon from being
  // sent to the shell each time.
  if (last_icon_ == name) return;
  last_icon_ = name;
  shell_.SetIcon(name);
}

void Tray::SetTooltip(std::string text) {
  if (tooltip_ == text) return;
  tooltip_ = std::move(text);
  // Passes the stored copy, because the parameter has been moved from.
  shell_.SetTooltip(tooltip_);
}

}  // namespace tarn::tray
