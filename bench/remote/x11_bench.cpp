// The remote-desktop agent on a real X display ($DISPLAY), in the parts that x11_bench.sh
// puts together (each prints one line of "key=value" figures):
//   capture            an unchanged frame: capture plus diff; a desktop-like full change:
//                      capture, diff, compress and encode (wall time, and this process's
//                      CPU time over all its threads). Medians over many frames.
//   agent PATH FPS     serves one session on a Unix socket at PATH, FPS frames a second:
//                      the agent under measurement, with the product's screen and input.
//   view PATH SECONDS PID XPID
//                      the viewer of that agent: moves a 400 × 300 window over the desktop
//                      60 times a second, reads and inflates every frame, and reports the
//                      frames a second that arrived, the CPU share of process PID (the agent)
//                      and that of XPID (the X server, which copies the pixels out).
//   rfb-view PORT FPS SECONDS PID XPID
//                      the same load on an RFB server on 127.0.0.1:PORT (the anchor): one
//                      incremental update request whenever the last was answered, at most FPS
//                      a second, zlib encoding; reports updates a second and the CPU shares.
#include <arpa/inet.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/remote/desktop_pattern.h"
#include "internal/base/fd_stream.h"
#include "internal/remote/agent.h"
#include "internal/remote/input.h"
#include "internal/remote/reader.h"
#include "internal/remote/screen.h"
#include "internal/remote/tiles.h"
#include "internal/remote/writer.h"

namespace tarn::remote::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindowW = 400;
constexpr int kWindowH = 300;
constexpr int kMoverHz = 60;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The CPU time this process has used, in milliseconds: beside the wall time it tells this
// program's own work from the time other programs took its processor.
double ProcessCPUMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() * 9 / 10];
}

// The CPU seconds (user and system) that process `pid` has used, from /proc.
double CPUSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("no process " + std::to_string(pid));
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A connection that draws on the root window: pictures uploaded once into pixmaps and shown
// by a copy in the server, and the moving window.
class Drawer {
 public:
  Drawer() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) throw std::runtime_error("cannot open the display");
    s_ = DefaultScreen(d_);
    root_ = RootWindow(d_, s_);
    w_ = DisplayWidth(d_, s_);
    h_ = DisplayHeight(d_, s_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
  }
  ~Drawer() {
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  int W() const { return w_; }
  int H() const { return h_; }

  // A pixmap holding the picture (w × h, capture layout).
  Pixmap Upload(base::Bytes picture, int w, int h) {
    Pixmap p = XCreatePixmap(d_, root_, w, h, DefaultDepth(d_, s_));
    XImage* image = XCreateImage(d_, DefaultVisual(d_, s_), DefaultDepth(d_, s_), ZPixmap, 0,
                                 reinterpret_cast<char*>(picture.data()), w, h, 32, w * 4);
    XPutImage(d_, p, gc_, image, 0, 0, 0, 0, w, h);
    image->data = nullptr;  // the picture is not Xlib's to free
    XDestroyImage(image);
    XSync(d_, False);
    return p;
  }

  // The pixmap becomes the desktop behind every window.
  void SetDesktop(Pixmap p) {
    XSetWindowBackgroundPixmap(d_, root_, p);
    XClearWindow(d_, root_);
    XSync(d_, False);
  }

  void CopyToScreen(Pixmap p) {
    XCopyArea(d_, p, root_, gc_, 0, 0, w_, h_, 0, 0);
    XSync(d_, False);
  }

  ::Display* get() { return d_; }
  ::Window Root() const { return root_; }

 private:
  ::Display* d_;
  int s_;
  ::Window root_;
  int w_, h_;
  GC gc_;
};

