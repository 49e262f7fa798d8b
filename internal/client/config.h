// The daemon's settings, filled by the command line and the service host and copied into the
// daemon when it is built; nothing changes them afterwards. A plain value; the functions it
// holds are called from the daemon's tasks and must be safe for that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/client/mesh_net.h"
#include "internal/base/stream.h"

namespace tarn::client {

// The control server of a PC that was given none.
inline constexpr std::string_view kBuiltinServerURL = "https://tarn.nexlor.com";
inline constexpr std::string_view kDefaultTUNName = "Nexlor Tarn";
inline constexpr int64_t kDefaultMTU = 1280;

// Starts the console agent in the user's session; gives its byte stream.
using RemoteAgentFn =
    std::function<base::Result<std::shared_ptr<base::Stream>>(const std::string& device_name)>;
// Presses Ctrl+Alt+Del; gives whether the policy had to be changed first.
using SendSASFn = std::function<base::Result<bool>()>;

struct Config {
  std::string ServerURL;  // to log in or register with; empty: the State's
  std::string Email;
  std::string Password;   // secret
  std::string NodeToken;  // secret: signs in again without a password
  std::string DeviceName;  // empty: the host name
  std::string StateDir;
  std::string TUNName;  // empty: kDefaultTUNName
  int64_t MTU = 0;      // 0 or less: kDefaultMTU
  std::string LocalAPI;  // empty: no local API
  bool Verbose = false;  // verbose WireGuard logging
  base::LogFn Logf;      // none: nothing is logged
  std::string DefaultServerURL;  // when the State names none; empty: kBuiltinServerURL
  std::vector<std::string> STUNServers;  // none: the transport's defaults
  bool TestLoopback = false;  // let the transport offer loopback candidates
  std::string IPEcho;         // URL of the public IP-echo service
  std::string UpdateURL;      // update source
  bool SkipNetcfg = false;    // never configure the system's networking
  TarnListenFn TarnListen;    // replaces TCP listening on mesh addresses
  TarnDialFn TarnDial;        // replaces TCP dialling of mesh addresses
  RemoteAgentFn RemoteAgent;
  SendSASFn SendSAS;
  bool Anonymous = false;  // a PC without identity registers without an account
  base::Duration RemoteBeat{0};  // keep-alive of outgoing remote sessions; 0: 30 s
  base::Clock* Clock = nullptr;  // the time source of every timed rule; none: the machine's

  // Writes one log line through Logf, when there is one.
  template <class... A>
  void logf(fmt::format_string<const A&...> format, const A&... args) const {
    base::Logf(Logf, format, args...);
  }

  base::Clock& clock() const { return Clock != nullptr ? *Clock : base::RealClock(); }
};

}  // namespace tarn::client
