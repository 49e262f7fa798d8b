// Input through the XTest extension. A key goes to the key code that the server's own
// keyboard map gives its place on the keyboard (XKB names a place such as "AC01", the key
// right of Caps Lock, the same whatever the server numbers its keys), so the server's layout
// makes the characters.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "internal/remote/input.h"
#include "internal/remote/keymap.h"
#include "internal/remote/x_input_linux.h"

namespace tarn::remote {
namespace {

constexpr int kWheelNotch = 120;

// X pointer buttons, in the order of the Buttons bits: left, right, middle.
constexpr unsigned kButtons[] = {1, 3, 2};
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// The XKB names of the keys' places, by code name; a second name is what some key maps call
// the place instead. Every key of the scan-code table has one.
struct Place {
  std::string_view code;
  std::string_view name;
  std::string_view other = {};
};
constexpr Place kPlaces[] = {
    {"Escape", "ESC"},         {"Digit1", "AE01"},       {"Digit2", "AE02"},
    {"Digit3", "AE03"},        {"Digit4", "AE04"},       {"Digit5", "AE05"},
    {"Digit6", "AE06"},        {"Digit7", "AE07"},       {"Digit8", "AE08"},
    {"Digit9", "AE09"},        {"Digit0", "AE10"},       {"Minus", "AE11"},
    {"Equal", "AE12"},         {"Backspace", "BKSP"},    {"Tab", "TAB"},
    {"KeyQ", "AD01"},          {"KeyW", "AD02"},         {"KeyE", "AD03"},
    {"KeyR", "AD04"},          {"KeyT", "AD05"},         {"KeyY", "AD06"},
    {"KeyU", "AD07"},          {"KeyI", "AD08"},         {"KeyO", "AD09"},
    {"KeyP", "AD10"},          {"BracketLeft", "AD11"},  {"BracketRight", "AD12"},
    {"Enter", "RTRN"},         {"ControlLeft", "LCTL"},  {"KeyA", "AC01"},
    {"KeyS", "AC02"},          {"KeyD", "AC03"},         {"KeyF", "AC04"},
    {"KeyG", "AC05"},          {"KeyH", "AC06"},         {"KeyJ", "AC07"},
    {"KeyK", "AC08"},          {"KeyL", "AC09"},         {"Semicolon", "AC10"},
    {"Quote", "AC11"},         {"Backquote", "TLDE"},    {"ShiftLeft", "LFSH"},
    {"Backslash", "BKSL"},     {"KeyZ", "AB01"},         {"KeyX", "AB02"},
    {"KeyC", "AB03"},          {"KeyV", "AB04"},         {"KeyB", "AB05"},
    {"KeyN", "AB06"},          {"KeyM", "AB07"},         {"Comma", "AB08"},
    {"Period", "AB09"},        {"Slash", "AB10"},        {"ShiftRight", "RTSH"},
    {"NumpadMultiply", "KPMU"}, {"AltLeft", "LALT"},     {"Space", "SPCE"},
    {"CapsLock", "CAPS"},      {"F1", "FK01"},           {"F2", "FK02"},
    {"F3", "FK03"},            {"F4", "FK04"},           {"F5", "FK05"},
    {"F6", "FK06"},            {"F7", "FK07"},           {"F8", "FK08"},
    {"F9", "FK09"},            {"F10", "FK10"},          {"NumLock", "NMLK"},
    {"ScrollLock", "SCLK"},    {"Numpad7", "KP7"},       {"Numpad8", "KP8"},
    {"Numpad9", "KP9"},        {"NumpadSubtract", "KPSU"}, {"Numpad4", "KP4"},
    {"Numpad5", "KP5"},        {"Numpad6", "KP6"},       {"NumpadAdd", "KPAD"},
    {"Numpad1", "KP1"},        {"Numpad2", "KP2"},       {"Numpad3", "KP3"},
    {"Numpad0", "KP0"},        {"NumpadDecimal", "KPDL"}, {"IntlBackslash", "LSGT"},
    {"F11", "FK11"},           {"F12", "FK12"},          {"NumpadEnter", "KPEN"},
    {"ControlRight", "RCTL"},  {"NumpadDivide", "KPDV"}, {"PrintScreen", "PRSC"},
    {"AltRight", "RALT"},      {"Home", "HOME"},         {"ArrowUp", "UP"},
    {"PageUp", "PGUP"},        {"ArrowLeft", "LEFT"},    {"ArrowRight", "RGHT"},
    {"End", "END"},            {"ArrowDown", "DOWN"},    {"PageDown", "PGDN"},
    {"Insert", "INS"},         {"Delete", "DELE"},       {"MetaLeft", "LWIN", "LMTA"},
    {"MetaRight", "RWIN", "RMTA"}, {"ContextMenu", "COMP", "MENU"},
};

// The key codes of one server's keyboard, by the XKB names of the places and their aliases.
class KeyCodes {
 public:
  // Reads the server's map; empty when the server has no keyboard extension.
  explicit KeyCodes(::Display* d) {
    XkbDescPtr desc = XkbGetMap(d, 0, XkbUseCoreKbd);
    if (desc == nullptr) return;
    if (XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success &&
        desc->names != nullptr && desc->names->keys != nullptr) {
      for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
        const std::string name = Name(desc->names->keys[code].name);
        if (!name.empty()) by_name_.emplace(name, static_cast<KeyCode>(code));
      }
      for (int i = 0; i < desc->names->num_key_aliases; ++i) {
        const XkbKeyAliasRec& a = desc->names->key_aliases[i];
        auto real = by_name_.find(Name(a.real));
        if (real != by_name_.end()) by_name_.emplace(Name(a.alias), real->second);
      }
    }
    XkbFreeKeyboard(desc, 0, True);
  }