// A 400 × 300 window of text dragged across the desktop, a few pixels each 1/60 s.
class Mover {
 public:
  Mover() : thread_([this] { Run(); }) {}
  ~Mover() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    Drawer dr;
    dr.SetDesktop(dr.Upload(DesktopLike(dr.W(), dr.H()), dr.W(), dr.H()));
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixmap = dr.Upload(WindowLike(kWindowW, kWindowH), kWindowW, kWindowH);
    ::Window w = XCreateWindow(dr.get(), dr.Root(), 0, 0, kWindowW, kWindowH, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap,
                               &a);
    XMapRaised(dr.get(), w);
    XSync(dr.get(), False);
    int x = 0, y = 0, dx = 7, dy = 5;
    auto next = Clock::now();
    while (!stop_) {
      x += dx;
      y += dy;
      if (x < 0 || x + kWindowW > dr.W()) dx = -dx, x += 2 * dx;
      if (y < 0 || y + kWindowH > dr.H()) dy = -dy, y += 2 * dy;
      XMoveWindow(dr.get(), w, x, y);
      XSync(dr.get(), False);
      next += std::chrono::microseconds(1'000'000 / kMoverHz);
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int CaptureBench() {
  Drawer dr;
  const int w = dr.W(), h = dr.H();
  const Pixmap pictures[] = {dr.Upload(DesktopLike(w, h, 0), w, h),
                             dr.Upload(DesktopLike(w, h, 1), w, h)};
  dr.CopyToScreen(pictures[0]);
  auto screen = NewScreen();
  auto size = screen->Size();
  if (!size) throw std::runtime_error(size.error().Text());
  base::Bytes capture(static_cast<size_t>(w) * h * 4);
  Differ differ(w, h);
  if (!screen->Capture(capture) || !differ.Update(capture)) {
    throw std::runtime_error("the first capture failed");
  }

  std::vector<double> unchanged;
  int sent = 0;
  for (int i = 0; i < 400; ++i) {
    const auto t0 = Clock::now();
    (void)screen->Size();
    (void)screen->Capture(capture);
    sent += differ.Update(capture).has_value();
    unchanged.push_back(Ms(Clock::now() - t0));
  }

  std::vector<double> full, full_cpu;
  size_t bytes = 0;
  for (int i = 0; i < 60; ++i) {
    dr.CopyToScreen(pictures[(i + 1) % 2]);
    const double cpu0 = ProcessCPUMs();
    const auto t0 = Clock::now();
    (void)screen->Size();
    (void)screen->Capture(capture);
    auto frame = differ.Update(capture);
    if (!frame || frame->raw != capture.size()) {
      throw std::runtime_error("a full change did not give a whole frame");
    }
    bytes += Encode(*frame).size();
    full.push_back(Ms(Clock::now() - t0));
    full_cpu.push_back(ProcessCPUMs() - cpu0);
  }
  std::printf("unchanged_ms=%.3f unchanged_p90_ms=%.3f unchanged_sent=%d full_ms=%.2f "
              "full_p90_ms=%.2f full_cpu_ms=%.2f full_bytes=%zu threads=%d\n",
              Median(unchanged), Percentile90(unchanged), sent, Median(full), Percentile90(full),
              Median(full_cpu), bytes / full.size(), CompressThreads());
  return 0;
}

int ListenUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 1) != 0) {
    throw std::runtime_error("cannot listen on " + path);
  }
  return fd;
}

int AgentMain(const std::string& path, int fps) {
  const int listener = ListenUnix(path);
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) throw std::runtime_error("accept failed");
  Agent agent{.name = "bench", .fps = fps, .screen = NewScreen(), .input = NewInput()};
  auto r = agent.Serve(base::NewSocketStream(fd));
  if (!r) std::fprintf(stderr, "agent: %s\n", r.error().Text().c_str());
  return r ? 0 : 1;
}

int ConnectUnix(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("cannot reach " + path);
}

