// The tray's menu as plain data: every item the tray ever shows, created once in menu order,
// with its title, tooltip, enabled flag, check mark and visibility. Repaints change only these
// fields; the platform's tray shows the model as it is given (tray_shell.h).
//
// Thread-safety: a plain value. The tray keeps its own copy under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace tarn::tray {

// The fixed room of the sub-menus.
inline constexpr size_t kPeerItems = 24;
inline constexpr size_t kViaItems = 24;
inline constexpr size_t kExitItems = 60;

struct MenuItem {
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  bool visible = true;
  bool separator = false;
  // The item's sub-menu holder (an index into Menu::items), or -1 for the top level.
  int parent = -1;
  // What a click sends ("" for items that take no clicks) and the position it carries.
  std::string event;
  int position = -1;
};

// One click of an item.
struct Event {
  std::string name;
  int position = -1;
};

class Menu {
 public:
  // The menu as the tray starts it; `autostart_on` checks "Start when I sign in". `version`
  // ends the About item's title.
  Menu(bool autostart_on, const std::string& version);

  MenuItem& operator[](size_t i) { return items[i]; }
  const MenuItem& operator[](size_t i) const { return items[i]; }

  // Every item in menu order; the children of a sub-menu follow their holder.
  std::vector<MenuItem> items;

  size_t title, device, network, devices, via, via_off, exit, exit_off, backup, update, connect,
      login, logout, open, autostart, about, quit;
  std::array<size_t, kPeerItems> peers;
  std::array<size_t, kViaItems> via_items;
  std::array<size_t, kExitItems> exit_items;

 private:
  size_t Add(MenuItem item);
  void Separator();
};

}  // namespace tarn::tray
