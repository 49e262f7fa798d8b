// The X11 screen: the root window copied through the shared-memory extension into one
// segment kept for the screen's size, and from there into the caller's buffer. The damage
// extension tells which parts of the screen changed since the last capture, so that a capture
// into the same buffer fetches and copies only those; the pointer's shape comes from XFixes
// and decides whether the pointer shows.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/remote/screen.h"
#include "internal/base/system_error.h"
#include "internal/remote/x_connection_linux.h"

namespace tarn::remote {
namespace {

// More damaged rectangles than this are fetched as their bounding box: one request costs
// more than copying a little more.
constexpr int kMaxDamageRects = 32;

struct Box {
  int x, y, w, h;
};

class XScreen : public Screen {
 public:
  ~XScreen() override { Release(); }

  base::Result<ScreenSize> Size() override {
    if (!x_) {
      auto x = XConnection::Open();
      if (!x) return base::Fail(x.error());
      x_ = std::move(*x);
      if (auto r = WatchDisplay(); !r) {
        x_.reset();
        return base::Fail(r.error());
      }
    }
    DrainEvents();
    if (x_->Lost()) return base::Fail(XFailure(*x_, "screen"));
    ::Display* d = x_->get();
    const int w = DisplayWidth(d, DefaultScreen(d));
    const int h = DisplayHeight(d, DefaultScreen(d));
    if (w <= 0 || h <= 0) return base::Fail(base::Error("no display"));
    if (image_ != nullptr && w == w_ && h == h_) return ScreenSize{w_, h_};
    ReleaseImage();
    w_ = w;
    h_ = h;
    if (auto r = OpenImage(); !r) {
      ReleaseImage();
      return base::Fail(r.error());
    }
    return ScreenSize{w_, h_};
  }

  base::Result<void> Capture(std::span<uint8_t> buffer) override {
    if (image_ == nullptr) return base::Fail(base::Error("screen not open"));
    const size_t need = static_cast<size_t>(w_) * h_ * 4;
    if (buffer.size() < need) {
      return base::Fail(base::Error(
          fmt::format("buffer of {} bytes for a {}x{} screen", buffer.size(), w_, h_)));
    }
    // The damage is taken before the pixels are read: what is drawn meanwhile is damage again
    // and comes with the next capture.
    std::vector<Box> boxes = TakeDamage();
    const bool same_buffer = buffer.data() == last_buffer_ && !whole_needed_;
    if (!same_buffer) boxes = {{0, 0, w_, h_}};
    whole_needed_ = true;  // until this capture has fully succeeded
    for (const Box& b : boxes) {
      if (auto r = Fetch(b, buffer.data()); !r) return r;
    }
    last_buffer_ = buffer.data();
    whole_needed_ = false;
    return {};
  }

  remote::Cursor Cursor() override {
    if (!x_ || x_->Lost()) return {};
    ::Window root_back, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    const bool here = XQueryPointer(x_->get(), x_->Root(), &root_back, &child, &rx, &ry, &wx,
                                    &wy, &mask);
    if (cursor_changed_) {
      cursor_changed_ = false;
      pointer_shown_ = PointerHasPixels();
    }
    return {.x = rx, .y = ry, .visible = here && pointer_shown_};
  }

  base::Result<void> Close() override {
    Release();
    return {};
  }

 private:
  // Asks for screen-size, damage and pointer-shape events on the root window.
  base::Result<void> WatchDisplay() {
    ::Display* d = x_->get();
    int major = 0, minor = 0, error_base = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) {
      return base::Fail(base::Error("the X display offers no shared-memory capture"));
    }
    if (!XDamageQueryExtension(d, &damage_event_, &error_base) ||
        !XFixesQueryExtension(d, &fixes_event_, &error_base)) {
      return base::Fail(base::Error("the X display lacks the damage or fixes extension"));
    }
    if (XRRQueryExtension(d, &randr_event_, &error_base)) {
      XRRSelectInput(d, x_->Root(), RRScreenChangeNotifyMask);
    } else {
      randr_event_ = -1;
    }
    XFixesSelectCursorInput(d, x_->Root(), XFixesDisplayCursorNotifyMask);
    cursor_changed_ = true;
    return {};
  }

  void DrainEvents() {
    ::Display* d = x_->get();
    while (!x_->Lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (randr_event_ >= 0 && e.type == randr_event_ + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&e);
      } else if (e.type == fixes_event_ + XFixesCursorNotify) {
        cursor_changed_ = true;
      }
    }
  }