// Frames counted over a measured stretch after a warm-up, with the CPU that `pid` used.
class Meter {
 public:
  Meter(double seconds, int pid, int x_pid) : seconds_(seconds), pid_(pid), x_pid_(x_pid) {}
  // Counts one frame; false once the stretch is over.
  bool Count(size_t bytes) {
    const auto now = Clock::now();
    if (!started_ && now - created_ >= std::chrono::seconds(2)) {
      started_ = true;
      start_ = now;
      cpu_start_ = CPUSeconds(pid_);
      x_cpu_start_ = CPUSeconds(x_pid_);
    }
    if (!started_) return true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (elapsed >= seconds_) {
      const double cpu = CPUSeconds(pid_) - cpu_start_;
      const double x_cpu = CPUSeconds(x_pid_) - x_cpu_start_;
      std::printf("fps=%.1f cpu_share=%.3f cpu_ms_per_frame=%.2f x_cpu_share=%.3f "
                  "bytes_per_s=%.0f seconds=%.1f\n",
                  frames_ / elapsed, cpu / elapsed, 1000 * cpu / std::max(frames_, 1),
                  x_cpu / elapsed, static_cast<double>(bytes_) / elapsed, elapsed);
      return false;
    }
    ++frames_;
    bytes_ += bytes;
    return true;
  }

 private:
  const Clock::time_point created_ = Clock::now();
  double seconds_;
  int pid_;
  int x_pid_;
  bool started_ = false;
  Clock::time_point start_;
  double cpu_start_ = 0;
  double x_cpu_start_ = 0;
  int frames_ = 0;
  size_t bytes_ = 0;
};

// Inflates a frame's pixels as the viewer does; the frame must be whole.
void Inflate(libdeflate_decompressor* d, base::ByteView payload, base::Bytes& pixels) {
  auto u16 = [&](size_t at) { return payload[at] | payload[at + 1] << 8; };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
  };
  const size_t rects = u16(0);
  const size_t at = 2 + rects * 16;
  const uint32_t raw = u32(at);
  pixels.resize(raw);
  size_t got = 0;
  if (libdeflate_deflate_decompress(d, payload.data() + at + 4, payload.size() - at - 4,
                                    pixels.data(), raw, &got) != LIBDEFLATE_SUCCESS ||
      got != raw) {
    throw std::runtime_error("a frame does not inflate");
  }
}

int ViewMain(const std::string& path, double seconds, int pid, int x_pid) {
  auto stream = base::NewSocketStream(ConnectUnix(path));
  auto hello = Read(*stream);
  if (!hello || hello->type != MsgHello) throw std::runtime_error("no hello from the agent");
  Mover mover;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  base::Bytes pixels;
  Meter meter(seconds, pid, x_pid);
  for (;;) {
    auto m = Read(*stream);
    if (!m) throw std::runtime_error("the session ended: " + m.error().Text());
    if (m->type != MsgFrame) continue;
    Inflate(d, m->payload, pixels);
    if (!meter.Count(m->payload.size())) break;
  }
  libdeflate_free_decompressor(d);
  (void)NewWriter(stream)->Write(MsgBye, Encode("done"));
  stream->Close();
  return 0;
}

// The client side of the remote framebuffer protocol (RFC 6143), just enough to load a
// server: no security, 32-bit true colour, zlib encoding, update data read and dropped.
class RFBClient {
 public:
  explicit RFBClient(int port) {
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (fd_ < 0) throw std::runtime_error("cannot reach the RFB server");
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Handshake();
  }
  ~RFBClient() { close(fd_); }

  void RequestUpdate() {
    uint8_t m[10] = {3, 1};  // FramebufferUpdateRequest, incremental
    Put16(m + 6, w_);
    Put16(m + 8, h_);
    Send(m, sizeof m);
  }

  // Reads server messages until one framebuffer update has come whole; its bytes.
  size_t ReadUpdate() {
    for (;;) {
      const uint8_t type = Byte();
      if (type == 0) return ReadRects();
      if (type == 2) continue;  // bell
      if (type == 3) {          // server cut text
        Skip(3);
        Skip(U32());
        continue;
      }
      throw std::runtime_error("unexpected RFB message " + std::to_string(type));
    }
  }

