// Display modes through XRandR: the screen's sizes and their refresh rates as the server
// offers them, switched with a screen configuration request. X servers never store such a
// change, so it lasts only as long as nobody puts the mode back.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <utility>

#include "internal/remote/display_fit.h"
#include "internal/remote/x_connection_linux.h"

namespace tarn::remote {
namespace {

// The screen's configuration as read from the server, freed when it goes.
class Config {
 public:
  Config(::Display* d, ::Window root) : d_(d), root_(root), c_(XRRGetScreenInfo(d, root)) {}
  ~Config() {
    if (c_ != nullptr) XRRFreeScreenConfigInfo(c_);
  }
  explicit operator bool() const { return c_ != nullptr; }

  DisplayMode Current() const {
    Rotation rotation;
    const SizeID index = XRRConfigCurrentConfiguration(c_, &rotation);
    int n = 0;
    XRRScreenSize* sizes = XRRConfigSizes(c_, &n);
    if (index >= n) return {};
    return {sizes[index].width, sizes[index].height, DefaultDepth(d_, DefaultScreen(d_)),
            XRRConfigCurrentRate(c_)};
  }

  // Every size at every rate, in the server's order.
  std::vector<DisplayMode> Modes() const {
    std::vector<DisplayMode> modes;
    int n = 0;
    XRRScreenSize* sizes = XRRConfigSizes(c_, &n);
    const int depth = DefaultDepth(d_, DefaultScreen(d_));
    for (int i = 0; i < n && modes.size() < kMaxModes; ++i) {
      int rates_n = 0;
      short* rates = XRRConfigRates(c_, i, &rates_n);
      if (rates_n == 0) modes.push_back({sizes[i].width, sizes[i].height, depth, 0});
      for (int r = 0; r < rates_n && modes.size() < kMaxModes; ++r) {
        modes.push_back({sizes[i].width, sizes[i].height, depth, rates[r]});
      }
    }
    return modes;
  }

  // Switches to the mode; 0 when the server took it, else the server's status.
  int Change(const DisplayMode& m) {
    int n = 0;
    XRRScreenSize* sizes = XRRConfigSizes(c_, &n);
    for (int i = 0; i < n; ++i) {
      if (sizes[i].width != m.w || sizes[i].height != m.h) continue;
      Rotation rotation;
      XRRConfigCurrentConfiguration(c_, &rotation);
      const Status s = m.hz > 0 ? XRRSetScreenConfigAndRate(d_, c_, root_, i, rotation,
                                                            static_cast<short>(m.hz), CurrentTime)
                                : XRRSetScreenConfig(d_, c_, root_, i, rotation, CurrentTime);
      return s;
    }
    return RRSetConfigFailed;
  }

 private:
  ::Display* d_;
  ::Window root_;
  XRRScreenConfiguration* c_;
};

// What the sessions that changed the display share: every viewer's session has a fitter of
// its own, all on the process's one display, so the mode in force before the first change
// of any of them comes back only when the last of them lets go. The lock also covers the
// changes themselves, so that a session taking the display over while another puts the
// mode back never records the passing mode as the original.
struct SharedDisplay {
  std::mutex mu;
  int holders = 0;         // fitters that changed the mode and have not let go
  DisplayMode original;    // the mode before the first holder's change
};
SharedDisplay& Shared() {
  static auto* shared = new SharedDisplay;
  return *shared;
}

class XDisplay : public Display {
 public:
  ~XDisplay() override { Restore(); }  // a fitter dropped while holding must not keep a hold

  base::Result<ScreenSize> Fit(int vw, int vh) override {
    std::lock_guard lock(Shared().mu);
    if (x_ && x_->Lost()) x_.reset();
    if (!x_) {
      auto x = XConnection::Open();
      if (!x) return base::Fail(base::Error("cannot read the display mode"));
      x_ = std::move(*x);
    }
    ::Display* d = x_->get();
    Config config(d, x_->Root());
    if (!config) return base::Fail(base::Error("cannot read the display mode"));
    const DisplayMode current = config.Current();
    if (vw < 1 || vh < 1) {
      LetGoLocked();
      Config now(d, x_->Root());
      const DisplayMode m = now ? now.Current() : current;
      return ScreenSize{m.w, m.h};
    }
    int monitors = 0;
    if (XRRMonitorInfo* info = XRRGetMonitors(d, x_->Root(), True, &monitors)) {
      XRRFreeMonitors(info);
    }
    if (monitors > 1) return ScreenSize{current.w, current.h};
    const auto pick = PickMode(config.Modes(), current, vw, vh);
    if (!pick) return ScreenSize{current.w, current.h};
    if (!holding_) {
      if (Shared().holders++ == 0) Shared().original = current;
      holding_ = true;
    }
    if (const int code = config.Change(*pick); code != RRSetConfigSuccess) {
      return base::Fail(
          base::Error(fmt::format("the X server refused {}×{} (code {})", pick->w, pick->h, code)));
    }
    x_->Sync();
    return ScreenSize{pick->w, pick->h};
  }

  void Restore() override {
    std::lock_guard lock(Shared().mu);
    LetGoLocked();
  }

 private:
  // Gives up this fitter's hold on the display; the last holder puts the original mode back
  // (a failure is ignored). Needs the shared lock.
  void LetGoLocked() {
    if (!std::exchange(holding_, false)) return;
    if (--Shared().holders > 0) return;
    if (!x_ || x_->Lost()) return;
    Config config(x_->get(), x_->Root());
    if (config) config.Change(Shared().original);
    x_->Sync();
  }

  // Guarded by the shared lock.
  std::unique_ptr<XConnection> x_;
  bool holding_ = false;  // this fitter changed the mode and has not let go
};

}  // namespace

std::shared_ptr<Display> NewDisplay() { return std::make_shared<XDisplay>(); }

}  // namespace tarn::remote
