// The banner as an X window of its own: override-redirect, so that it stays where it is put
// without a window manager's frame, never taking the keyboard focus, its text drawn with Xft.
// It follows the size of the root window, and raises itself again when a window covers it
// that is not a banner.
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
#include <map>
#include <memory>
#include <mutex>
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
// Free room on either side of a text that makes the banner wider than its base width.
constexpr int kTextMargin = 10;
// A text too wide for the screen at the banner's font is drawn smaller, down to this height.
constexpr int kSmallestFontHeight = 8;

class BannerWindow;

// A viewer being shown, with the stop action of its session.
struct Viewing {
  uint64_t id;
  std::string viewer;
  std::function<void()> stop;
};

// The process's viewers and the one banner that shows them.
struct Shared {
  std::mutex open_mu;  // held while the banner is made, so that only one is
  std::mutex mu;       // guards the members below
  uint64_t next_id = 0;
  std::vector<Viewing> viewings;  // in the order they came
  std::shared_ptr<BannerWindow> window;  // none while nobody views or none could be made
};
Shared& Banners() {
  static auto* shared = new Shared;
  return *shared;
}

std::string ViewersText() {
  std::lock_guard lock(Banners().mu);
  std::vector<std::string> viewers;
  for (const Viewing& v : Banners().viewings) viewers.push_back(v.viewer);
  return BannerText(viewers);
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

bool IsBanner(::Display* d, ::Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool banner = hint.res_class != nullptr && kBannerClass == hint.res_class;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return banner;
}

class BannerWindow {
 public:
  explicit BannerWindow(std::unique_ptr<XConnection> x)
      : x_(std::move(x)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Makes the window for the viewers shown now; false when it cannot be made.
  bool Create() {
    ::Display* d = x_->get();
    const int s = DefaultScreen(d);
    dpi_ = ResourceDPI(d);
    base_w_ = DPIScale(kBannerWidth, dpi_);
    h_ = DPIScale(kBannerHeight, dpi_);
    screen_w_ = DisplayWidth(d, s);
    w_ = base_w_;
    x_pos_ = (screen_w_ - w_) / 2;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kBackground;
    a.event_mask = ExposureMask | ButtonPressMask | VisibilityChangeMask;
    a.cursor = XCreateFontCursor(d, XC_hand2);
    window_ = XCreateWindow(d, x_->Root(), x_pos_, 0, w_, h_, 0, CopyFromParent, InputOutput,
                            CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWEventMask | CWCursor, &a);
    XFreeCursor(d, a.cursor);
    if (window_ == 0 || x_->Sync() != 0) return false;
    XSelectInput(d, x_->Root(), StructureNotifyMask);  // the screen's size changes
    Describe();
    draw_ = XftDrawCreate(d, window_, DefaultVisual(d, s), DefaultColormap(d, s));
    XftColorAllocValue(d, DefaultVisual(d, s), DefaultColormap(d, s), &kTextColour, &text_colour_);
    XftColorAllocValue(d, DefaultVisual(d, s), DefaultColormap(d, s), &kAccent, &accent_);
    Layout();
    XMapRaised(d, window_);
    return x_->Sync() == 0 && wake_.Valid();
  }

  // The window's events until it is closed; then the window goes.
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
        Layout();  // the viewers changed
        Paint();
      }
    }
    if (x_->Lost()) return;
    if (draw_ != nullptr) XftDrawDestroy(draw_);
    for (auto& [height, font] : fonts_) {
      if (font != nullptr) XftFontClose(d, font);
    }
    XDestroyWindow(d, window_);
    x_->Sync();
  }

  // Lays the banner out again for the viewers shown now, or ends it.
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
        if (e.xvisibility.state != VisibilityUnobscured && CoveredByOther()) {
          XRaiseWindow(d, window_);
        }
        break;
      case ConfigureNotify:
        if (e.xconfigure.window == x_->Root() && e.xconfigure.width != screen_w_) {
          screen_w_ = e.xconfigure.width;
          Layout();
        }
        break;
      case ButtonPress:
        if (e.xbutton.button == Button1) Stop();
        break;
      default:
        break;
    }
  }

  // Whether a window that is not a banner covers part of this one. Banners of other agents
  // that cover it are left on top: raising over them would make them raise in turn.
  bool CoveredByOther() {
    ::Display* d = x_->get();
    ::Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, x_->Root(), &root, &parent, &children, &n)) return true;
    bool above = false, covered = false;
    for (unsigned i = 0; i < n && !covered; ++i) {  // bottom to top
      if (children[i] == window_) {
        above = true;
        continue;
      }
      XWindowAttributes a;
      if (!above || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) {
        continue;
      }
      const bool overlaps = a.x < x_pos_ + w_ && a.x + a.width > x_pos_ && a.y < h_ &&
                            a.y + a.height > 0;
      covered = overlaps && !IsBanner(d, children[i]);
    }
    if (children != nullptr) XFree(children);
    return covered;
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

  // The banner's font at a character height in pixels; none when no font can be had.
  XftFont* Font(int height) {
    auto [it, made] = fonts_.try_emplace(height, nullptr);
    if (made) {
      const std::string name = fmt::format(
          "Segoe UI,DejaVu Sans,sans-serif:weight=semibold:pixelsize={}", height);
      it->second = XftFontOpenName(x_->get(), DefaultScreen(x_->get()), name.c_str());
    }
    return it->second;
  }

  int TextWidth(XftFont* font, const std::string& text) {
    if (font == nullptr || text.empty()) return 0;
    XGlyphInfo extents;
    XftTextExtentsUtf8(x_->get(), font, reinterpret_cast<const FcChar8*>(text.data()),
                       static_cast<int>(text.size()), &extents);
    return extents.xOff;
  }

  // Sizes the banner to the text of the viewers shown now: wide enough for the whole text,
  // centred, and never wider than the screen, where a smaller font has to do.
  void Layout() {
    text_ = ViewersText();
    int height = DPIScale(kBannerFontHeight, dpi_);
    const auto needed = [&] {
      return TextWidth(font_ = Font(height), text_) + kTextLeft + kTextRight + 2 * kTextMargin;
    };
    int need = needed();
    while (need > screen_w_ && height > kSmallestFontHeight) {
      --height;
      need = needed();
    }
    const int w = std::max(1, std::min(std::max(base_w_, need), screen_w_));
    const int x = (screen_w_ - w) / 2;
    if (w == w_ && x == x_pos_) return;
    w_ = w;
    x_pos_ = x;
    XMoveResizeWindow(x_->get(), window_, x_pos_, 0, w_, h_);
    XFlush(x_->get());
  }

  void Paint() {
    ::Display* d = x_->get();
    XClearWindow(d, window_);
    if (draw_ == nullptr) return;
    XftDrawRect(draw_, &accent_, 0, 0, kAccentWidth, h_);
    if (text_.empty() || font_ == nullptr) return;
    const auto* bytes = reinterpret_cast<const FcChar8*>(text_.data());
    const int len = static_cast<int>(text_.size());
    const int room = w_ - kTextLeft - kTextRight;
    const int x = kTextLeft + std::max(0, (room - TextWidth(font_, text_)) / 2);
    const int y = (h_ - (font_->ascent + font_->descent)) / 2 + font_->ascent;
    XftDrawStringUtf8(draw_, &text_colour_, font_, x, y, bytes, len);
    XFlush(d);
  }

  std::unique_ptr<XConnection> x_;
  base::UniqueFd wake_;
  std::atomic<bool> closing_{false};
  // The members below belong to the window's task.
  ::Window window_ = 0;
  int dpi_ = 0;
  int base_w_ = 0;
  int h_ = 0;
  int screen_w_ = 0;
  int w_ = 0;
  int x_pos_ = 0;
  std::string text_;  // as laid out
  std::map<int, XftFont*> fonts_;  // by character height
  XftFont* font_ = nullptr;        // the one the text is laid out in
  XftDraw* draw_ = nullptr;
  XftColor text_colour_{};
  XftColor accent_{};
};

