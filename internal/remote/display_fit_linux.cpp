// Display modes through XRandR: the screen's sizes and their refresh rates as the server
// offers them, switched with a screen configuration request. X servers never store such a
// change, so it lasts only as long as nobody puts the mode back.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// Every viewer's session has a fitter of its own, and the console agent serves each viewer
// from a process of its own, all on one display: the mode in force before the first change of
// any of them comes back only when the last of them lets go, whichever process it is in. So
// the fitters that hold the display are listed on the display's root window, beside the mode
// to put back, and change both only while they have the server to themselves. A holder is
// an unmapped window of the holder's own connection, which the server drops with a process
// that ends without letting go.
class ServerHolds {
 public:
  // Takes the server for the holder's changes until the object goes.
  explicit ServerHolds(XConnection& x)
      : x_(x),
        d_(x.get()),
        holders_atom_(XInternAtom(d_, "_NEXLOR_TARN_FIT_HOLDERS", False)),
        original_atom_(XInternAtom(d_, "_NEXLOR_TARN_FIT_ORIGINAL", False)) {
    XGrabServer(d_);
  }
  ~ServerHolds() {
    XUngrabServer(d_);
    x_.Sync();
  }
  ServerHolds(const ServerHolds&) = delete;
  ServerHolds& operator=(const ServerHolds&) = delete;

  // The listed holders whose windows are still there.
  std::vector<::Window> Live() {
    std::vector<::Window> live;
    for (const long id : ReadLongs(holders_atom_, XA_WINDOW)) {
      XWindowAttributes attrs;
      const ::Window w = static_cast<::Window>(id);
      if (XGetWindowAttributes(d_, w, &attrs) != 0) live.push_back(w);
    }
    (void)x_.Sync();  // a holder that has gone failed its request: that is no error
    return live;
  }
  // Whether a holder is listed, live or not: one that ended without letting go leaves its
  // entry beside the mode it did not put back.
  bool AnyListed() { return !ReadLongs(holders_atom_, XA_WINDOW).empty(); }
  void SetHolders(const std::vector<::Window>& holders) {
    std::vector<long> ids(holders.begin(), holders.end());
    WriteLongs(holders_atom_, XA_WINDOW, ids);
  }

  std::optional<DisplayMode> Original() {
    const std::vector<long> v = ReadLongs(original_atom_, XA_CARDINAL);
    if (v.size() != 4) return std::nullopt;
    return DisplayMode{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                       static_cast<int>(v[3])};
  }
  void SetOriginal(const DisplayMode& m) {
    WriteLongs(original_atom_, XA_CARDINAL, {m.w, m.h, m.bits, m.hz});
  }
  void ClearOriginal() { XDeleteProperty(d_, x_.Root(), original_atom_); }

 private:
  std::vector<long> ReadLongs(::Atom property, ::Atom type) {
    ::Atom got_type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d_, x_.Root(), property, 0, kMaxHolders, False, type, &got_type,
                           &format, &n, &after, &data) == Success &&
        got_type == type && format == 32 && data != nullptr) {
      const auto* longs = reinterpret_cast<const long*>(data);
      out.assign(longs, longs + n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }
  void WriteLongs(::Atom property, ::Atom type, const std::vector<long>& v) {
    if (v.empty()) {
      XDeleteProperty(d_, x_.Root(), property);
      return;
    }
    XChangeProperty(d_, x_.Root(), property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  }

  static constexpr long kMaxHolders = 1024;
  XConnection& x_;
  ::Display* d_;
  ::Atom holders_atom_;
  ::Atom original_atom_;
};

// The fitters of this process take their turns; the server grab orders them with those of
// other processes.
std::mutex& FitMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

class XDisplay : public Display {
 public:
  ~XDisplay() override { Restore(); }  // a fitter dropped while holding must not keep a hold

  base::Result<ScreenSize> Fit(int vw, int vh) override {
    std::lock_guard lock(FitMutex());
    if (x_ && x_->Lost()) x_.reset();
    if (!x_) {
      holder_ = 0;  // it went with the connection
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
    if (holder_ == 0) HoldLocked(current);
    if (const int code = config.Change(*pick); code != RRSetConfigSuccess) {
      return base::Fail(
          base::Error(fmt::format("the X server refused {}×{} (code {})", pick->w, pick->h, code)));
    }
    x_->Sync();
    return ScreenSize{pick->w, pick->h};
  }

  void Restore() override {
    std::lock_guard lock(FitMutex());
    LetGoLocked();
  }

 private:
  // Lists this fitter among the holders; the first of them notes the mode to put back, the
  // mode in force before its change (`current`). Needs the fit lock.
  //
  // While the server is held, only core requests go to it: an extension's request (the mode's)
  // takes the X library's process-wide lock, which another thread of this process holds while
  // it opens a connection, and the server answers that connection only once the grab is over.
  void HoldLocked(const DisplayMode& current) {
    ::Display* d = x_->get();
    ServerHolds holds(*x_);
    std::vector<::Window> live = holds.Live();
    // The mode to put back is the one before the first holder; after a holder that ended
    // without letting go, still the one before it.
    if (live.empty() && !(holds.AnyListed() && holds.Original())) holds.SetOriginal(current);
    XSetWindowAttributes attrs{};
    holder_ = XCreateWindow(d, x_->Root(), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0,
                            &attrs);
    live.push_back(holder_);
    holds.SetHolders(live);
  }

  // Gives up this fitter's hold on the display; the last holder puts the original mode back
  // (a failure is ignored). Needs the fit lock.
  void LetGoLocked() {
    if (holder_ == 0) return;
    const ::Window mine = std::exchange(holder_, 0);
    if (!x_ || x_->Lost()) return;
    std::optional<DisplayMode> original;
    {
      ServerHolds holds(*x_);  // core requests only, as in HoldLocked
      std::vector<::Window> live = holds.Live();
      std::erase(live, mine);
      XDestroyWindow(x_->get(), mine);
      holds.SetHolders(live);
      if (!live.empty()) return;
      original = holds.Original();
      holds.ClearOriginal();
    }
    Config config(x_->get(), x_->Root());
    if (original && config) config.Change(*original);
  }

  // Guarded by the fit lock.
  std::unique_ptr<XConnection> x_;
  ::Window holder_ = 0;  // this fitter's holder window while it holds the display
};

}  // namespace

std::shared_ptr<Display> NewDisplay() { return std::make_shared<XDisplay>(); }

}  // namespace tarn::remote
