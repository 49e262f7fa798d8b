// X servers for tests: Xvfb, or Xorg with the dummy video driver where display modes must
// change, each on a display number the server picks itself (so parallel tests never meet),
// and a small X client that records what reaches its window.
#pragma once

#include <gtest/gtest.h>  // before Xlib, whose macros (None, Bool) would break it

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/temp_dir_test.h"

namespace tarn::remote::testing {

inline bool HaveProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a program to its end; its standard output.
inline std::string Run(std::vector<std::string> argv,
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  auto r = base::RunProcess(base::Context::Background(),
                            {.argv = std::move(argv), .env = std::move(env),
                             .timeout = std::chrono::seconds(30)});
  if (!r.Ok()) {
    throw std::runtime_error(fmt::format("{} failed: {} {}", "program", r.error->Text(), r.err));
  }
  return r.out;
}

// Writes an authority file whose one cookie serves every display of this machine.
inline void WriteCookie(const std::string& file, const std::string& cookie) {
  auto field = [](std::string v) {
    return std::string{static_cast<char>(v.size() >> 8), static_cast<char>(v.size() & 0xFF)} + v;
  };
  const std::string wild{static_cast<char>(0xFF), static_cast<char>(0xFF)};
  std::ofstream(file, std::ios::binary)
      << wild << field("") << field("") << field("MIT-MAGIC-COOKIE-1") << field(cookie);
}

// Opens the display, waiting a little for a server that is busy starting other clients.
inline ::Display* OpenDisplay(const std::string& name) {
  for (int i = 0; i < 100; ++i) {
    if (::Display* d = XOpenDisplay(name.c_str())) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("cannot open " + name);
}

class XServer {
 public:
  // Xvfb with one screen of w × h at 24 bits; with `auth` (a file WriteCookie made), only
  // clients with its cookie in. Like a desktop's server it keeps its state when its last
  // client leaves: by default it would start afresh then, forgetting a keyboard layout that a
  // tool set and left.
  static std::unique_ptr<XServer> Xvfb(int w, int h, const std::string& auth = "") {
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                     "-screen", "0", fmt::format("{}x{}x24", w, h)};
    if (!auth.empty()) argv.insert(argv.end(), {"-auth", auth});
    return Start(std::move(argv), nullptr);
  }

  // Xorg with the dummy driver at the first of `modes`, offering them all.
  static std::unique_ptr<XServer> DummyXorg(const std::vector<std::string>& modelines) {
    auto dir = std::make_shared<const base::TempDir>("tarn-xorg");
    std::string names;
    std::string lines;
    for (const std::string& m : modelines) {
      lines += "  Modeline " + m + "\n";
      names += " " + m.substr(0, m.find(' '));
    }
    std::ofstream(*dir / "xorg.conf") << "Section \"Device\"\n  Identifier \"dummy\"\n"
        "  Driver \"dummy\"\n  VideoRam 256000\nEndSection\n"
        "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n"
        "  VertRefresh 5.0-200.0\n" << lines << "EndSection\n"
        "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
        "  Monitor \"monitor\"\n  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n"
        "    Modes" << names << "\n  EndSubSection\nEndSection\n";
    std::filesystem::create_directory(*dir / "conf.d");
    return Start({"Xorg", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-config",
                  *dir / "xorg.conf", "-configdir", *dir / "conf.d", "-logfile",
                  *dir / "xorg.log"},
                 dir);
  }

  ~XServer() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    for (auto& t : drains_) t.join();
  }

  const std::string& Name() const { return name_; }
  int Pid() const { return pid_; }
  std::vector<std::pair<std::string, std::string>> Env() const { return {{"DISPLAY", name_}}; }

 private:
  XServer(int pid, std::string name, std::shared_ptr<const base::TempDir> dir, base::UniqueFd out,
          base::UniqueFd err)
      : pid_(pid), name_(std::move(name)), dir_(std::move(dir)) {
    // The server writes warnings (its key map compiler's) all its life: a closed pipe would
    // end it.
    for (base::UniqueFd* fd : {&out, &err}) {
      drains_.emplace_back([fd = std::make_shared<base::UniqueFd>(std::move(*fd))] {
        char buf[4096];
        while (read(fd->Get(), buf, sizeof buf) > 0) {
        }
      });
    }
  }

  // Starts the server and makes sure its display is its own: under load another server may
  // answer on a number for a moment, so a server that cannot be reached is started anew.
  // Every attempt's server holds `dir` (none for Xvfb): the folder stays until the last has ended.
  static std::unique_ptr<XServer> Start(std::vector<std::string> argv,
                                        std::shared_ptr<const base::TempDir> dir) {
    argv = WithOwnKeymapFolder(std::move(argv));
    for (int attempt = 0;; ++attempt) {
      auto started = base::StartProcess({.argv = argv});
      if (!started) throw std::runtime_error(started.error().Text());
      started->in.Reset();
      // The server writes its display number once it takes clients.
      std::string number;
      char c;
      while (read(started->out.Get(), &c, 1) == 1 && c != '\n') number += c;
      auto server = std::unique_ptr<XServer>(
          new XServer(started->pid, ":" + number, dir, std::move(started->out),
                      std::move(started->err)));
      if (!number.empty()) {
        if (::Display* d = XOpenDisplay(server->name_.c_str())) {
          XCloseDisplay(d);
          return server;
        }
      }
      if (attempt == 4) throw std::runtime_error("the X server did not start");
    }
  }

