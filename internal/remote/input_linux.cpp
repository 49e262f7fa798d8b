// Input through the XTest extension. Scan codes become the key codes of the X server's evdev
// key map (the kernel's key numbers plus 8), so the server's layout makes the characters.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "internal/remote/input.h"
#include "internal/remote/keymap.h"
#include "internal/remote/x_input_linux.h"

namespace tarn::remote {
namespace {

constexpr int kWheelNotch = 120;

// X pointer buttons, in the order of the Buttons bits: left, right, middle.
constexpr unsigned kButtons[] = {1, 3, 2};
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// The X key code of a scan code: the kernel numbers the keys of set 1 by their make codes,
// and the 0xE0 keys by a table of their own.
unsigned XKeyCode(ScanCodeKey key) {
  constexpr unsigned kEvdevOffset = 8;
  if (!key.extended) return key.scan + kEvdevOffset;
  constexpr std::pair<uint16_t, unsigned> kExtended[] = {
      {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102},
      {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
      {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127}};
  for (auto [scan, evdev] : kExtended) {
    if (scan == key.scan) return evdev + kEvdevOffset;
  }
  return 0;
}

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
    XTestFakeKeyEvent((*x)->get(), XKeyCode(*scan), k.down, CurrentTime);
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
      if (auto scan = ScanCode(code)) XTestFakeKeyEvent(d, XKeyCode(*scan), False, CurrentTime);
    }
    for (size_t i = 0; i < std::size(kButtons); ++i) {
      if ((buttons & (1u << i)) != 0) XTestFakeButtonEvent(d, kButtons[i], False, CurrentTime);
    }
    (*x)->Sync();
  }

 private:
  // The connection, opened at the first use and again after the display went away.
  base::Result<XConnection*> Connection() {
    if (x_ && x_->Lost()) x_.reset();
    if (!x_) {
      auto x = OpenXTest();
      if (!x) return base::Fail(x.error());
      x_ = std::move(*x);
    }
    return x_.get();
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
