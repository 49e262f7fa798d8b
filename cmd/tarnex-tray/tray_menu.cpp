/*
 * Builds the whole menu once, in display order, and keeps the index of the items that repaints
 * change. Add appends, so the order of calls is the order on screen, and a holder must be added
 * before its children, which take its index as their parent. Sub-menu rows are made up front in
 * fixed numbers and hidden; each carries its position, which Dispatch uses to look up the device
 * or location shown there.
 */
#include "cmd/tarnex-tray/tray_menu.h"

namespace tarn::tray {

Menu::Menu(bool autostart_on, const std::string& version) {
  title = Add({.title = "NEXLOR Tarn", .enabled = false});
  // The title stays empty here; the first repaint from a logged-in status fills it.
  device = Add({.tooltip = "Click to copy this device's address", .event = "copy-self"});
  network = Add({.enabled = false});
  Separator();
  devices = Add({.title = "Devices",
                 .tooltip = "Other devices on your network (click one to copy its address)"});
  for (size_t i = 0; i < kPeerItems; i++) {
    // Position i must match entry i of the tray's peer_ips_, which is what a click on this row
    // copies.
    peers[i] = Add({.visible = false, .parent = static_cast<int>(devices), .event = "copy-peer",
                    .position = static_cast<int>(i)});
  }
  via = Add({.title = "Use a device's network",
             .tooltip = "Browse with another device's internet connection and reach its local "
                        "network"});
  // Checked from the start, since no device is in use until a status says so.
  via_off = Add({.title = "Off — this PC's own connection", .checkable = true, .checked = true,
                 .parent = static_cast<int>(via), .event = "via-off"});
  for (size_t i = 0; i < kViaItems; i++) {
    via_items[i] = Add({.checkable = true, .visible = false, .parent = static_cast<int>(via),
                        .event = "via-set", .position = static_cast<int>(i)});
  }
  exit = Add({.title = "Public server",
              .tooltip = "Send this PC's internet traffic through a NEXLOR public server"});
  exit_off = Add({.title = "Off — normal internet connection", .checkable = true,
                  .checked = true, .parent = static_cast<int>(exit), .event = "exit-off"});
  for (size_t i = 0; i < kExitItems; i++) {
    exit_items[i] = Add({.checkable = true, .visible = false, .parent = static_cast<int>(exit),
                         .event = "exit-set", .position = static_cast<int>(i)});
  }
  Separator();
  // Shares the "open" event with the item further down, so both open the window.
  backup = Add({.title = "Backup", .tooltip = "Tarn Backup: click to open the Backup page",
                .visible = false, .event = "open"});
  update = Add({.title = "Update available",
                .tooltip = "A new version of NEXLOR Tarn is ready: click to install it",
                .visible = false, .event = "update"});
  connect = Add({.title = "Connect", .event = "connect"});
  login = Add({.title = "Log in…", .tooltip = "Sign in with your NEXLOR Tarn email and password",
               .event = "login"});
  logout = Add({.title = "Log out…", .tooltip = "Remove this device from the network",
                .event = "logout"});
  Separator();
  open = Add({.title = "Open NEXLOR Tarn", .tooltip = "Open the NEXLOR Tarn window",
              .event = "open"});
  autostart = Add({.title = "Start when I sign in", .checkable = true, .checked = autostart_on,
                   .event = "autostart"});
  about = Add({.title = "About NEXLOR Tarn " + version, .event = "about"});
  Separator();
  quit = Add({.title = "Quit", .tooltip = "Close the tray app (the NEXLOR Tarn service keeps running)",
              .event = "quit"});
}

// Indexes stay valid because items are never removed. The title gets 0, the first separator 3, the
// devices holder 4 and its rows 5 to 28, so the next holder gets 29.
size_t Menu::Add(MenuItem item) {
  items.push_back(std::move(item));
  return items.size() - 1;
}

void Menu::Separator() { Add({.enabled = false, .separator = true}); }

}  // namespace tarn::tray