  // The key code of the key with that code name; 0 when this keyboard has no such key.
  KeyCode Of(std::string_view code) const {
    const auto* place = std::ranges::find(kPlaces, code, &Place::code);
    if (place == std::end(kPlaces)) return 0;
    for (std::string_view name : {place->name, place->other}) {
      if (auto it = by_name_.find(std::string(name)); !name.empty() && it != by_name_.end()) {
        return it->second;
      }
    }
    return 0;
  }

 private:
  static std::string Name(const char (&n)[XkbKeyNameLength]) {
    return std::string(n, strnlen(n, XkbKeyNameLength));
  }

  std::unordered_map<std::string, KeyCode> by_name_;
};

class XInput : public Input {
 public:
  explicit XInput(std::unique_ptr<XConnection> x) : x_(std::move(x)) {}

  base::Result<void> Mouse(const remote::Mouse& m, int w, int h) override {
    if (w < 2 || h < 2) return base::Fail(base::Error("screen size unknown"));
    std::lock_guard lock(mu_);
    auto x = Connection();
    if (!x) return base::Fail(x.error());
    ::Display* d = (*x)->get();
    XTestFakeMotionEvent(d, -1, std::clamp<int>(m.x, 0, w - 1), std::clamp<int>(m.y, 0, h - 1),
                         CurrentTime);
    for (size_t i = 0; i < std::size(kButtons); ++i) {
      const uint8_t bit = static_cast<uint8_t>(1u << i);
      if ((m.buttons & bit) != (buttons_ & bit)) {
        XTestFakeButtonEvent(d, kButtons[i], (m.buttons & bit) != 0, CurrentTime);
      }
    }
    if ((*x)->Sync() != 0) return base::Fail(XFailure(**x, "XTest pointer event"));
    buttons_ = m.buttons;
    Turn(d, wheel_rest_, m.wheel, kWheelUp, kWheelDown);
    Turn(d, hwheel_rest_, m.hwheel, kWheelRight, kWheelLeft);
    if ((*x)->Sync() != 0) return base::Fail(XFailure(**x, "XTest wheel event"));
    return {};
  }

