/*
 * Turns the command line into options and picks the control server's address. ParseTrayOptions
 * ends at the first bad word with an error; ResolveServerURL takes the parsed server value and
 * walks a chain of fallbacks in which the first non-empty one wins.
 */
#include "cmd/tarnex-tray/tray_options.h"


#include "internal/base/process.h"
#include "internal/client/config.h"
#include "internal/client/localapi/client.h"
#include "internal/platform/registry.h"

namespace tarn::tray {

namespace {

// The installer's ServerURL value; any failure gives the empty text.
std::string InstalledServerURL() {
  // Two checks: the read may fail, or succeed without finding a value.
  auto value = platform::Registry::Machine().ReadString(platform::kTarnKey, "ServerURL");
  return value && *value ? **value : std::string();
}

}  // namespace

std::string TrayUsage() {
  return "Usage of tarnex-tray:\n"
         "  -local-api string\n"
         "    \tdaemon local API address\n"
         "  -server string\n"
         "    \tcontrol server URL used for logging in (default: installer setting, then "
         "built-in)\n";
}

base::Result<TrayOptions> ParseTrayOptions(std::span<const std::string> args) {
  TrayOptions options;
  // Read before the flags, so a flag overrides the environment. When a flag is repeated, the last
  // one wins.
  options.local_api = base::EnvValue(client::kLocalAPIEnv.data());
  if (options.local_api.empty()) options.local_api = client::kDefaultLocalAPI;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      return base::Fail(base::Error("unexpected argument: " + std::string(arg)));
    }
    std::string value;
    const size_t eq = name.find('=');
    if (eq != std::string_view::npos) {
      // Taken before the name is cut. The first "=" splits, so "-server=a=b" gives the value
      // "a=b".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name == "server" || name == "local-api") {
      if (i + 1 == args.size()) {
        return base::Fail(base::Error("flag needs an argument: " + std::string(arg)));
      }
      // Steps over the value, which is taken as it is even when it starts with a dash.
      value = args[++i];
    }
    if (name == "server") {
      options.server = value;
    } else if (name == "local-api") {
      // An explicit empty value selects the standard address, not the one from the environment.
      options.local_api = value.empty() ? std::string(client::kDefaultLocalAPI) : value;
    } else {
      return base::Fail(base::Error("flag provided but not defined: " + std::string(arg)));
    }
  }
  return options;
}

std::string ResolveServerURL(const std::string& option) {
  if (!option.empty()) return option;
  if (std::string env = base::EnvValue("TARNEX_SERVER"); !env.empty()) return env;
  if (std::string installed = InstalledServerURL(); !installed.empty()) return installed;
  return std::string(client::kBuiltinServerURL);
}

}  // namespace tarn::tray
