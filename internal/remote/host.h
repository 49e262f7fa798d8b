// The tray's screen agent: a loopback port through which the service reaches the signed-in
// user's own screen. Every connection must open with the host's 16 random token bytes, which
// only the service learns (the tray registers them through the local API); a connection that
// presents them is served as one remote-desktop session by the shared session code, on the
// screen, input and display of the user's desktop, with the viewing banner.
//
// Thread-safety: Serve runs on one task; Port, Token, Active, Close and EndSessions from any
// task. Each connection is served on a task of its own that holds the Host; the host itself
// sets no limit on sessions at once (the service decides how many it opens).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/stream.h"
#include "internal/remote/session.h"

namespace tarn::remote {

class LoopbackListener;

inline constexpr size_t kHostTokenSize = 16;
// How long a new connection has to present the token before it is closed, so that a local
// program that connects and says nothing does not hold a task for ever.
inline constexpr base::Duration kHostTokenWait = std::chrono::seconds(10);
// How long EndSessions waits for the sessions it ended to be over.
inline constexpr base::Duration kHostEndWait = std::chrono::seconds(3);

// What a Host serves sessions with. Any member may be left empty: the screen, input, banner
// and display then default to this PC's own, and without a log function nothing is logged.
struct HostConfig {
  NameFn name;  // the device name the session announces; empty text: the session's fallback
  base::LogFn logf;
  NewScreenFn new_screen;
  NewInputFn new_input;
  ShowBannerFn show_banner;
  NewDisplayFn new_display;
  base::Clock* clock = nullptr;  // times kHostTokenWait; none: the machine's clock
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(HostConfig cfg, std::unique_ptr<LoopbackListener> ln,
       std::array<uint8_t, kHostTokenSize> token);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Accepts connections one after another, each served on a task of its own; returns when
  // accepting fails (also after Close). The listener stays open.
  void Serve();
  // Stops accepting: a waiting Serve returns and the port is freed. Sessions go on.
  void Close();
  // Ends every session as a click on the banner does (the viewer is told that the session
  // was ended at this PC) and waits up to kHostEndWait until they are over, each with its
  // display mode put back; whether none is left.
  bool EndSessions();

  uint16_t Port() const;
  // The token as 32 lower-case hexadecimal digits.
  std::string Token() const;
  // The number of sessions being served.
  int Active();

 private:
  // Checks the token and serves the session; always closes the connection.
  void Handle(std::shared_ptr<base::Stream> conn);
  bool ReadToken(const std::shared_ptr<base::Stream>& conn);
  // The banner function of session `id`: the configured one, and the session's stop action
  // kept for EndSessions.
  ShowBannerFn BannerOf(uint64_t id);

  HostConfig cfg_;
  std::unique_ptr<LoopbackListener> ln_;
  const std::array<uint8_t, kHostTokenSize> token_;
  std::mutex mu_;  // guards the members below
  std::condition_variable ended_;
  int active_ = 0;
  uint64_t next_id_ = 0;
  // The sessions being served, by id: the connection, and once the banner shows, the stop.
  struct Served {
    std::shared_ptr<base::Stream> conn;
    std::function<void()> stop;
  };
  std::map<uint64_t, Served> served_;
};

// A Host listening on 127.0.0.1 at a port the system picks, with a fresh token; fails when
// there is no listener or no random bytes.
base::Result<std::shared_ptr<Host>> NewHostWith(HostConfig cfg);
// The same with this PC's own screen, input, banner and display, logging nothing.
base::Result<std::shared_ptr<Host>> NewHost(NameFn name);

}  // namespace tarn::remote