  // A server compiles its key maps into /var/lib/xkb under its display's number, which a
  // server in another network namespace (or the desktop's own) may have too: with root, each
  // server here gets a folder of its own, in a mount namespace of its own.
  static std::vector<std::string> WithOwnKeymapFolder(std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    std::vector<std::string> own = {"unshare", "-m", "sh", "-c",
                                    "mount -t tmpfs tmpfs /var/lib/xkb && exec \"$@\"", "sh"};
    own.insert(own.end(), argv.begin(), argv.end());
    return own;
  }

  int pid_;
  std::string name_;
  std::shared_ptr<const base::TempDir> dir_;  // the server's files, removed once it has ended
  std::vector<std::thread> drains_;
};

// Modes for Xorg with the dummy driver, the first in force at its start.
inline const std::vector<std::string> kDummyModelines = {
    R"("1920x1080" 173.00 1920 2048 2248 2576 1080 1083 1088 1120 -hsync +vsync)",
    R"("1366x768" 85.25 1366 1440 1576 1784 768 771 781 798 -hsync +vsync)",
    R"("1280x720" 74.50 1280 1344 1472 1664 720 723 728 748 -hsync +vsync)",
    R"("1024x768" 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync)",
};

// Whether Xorg with the dummy driver can be started here.
inline bool HaveDummyXorg() {
  return HaveProgram("Xorg") && access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) == 0;
}

// The width and height of the screen as the server has it now.
inline std::pair<int, int> CurrentMode(const std::string& display) {
  ::Display* d = OpenDisplay(display);
  XRRScreenConfiguration* c = XRRGetScreenInfo(d, DefaultRootWindow(d));
  Rotation r;
  int n;
  XRRScreenSize* sizes = XRRConfigSizes(c, &n);
  const SizeID i = XRRConfigCurrentConfiguration(c, &r);
  const std::pair<int, int> mode{sizes[i].width, sizes[i].height};
  XRRFreeScreenConfigInfo(c);
  XCloseDisplay(d);
  return mode;
}

// Gives the server the keyboard layout (such as "us" or "de") as a user sets it.
inline void SetLayout(const std::string& display, const std::string& layout) {
  Run({"setxkbmap", "-display", display, "-layout", layout});
}

// Makes DISPLAY name the server for the code under test (set before any task starts).
inline void UseDisplay(const XServer& x) { setenv("DISPLAY", x.Name().c_str(), 1); }

// One thing that reached the client's window.
struct XEventSeen {
  int type = 0;         // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  std::string keysym;   // the key's symbol under the layout in force, such as "z" or "at"
  unsigned button = 0;  // the X button
  int x = 0, y = 0;     // the pointer, for motion
};

// A window covering the whole screen, with the keyboard focus, recording its events.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    d_ = OpenDisplay(display);
    const int s = DefaultScreen(d_);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                   PointerMotionMask | StructureNotifyMask;
    a.background_pixel = BlackPixel(d_, s);
    w_ = XCreateWindow(d_, RootWindow(d_, s), 0, 0, DisplayWidth(d_, s), DisplayHeight(d_, s),
                       0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapRaised(d_, w_);
    for (XEvent e; XWindowEvent(d_, w_, StructureNotifyMask, &e), e.type != MapNotify;) {
    }
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { Loop(); });
  }
  ~XClient() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
  }

  // Waits until an event matching `want` came; the events seen up to then are consumed.
  bool WaitFor(const std::function<bool(const XEventSeen&)>& want,
               std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      while (!seen_.empty()) {
        XEventSeen e = seen_.front();
        seen_.erase(seen_.begin());
        if (want(e)) return true;
      }
      return false;
    });
  }
  bool WaitKey(int type, const std::string& keysym) {
    return WaitFor([&](const XEventSeen& e) { return e.type == type && e.keysym == keysym; });
  }
  bool WaitButton(int type, unsigned button) {
    return WaitFor([&](const XEventSeen& e) { return e.type == type && e.button == button; });
  }
  bool WaitMotion(int x, int y) {
    return WaitFor(
        [&](const XEventSeen& e) { return e.type == MotionNotify && e.x == x && e.y == y; });
  }

 private:
  void Loop() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        XEventSeen seen{.type = e.type};
        if (e.type == KeyPress || e.type == KeyRelease) {
          KeySym sym = NoSymbol;
          char text[16];
          XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
          const char* name = XKeysymToString(sym);
          seen.keysym = name != nullptr ? name : "";
        } else if (e.type == ButtonPress || e.type == ButtonRelease) {
          seen.button = e.xbutton.button;
        } else if (e.type == MotionNotify) {
          seen.x = e.xmotion.x_root;
          seen.y = e.xmotion.y_root;
        } else if (e.type == MappingNotify) {
          XRefreshKeyboardMapping(&e.xmapping);
          continue;
        } else {
          continue;
        }
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        cv_.notify_all();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  ::Display* d_;
  ::Window w_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<XEventSeen> seen_;
};

}  // namespace tarn::remote::testing