  base::Result<void> OpenImage() {
    ::Display* d = x_->get();
    const int s = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr,
                             &shm_, w_, h_);
    if (image_ == nullptr) return base::Fail(base::Error("XShmCreateImage failed"));
    if (image_->bits_per_pixel != 32 || image_->red_mask != 0xFF0000 ||
        image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF ||
        image_->byte_order != LSBFirst) {
      return base::Fail(base::Error(fmt::format(
          "the X display's pixels ({} bits, depth {}) are not 32-bit true colour",
          image_->bits_per_pixel, image_->depth)));
    }
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * h_,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return base::Fail(base::ErrnoError("shmget"));
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both sides have detached, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return base::Fail(base::ErrnoError("shmat"));
    }
    shm_.readOnly = False;
    XShmAttach(d, &shm_);
    if (x_->Sync() != 0) {
      return base::Fail(base::Error("the X display cannot share memory with this program"));
    }
    attached_ = true;
    damage_ = XDamageCreate(d, x_->Root(), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    if (x_->Sync() != 0) return base::Fail(base::Error("XDamageCreate failed"));
    whole_needed_ = true;
    return {};
  }

  // The parts of the screen that changed since the last call, clipped to the screen.
  std::vector<Box> TakeDamage() {
    ::Display* d = x_->get();
    XDamageSubtract(d, damage_, None, region_);
    int n = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(d, region_, &n, &bounds);
    std::vector<Box> boxes;
    auto add = [&](const XRectangle& r) {
      const int x0 = std::max<int>(r.x, 0), y0 = std::max<int>(r.y, 0);
      const int x1 = std::min<int>(r.x + r.width, w_), y1 = std::min<int>(r.y + r.height, h_);
      if (x1 > x0 && y1 > y0) boxes.push_back({x0, y0, x1 - x0, y1 - y0});
    };
    if (n > kMaxDamageRects) {
      add(bounds);
    } else {
      for (int i = 0; i < n; ++i) add(rects[i]);
    }
    if (rects != nullptr) XFree(rects);
    return boxes;
  }

  // Reads the box of the screen into the segment (its rows packed) and copies it into place.
  base::Result<void> Fetch(const Box& b, uint8_t* buffer) {
    ::Display* d = x_->get();
    const bool whole = b.w == w_ && b.h == h_;
    XImage* part = image_;
    if (!whole) {
      const int s = DefaultScreen(d);
      part = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap,
                             shm_.shmaddr, &shm_, b.w, b.h);
      if (part == nullptr) return base::Fail(base::Error("XShmCreateImage failed"));
    }
    const bool ok = XShmGetImage(d, x_->Root(), part, b.x, b.y, AllPlanes);
    const size_t stride = static_cast<size_t>(w_) * 4;
    const size_t row = static_cast<size_t>(b.w) * 4;
    const int from_stride = part->bytes_per_line;
    if (!whole) {
      part->data = nullptr;  // the segment is not the image's to free
      XDestroyImage(part);
    }
    if (!ok) return base::Fail(XFailure(*x_, "XShmGetImage"));
    const auto* src = reinterpret_cast<const uint8_t*>(shm_.shmaddr);
    uint8_t* dst = buffer + static_cast<size_t>(b.y) * stride + static_cast<size_t>(b.x) * 4;
    if (whole && static_cast<size_t>(from_stride) == stride) {
      std::memcpy(dst, src, stride * h_);
      return {};
    }
    for (int y = 0; y < b.h; ++y) {
      std::memcpy(dst + y * stride, src + static_cast<size_t>(y) * from_stride, row);
    }
    return {};
  }

  // A pointer whose every pixel is transparent is hidden: that is how X programs hide it.
  bool PointerHasPixels() {
    XFixesCursorImage* c = XFixesGetCursorImage(x_->get());
    if (c == nullptr) return false;
    bool shown = false;
    const size_t n = static_cast<size_t>(c->width) * c->height;
    for (size_t i = 0; i < n && !shown; ++i) shown = (c->pixels[i] >> 24) != 0;
    XFree(c);
    return shown;
  }

  void ReleaseImage() {
    if (!x_) return;
    ::Display* d = x_->get();
    if (damage_ != 0) XDamageDestroy(d, damage_);
    if (region_ != 0) XFixesDestroyRegion(d, region_);
    damage_ = 0;
    region_ = 0;
    if (attached_) XShmDetach(d, &shm_);
    attached_ = false;
    x_->Sync();
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    shm_ = {};
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    image_ = nullptr;
    last_buffer_ = nullptr;
  }

  void Release() {
    ReleaseImage();
    x_.reset();
  }

  std::unique_ptr<XConnection> x_;
  int damage_event_ = 0;
  int fixes_event_ = 0;
  int randr_event_ = -1;
  int w_ = 0;  // the last size, kept after a release
  int h_ = 0;
  XImage* image_ = nullptr;  // the whole screen over the segment; set while open
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  // The buffer that the last capture filled whole; a capture into it fetches the damage only.
  const uint8_t* last_buffer_ = nullptr;
  bool whole_needed_ = true;
  bool cursor_changed_ = true;
  bool pointer_shown_ = false;
};

}  // namespace

void SetDPIAware() {}

std::shared_ptr<Screen> NewScreen() { return std::make_shared<XScreen>(); }

}  // namespace tarn::remote