// Makes the banner on a task of its own and waits until it is shown; none when it cannot be.
std::shared_ptr<BannerWindow> OpenBanner() {
  auto shown = std::make_shared<std::promise<std::shared_ptr<BannerWindow>>>();
  auto made = shown->get_future();
  base::StartTask("remote desktop banner", [shown] {
    auto x = XConnection::Open();
    if (!x) return shown->set_value(nullptr);
    auto window = std::make_shared<BannerWindow>(std::move(*x));
    if (!window->Create()) return shown->set_value(nullptr);
    shown->set_value(window);
    window->Run();
    // A banner whose display went away is shown no longer: the next viewer makes another.
    std::shared_ptr<BannerWindow> gone;
    std::lock_guard lock(Banners().mu);
    if (Banners().window == window) gone = std::exchange(Banners().window, nullptr);
  });
  return made.get();
}

void Hide(uint64_t id) {
  Shared& shared = Banners();
  std::shared_ptr<BannerWindow> closed;  // let go of after the lock
  std::lock_guard lock(shared.mu);
  std::erase_if(shared.viewings, [id](const Viewing& v) { return v.id == id; });
  if (!shared.window) return;
  if (!shared.viewings.empty()) return shared.window->Wake(false);
  shared.window->Wake(true);
  closed = std::exchange(shared.window, nullptr);
}

}  // namespace

std::function<void()> ShowBanner(const std::string& viewer, std::function<void()> stop) {
  Shared& shared = Banners();
  std::lock_guard open(shared.open_mu);
  uint64_t id = 0;
  bool shown = false;
  {
    std::lock_guard lock(shared.mu);
    id = ++shared.next_id;
    shared.viewings.push_back({.id = id, .viewer = viewer, .stop = std::move(stop)});
    shown = shared.window != nullptr;
    if (shown) shared.window->Wake(false);
  }
  if (!shown) {
    // Made for the viewers of the moment, which may have changed while it was being made.
    std::shared_ptr<BannerWindow> window = OpenBanner();
    std::lock_guard lock(shared.mu);
    if (window) {
      shared.window = window;
      window->Wake(false);
    }
  }
  return [id] { Hide(id); };
}

}  // namespace tarn::remote
