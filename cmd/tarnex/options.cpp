/*
 * Binds the shared command line options to a Config and supplies the settings that come from the
 * environment, the registry or constants. CommonFlags and LoginFlags only register; the values
 * arrive when the command parses its arguments, so CheckCommonFlags belongs after that. The two
 * switches that have no place in Config live in function-local statics.
 */
#include "cmd/tarnex/options.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/client/local_api_address.h"
#include "internal/client/owner_files.h"
#include "internal/client/state.h"
#include "internal/platform/registry.h"

namespace tarn::cli {

bool& Userspace() {
  static bool on = false;
  return on;
}

bool& PasswordFromStdin() {
  static bool on = false;
  return on;
}

void CommonFlags(FlagSet& fs, client::Config& cfg) {
  // The defaults go into the Config before the options are registered, because the option list
  // shows them as defaults.
  cfg.state_dir = client::DefaultStateDir();
  cfg.local_api = std::string(kDefaultLocalAPI);
  fs.String("state-dir", &cfg.state_dir, "where state.json and the log live");
  fs.Bool("verbose", &cfg.verbose, "verbose WireGuard logging");
  fs.String("tun", &cfg.tun_name, "TUN adapter name (default per OS)");
  fs.Int("mtu", &cfg.mtu, "interface MTU (default 1280)");
  fs.String("local-api", &cfg.local_api, "local API address");
  fs.Bool("userspace", &Userspace(),
          "use a userspace network stack instead of a TUN adapter (no admin needed; only this "
          "daemon's own status/tests see the network)");
  // Stores the function, not its result: the environment and registry are not read here.
  cfg.installed_server_url = &InstalledServerURL;
  cfg.ip_echo = IPEchoURL();
  cfg.update_url = "auto";
}

base::Result<void> CheckCommonFlags(const FlagSet& fs, const client::Config& cfg) {
  // An empty address skips the check and is accepted.
  if (cfg.local_api.empty()) return {};
  // The address error is wrapped by the option set's own Refuse, so it ends the command as a bad
  // option would.
  if (auto addr = client::ParseLocalAPIAddress(cfg.local_api); !addr) {
    return base::Fail(fs.Refuse(fmt::format("invalid value for option -local-api: {}", addr.error())));
  }
  return {};
}

base::Result<void> PrepareStateDir(const std::string& state_dir) {
  if (state_dir.empty()) return {};
  if (auto r = client::MakeOwnerDirs(state_dir); !r) {
    return base::Fail(base::Errorf("state folder: {}", r.error()));
  }
  return {};
}

void LoginFlags(FlagSet& fs, client::Config& cfg) {
  fs.String("server", &cfg.server_url,
            fmt::format("control server URL, e.g. {}", client::kBuiltinServerURL));
  fs.String("email", &cfg.email,
            "account email (prompts for the password if --password is not given)");
  fs.String("password", &cfg.password, "account password");
  fs.Bool("password-stdin", &PasswordFromStdin(),
          "read the password from the first line of standard input (kept off the command line)");
  fs.String("name", &cfg.device_name, "device name shown to other devices (default: hostname)");
}

std::string IPEchoURL() {
  // Unlike TARNEX_SERVER below, a variable that is set but empty is returned as it is and does not
  // fall back to the constant.
  const char* env = std::getenv("TARNEX_IP_ECHO");
  return env != nullptr ? std::string(env) : std::string(kIPEchoURL);
}

std::string InstalledServerURL() {
  const char* env = std::getenv("TARNEX_SERVER");
  if (env != nullptr && *env != '\0') return env;
  auto value = platform::Registry::Machine().ReadString(platform::kTarnKey, "ServerURL");
  // A failed registry read and a missing value both give the empty string, so the caller cannot
  // tell them apart.
  return value && *value ? **value : std::string();
}

}  // namespace tarn::cli