  base::Result<void> Key(const remote::Key& k) override {
    const auto scan = ScanCode(k.code);
    if (!scan) return {};
    std::lock_guard lock(mu_);
    if (k.down) {
      held_.insert(k.code);
    } else {
      held_.erase(k.code);
    }
    auto x = Connection();
    if (!x) return base::Fail(x.error());
    const KeyCode code = keys_->Of(k.code);
    if (code == 0) return {};  // this keyboard has no such key
    XTestFakeKeyEvent((*x)->get(), code, k.down, CurrentTime);
    if ((*x)->Sync() != 0) return base::Fail(XFailure(**x, "XTest key event"));
    return {};
  }

  void Release() override {
    std::lock_guard lock(mu_);
    auto x = Connection();
    std::set<std::string> held = std::exchange(held_, {});
    const uint8_t buttons = std::exchange(buttons_, 0);
    if (!x) return;
    ::Display* d = (*x)->get();
    for (const std::string& code : held) {
      if (const KeyCode k = keys_->Of(code); k != 0) XTestFakeKeyEvent(d, k, False, CurrentTime);
    }
    for (size_t i = 0; i < std::size(kButtons); ++i) {
      if ((buttons & (1u << i)) != 0) XTestFakeButtonEvent(d, kButtons[i], False, CurrentTime);
    }
    (*x)->Sync();
  }

 private:
  // The connection, opened at the first use and again after the display went away, with
  // the key codes of its keyboard as they are now.
  base::Result<XConnection*> Connection() {
    if (x_ && x_->Lost()) x_.reset();
    if (!x_) {
      auto x = OpenXTest();
      if (!x) return base::Fail(x.error());
      x_ = std::move(*x);
      keys_.reset();
      WatchKeyboard(x_->get());
    }
    if (KeyboardChanged(x_->get())) keys_.reset();
    if (!keys_) keys_.emplace(x_->get());
    return x_.get();
  }

  // Asks the server to tell this connection when its keyboard or key map changes (another
  // keyboard, or a key map loaded while a viewer is connected).
  void WatchKeyboard(::Display* d) {
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_event_ = -1;
    if (!XkbQueryExtension(d, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      xkb_event_ = -1;
      return;
    }
    constexpr unsigned long kChanges =
        XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbNamesNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, kChanges, kChanges);
  }

  // Whether a notice of a changed keyboard or key map has come since the last look; takes
  // every event that waits.
  bool KeyboardChanged(::Display* d) {
    bool changed = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
        changed = true;
      } else if (xkb_event_ >= 0 && e.type == xkb_event_) {
        changed = true;
      }
    }
    return changed;
  }

  // Clicks the wheel's button once per whole notch; parts of a notch add up over messages.
  static void Turn(::Display* d, int& rest, int16_t amount, unsigned positive,
                   unsigned negative) {
    if (amount == 0) return;
    rest += amount;
    const int notches = rest / kWheelNotch;
    rest -= notches * kWheelNotch;
    for (int i = 0; i < std::abs(notches); ++i) {
      const unsigned button = notches > 0 ? positive : negative;
      XTestFakeButtonEvent(d, button, True, CurrentTime);
      XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
  }

  std::mutex mu_;  // guards everything below
  std::unique_ptr<XConnection> x_;
  std::optional<KeyCodes> keys_;  // the keyboard map of x_'s server, read again after changes
  int xkb_event_ = -1;            // the keyboard extension's event type on x_; -1: none
  uint8_t buttons_ = 0;
  std::set<std::string> held_;
  int wheel_rest_ = 0;
  int hwheel_rest_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<XConnection>> OpenXTest(const std::string& display,
                                                     const std::string& authority) {
  auto x = XConnection::Open(display, authority);
  if (!x) return base::Fail(x.error());
  ::Display* d = (*x)->get();
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    return base::Fail(base::Error("the X display offers no XTest input"));
  }
  return x;
}

std::shared_ptr<Input> NewXInput(std::unique_ptr<XConnection> x) {
  return std::make_shared<XInput>(std::move(x));
}

std::shared_ptr<Input> NewInput() { return NewXInput(nullptr); }

}  // namespace tarn::remote