 private:
  void Handshake() {
    char version[12];
    Recv(version, 12);
    Send("RFB 003.008\n", 12);
    const uint8_t types = Byte();
    if (types == 0) throw std::runtime_error("the RFB server refused the connection");
    bool none = false;
    for (int i = 0; i < types; ++i) none |= Byte() == 1;
    if (!none) throw std::runtime_error("the RFB server asks for a password");
    Send("\x01", 1);  // security: none
    if (U32() != 0) throw std::runtime_error("RFB security failed");
    Send("\x01", 1);  // shared
    w_ = U16();
    h_ = U16();
    Skip(16);  // the server's pixel format
    Skip(U32());
    // SetPixelFormat: 32 bits, depth 24, little-endian true colour, 8 bits a colour.
    uint8_t pf[20] = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0};
    Send(pf, sizeof pf);
    uint8_t enc[8] = {2, 0, 0, 1, 0, 0, 0, 6};  // SetEncodings: zlib
    Send(enc, sizeof enc);
  }

  size_t ReadRects() {
    Skip(1);
    const int n = U16();
    size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
      Skip(4);
      const size_t w = U16(), h = U16();
      const int32_t encoding = static_cast<int32_t>(U32());
      size_t len = 0;
      if (encoding == 0) {
        len = w * h * 4;
      } else if (encoding == 6) {
        len = U32();
      } else {
        throw std::runtime_error("unexpected RFB encoding " + std::to_string(encoding));
      }
      Skip(len);
      bytes += 12 + len;
    }
    return bytes;
  }

  static void Put16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  void Send(const void* p, size_t n) {
    if (write(fd_, p, n) != static_cast<ssize_t>(n)) throw std::runtime_error("RFB write");
  }
  void Recv(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t got = read(fd_, b, n);
      if (got <= 0) throw std::runtime_error("the RFB server closed the connection");
      b += got;
      n -= static_cast<size_t>(got);
    }
  }
  void Skip(size_t n) {
    char buf[65536];
    while (n > 0) {
      const size_t part = std::min(n, sizeof buf);
      Recv(buf, part);
      n -= part;
    }
  }
  uint8_t Byte() {
    uint8_t b;
    Recv(&b, 1);
    return b;
  }
  int U16() {
    const int hi = Byte();
    return hi << 8 | Byte();
  }
  uint32_t U32() {
    const uint32_t hi = static_cast<uint32_t>(U16());
    return hi << 16 | static_cast<uint32_t>(U16());
  }

  int fd_ = -1;
  int w_ = 0, h_ = 0;
};

int RFBViewMain(int port, int fps, double seconds, int pid, int x_pid) {
  RFBClient client(port);
  client.RequestUpdate();
  (void)client.ReadUpdate();  // the whole screen
  Mover mover;
  Meter meter(seconds, pid, x_pid);
  const auto period = std::chrono::microseconds(1'000'000 / fps);
  auto next = Clock::now();
  for (;;) {
    std::this_thread::sleep_until(next);
    next = std::max(next + period, Clock::now() - period);
    client.RequestUpdate();
    if (!meter.Count(client.ReadUpdate())) break;
  }
  return 0;
}

}  // namespace
}  // namespace tarn::remote::bench

int main(int argc, char** argv) {
  using namespace tarn::remote::bench;
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 1 && a[0] == "capture") return CaptureBench();
    if (a.size() == 3 && a[0] == "agent") return AgentMain(a[1], std::stoi(a[2]));
    if (a.size() == 5 && a[0] == "view") {
      return ViewMain(a[1], std::stod(a[2]), std::stoi(a[3]), std::stoi(a[4]));
    }
    if (a.size() == 6 && a[0] == "rfb-view") {
      return RFBViewMain(std::stoi(a[1]), std::stoi(a[2]), std::stod(a[3]), std::stoi(a[4]),
                         std::stoi(a[5]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "x11 bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: tarn_remote_x11_bench capture | agent PATH FPS | view PATH SECONDS PID XPID"
               " | rfb-view PORT FPS SECONDS PID XPID\n");
  return 2;
}
