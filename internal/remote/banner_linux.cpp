// The banner as an X window of its own: override-redirect, so that it stays where it is put
// without a window manager's frame, raised again whenever another window covers it, never
// taking the keyboard focus, its text drawn with Xft.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal/base/task.h"
#include "internal/base/unique_fd.h"
#include "internal/remote/banner.h"
#include "internal/remote/x_connection_linux.h"

namespace tarn::remote {
namespace {

constexpr unsigned long kBackground = 0x1A1A1A;  // RGB 26, 26, 26
constexpr XRenderColor kAccent{168 * 257, 4 * 257, 0, 0xFFFF};
constexpr XRenderColor kTextColour{236 * 257, 236 * 257, 236 * 257, 0xFFFF};
constexpr int kAccentWidth = 6;  // the strip and the text's insets are not scaled
constexpr int kTextLeft = 14;
constexpr int kTextRight = 8;

class BannerWindow;

// A viewer being shown, with the stop action of its session.
struct Viewing {
  uint64_t id;
  std::string viewer;
  std::function<void()> stop;
};

// The process's viewers and the banners that show them.
struct Shared {
  std::mutex mu;
  uint64_t next_id = 0;
  std::vector<Viewing> viewings;  // in the order they came
  std::set<BannerWindow*> windows;
};
Shared& Banners() {
  static auto* shared = new Shared;
  return *shared;
}

// The screen's dots per inch as the desktop's resources give them (Xft.dpi), else 0.
int ResourceDPI(::Display* d) {
  const char* resources = XResourceManagerString(d);
  if (resources == nullptr) return 0;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  int dpi = 0;
  char* type = nullptr;
  XrmValue value;
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr) {
    dpi = std::atoi(value.addr);
  }
  XrmDestroyDatabase(db);
  return dpi;
}

class BannerWindow {
 public:
  explicit BannerWindow(std::unique_ptr<XConnection> x)
      : x_(std::move(x)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Makes the window; false when it cannot be made.
  bool Create() {
    ::Display* d = x_->get();
    const int s = DefaultScreen(d);
    const int dpi = ResourceDPI(d);
    w_ = DPIScale(kBannerWidth, dpi);
    h_ = DPIScale(kBannerHeight, dpi);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kBackground;
    a.event_mask = ExposureMask | ButtonPressMask | VisibilityChangeMask;
    a.cursor = XCreateFontCursor(d, XC_hand2);
    window_ = XCreateWindow(d, x_->Root(), (DisplayWidth(d, s) - w_) / 2, 0, w_, h_, 0,
                            CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask | CWCursor, &a);
    XFreeCursor(d, a.cursor);
    if (window_ == 0 || x_->Sync() != 0) return false;
    Describe();
    const std::string font = fmt::format(
        "Segoe UI,DejaVu Sans,sans-serif:weight=semibold:pixelsize={}",
        DPIScale(kBannerFontHeight, dpi));
    font_ = XftFontOpenName(d, s, font.c_str());
    draw_ = XftDrawCreate(d, window_, DefaultVisual(d, s), DefaultColormap(d, s));
    XftColorAllocValue(d, DefaultVisual(d, s), DefaultColormap(d, s), &kTextColour, &text_);
    XftColorAllocValue(d, DefaultVisual(d, s), DefaultColormap(d, s), &kAccent, &accent_);
    XMapRaised(d, window_);
    return x_->Sync() == 0 && wake_.Valid();
  }

  // The window's events until Hide; then the window goes.
  void Run() {
    ::Display* d = x_->get();
    while (!x_->Lost()) {
      while (XPending(d) > 0) Handle(d);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t n;
        (void)read(wake_.Get(), &n, sizeof n);
        if (closing_) break;
        Paint();  // the shared text changed
      }
    }
    if (x_->Lost()) return;
    if (draw_ != nullptr) XftDrawDestroy(draw_);
    if (font_ != nullptr) XftFontClose(d, font_);
    XDestroyWindow(d, window_);
    x_->Sync();
  }

  void Wake(bool closing) {
    if (closing) closing_ = true;
    const uint64_t one = 1;
    (void)write(wake_.Get(), &one, sizeof one);
  }

