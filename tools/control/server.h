// tarnex-control as an object: parses its options, opens its state file, listens, installs
// every part (module.h) and serves on a few threads of its own until stopped. The program's
// main and in-process tests both start it this way. Start and Stop from one thread; the
// accessors are safe from any thread while it runs.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tools/control/control_store.h"
#include "tools/control/http.h"
#include "tools/control/options.h"
#include "tools/control/passwords.h"

namespace tarn::controlserver {

// What one caller address may hold (an office of PCs behind one router shares it), and the
// room for bodies kept for requests that carry a valid node token, so that anonymous callers
// cannot crowd registered nodes out. Anyone may register a PC without an account and so get a
// token: each token may hold a few map bodies of that room, and each address, whatever tokens
// it holds, half of it (more than one token's, for the other PCs of an office), beyond which
// its bodies are read as anonymous ones, again within that much, so that a few addresses
// cannot fill what nodes elsewhere need.
inline constexpr HttpLimits kControlLimits{.max_per_address = 256,
                                           .reserved_body_memory = 16 << 20,
                                           .body_share_per_caller = 4 << 20,
                                           .body_share_per_address = 8 << 20};

struct ServerConfig {
  std::vector<std::string> args;  // command-line options, without the program name
  base::Clock* clock = &base::RealClock();
  base::LogFn log;
  PasswordCost password_cost = DefaultCost();
  int threads = 2;  // each with connections of its own, and as many for the rest
  HttpLimits http = kControlLimits;
};

class ControlServer {
 public:
  static base::Result<std::unique_ptr<ControlServer>> Start(ServerConfig config);
  ~ControlServer();

  // "http://127.0.0.1:43121", or https with a certificate.
  std::string URL() const;
  HttpServer& Http();
  ControlStore& Store();
  // Stops serving and waits for the server's threads; called by the destructor too.
  void Stop();

  struct Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The flags of the server and of every part, for parsing and for the usage text.
std::vector<Flag> AllFlags();

}  // namespace tarn::controlserver
