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
#include "internal/base/stream.h"
#include "internal/base/time.h"
#include "internal/client/mesh_net.h"
#include "internal/engine/engine.h"
#include "internal/net/ip_addr.h"

namespace tarn::client {

// The control server of a PC that was given none.
inline constexpr std::string_view kBuiltinServerURL = "https://tarn.nexlor.com";
inline constexpr std::string_view kDefaultTUNName = "Nexlor Tarn";
inline constexpr int64_t kDefaultMTU = 1280;

// Makes the mesh adapter in place of the system's (user-space mode): given the node prefix
// and the MTU, gives the adapter and its name.
using TUNFactoryFn =
    std::function<base::Result<engine::TUN>(const net::Prefix& node_prefix, int64_t mtu)>;
// Starts the console agent in the user's session; gives its byte stream.
using RemoteAgentFn =
    std::function<base::Result<std::shared_ptr<base::Stream>>(const std::string& device_name)>;
// Presses Ctrl+Alt+Del; gives whether the policy had to be changed first.
using SendSASFn = std::function<base::Result<bool>()>;

struct Config {
  std::string server_url;  // to log in or register with; empty: the State's
  std::string email;
  std::string password;    // secret
  std::string node_token;  // secret: signs in again without a password
  std::string device_name;  // empty: the host name
  std::string state_dir;
  std::string tun_name;  // empty: kDefaultTUNName
  int64_t mtu = 0;       // 0 or less: kDefaultMTU
  std::string local_api;  // empty: no local API
  bool verbose = false;   // verbose WireGuard logging
  base::LogFn log;        // none: nothing is logged
  std::string default_server_url;  // when the State names none; empty: kBuiltinServerURL
  // The PC's installed control server, asked each time one is needed, so that a setting the
  // installer writes while the daemon runs counts at once; none, or an empty answer:
  // default_server_url.
  std::function<std::string()> installed_server_url;
  std::vector<std::string> stun_servers;  // none: the transport's defaults
  bool test_loopback = false;  // let the transport offer loopback candidates
  std::string ip_echo;         // URL of the public IP-echo service
  std::string update_url;      // update source
  TUNFactoryFn tun_factory;    // replaces the system adapter
  bool skip_netcfg = false;    // never configure the system's networking
  TarnListenFn tarn_listen;    // replaces TCP listening on mesh addresses
  TarnDialFn tarn_dial;        // replaces TCP dialling of mesh addresses
  RemoteAgentFn remote_agent;
  SendSASFn send_sas;
  bool anonymous = false;  // a PC without identity registers without an account
  base::Duration remote_beat{0};  // keep-alive of outgoing remote sessions; 0: 30 s
  // The time source of every timed rule; never null.
  base::Clock* clock = &base::RealClock();

  // The control server for a PC whose State names none.
  std::string FallbackServerURL() const {
    if (installed_server_url) {
      if (std::string installed = installed_server_url(); !installed.empty()) return installed;
    }
    if (!default_server_url.empty()) return default_server_url;
    return std::string(kBuiltinServerURL);
  }

  // Writes one log line through `log`, when there is one.
  template <class... A>
  void Logf(fmt::format_string<const A&...> format, const A&... args) const {
    base::Logf(log, format, args...);
  }
  // The same for a failure the user may have to act on, and for one that passes by itself.
  template <class... A>
  void LogErrorf(fmt::format_string<const A&...> format, const A&... args) const {
    base::LogErrorf(log, format, args...);
  }
  template <class... A>
  void LogWarningf(fmt::format_string<const A&...> format, const A&... args) const {
    base::LogWarningf(log, format, args...);
  }
};

}  // namespace tarn::client