 private:
  // The names a window manager or a test looks for, and no keyboard focus.
  void Describe() {
    ::Display* d = x_->get();
    const std::string title(kBannerTitle);
    XStoreName(d, window_, title.c_str());
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_NAME", False),
                    XInternAtom(d, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    std::string cls(kBannerClass);
    XClassHint hint{cls.data(), cls.data()};
    XSetClassHint(d, window_, &hint);
    XWMHints wm{};
    wm.flags = InputHint;
    wm.input = False;
    XSetWMHints(d, window_, &wm);
  }

  void Handle(::Display* d) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0) Paint();
        break;
      case VisibilityNotify:
        if (e.xvisibility.state != VisibilityUnobscured) XRaiseWindow(d, window_);
        break;
      case ButtonPress:
        if (e.xbutton.button == Button1) Stop();
        break;
      default:
        break;
    }
  }

  // Stops every session shown, each on a task of its own: a slow stop must neither hold up
  // painting nor the others.
  static void Stop() {
    std::vector<std::function<void()>> stops;
    {
      std::lock_guard lock(Banners().mu);
      for (const Viewing& v : Banners().viewings) stops.push_back(v.stop);
    }
    for (auto& stop : stops) {
      if (stop) base::StartTask("remote desktop banner stop", std::move(stop));
    }
  }

  void Paint() {
    ::Display* d = x_->get();
    XClearWindow(d, window_);
    if (draw_ == nullptr) return;
    XftDrawRect(draw_, &accent_, 0, 0, kAccentWidth, h_);
    std::string text;
    {
      std::lock_guard lock(Banners().mu);
      std::vector<std::string> viewers;
      for (const Viewing& v : Banners().viewings) viewers.push_back(v.viewer);
      text = BannerText(viewers);
    }
    if (text.empty() || font_ == nullptr) return;
    const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
    const int len = static_cast<int>(text.size());
    XGlyphInfo extents;
    XftTextExtentsUtf8(d, font_, bytes, len, &extents);
    const int room = w_ - kTextLeft - kTextRight;
    const int x = kTextLeft + std::max(0, (room - extents.xOff) / 2);
    const int y = (h_ - (font_->ascent + font_->descent)) / 2 + font_->ascent;
    XftDrawStringUtf8(draw_, &text_, font_, x, y, bytes, len);
    XFlush(d);
  }

  std::unique_ptr<XConnection> x_;
  base::UniqueFd wake_;
  std::atomic<bool> closing_{false};
  ::Window window_ = 0;
  int w_ = 0;
  int h_ = 0;
  XftFont* font_ = nullptr;
  XftDraw* draw_ = nullptr;
  XftColor text_{};
  XftColor accent_{};
};

// Changes the list of viewers under the lock and repaints every banner with it.
template <class F>
void ChangeViewings(F change) {
  Shared& shared = Banners();
  std::lock_guard lock(shared.mu);
  change(shared.viewings);
  for (BannerWindow* w : shared.windows) w->Wake(false);
}

}  // namespace

std::function<void()> ShowBanner(const std::string& viewer, std::function<void()> stop) {
  uint64_t id = 0;
  {
    std::lock_guard lock(Banners().mu);
    id = ++Banners().next_id;
  }
  ChangeViewings([&](std::vector<Viewing>& list) {
    list.push_back({.id = id, .viewer = viewer, .stop = std::move(stop)});
  });
  auto shown = std::make_shared<std::promise<std::shared_ptr<BannerWindow>>>();
  auto made = shown->get_future();
  base::StartTask("remote desktop banner", [shown] {
    auto x = XConnection::Open();
    if (!x) return shown->set_value(nullptr);
    auto window = std::make_shared<BannerWindow>(std::move(*x));
    if (!window->Create()) return shown->set_value(nullptr);
    {
      std::lock_guard lock(Banners().mu);
      Banners().windows.insert(window.get());
    }
    shown->set_value(window);
    window->Run();
    std::lock_guard lock(Banners().mu);
    Banners().windows.erase(window.get());
  });
  std::shared_ptr<BannerWindow> window = made.get();
  return [window, id] {
    ChangeViewings([id](std::vector<Viewing>& list) {
      std::erase_if(list, [id](const Viewing& v) { return v.id == id; });
    });
    if (window) window->Wake(true);
  };
}

}  // namespace tarn::remote
