#include "cmd/tarnex-app/app_options.h"

namespace tarn::app {

base::Result<AppOptions> ParseAppOptions(const std::vector<std::string>& args) {
  AppOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      opts.help = true;
      continue;
    }
    std::string_view name = arg.starts_with("--") ? arg.substr(2) : arg.starts_with('-') ? arg.substr(1) : "";
    const size_t eq = name.find('=');
    if (name.substr(0, eq) != "local-api") {
      return base::Fail(base::Errorf("unknown argument {}", arg));
    }
    if (eq != std::string_view::npos) {
      opts.local_api = std::string(name.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      opts.local_api = args[++i];
    } else {
      return base::Fail(base::Errorf("option {} needs an address", arg));
    }
    if (opts.local_api.empty()) return base::Fail(base::Errorf("option {} needs an address", arg));
  }
  return opts;
}

std::string AppUsage() {
  return "Usage: tarnex-app [--local-api ADDRESS]\n"
         "  --local-api string\n"
         "    \tlocal service API address (default \"" + std::string(kDefaultLocalApi) + "\")\n";
}

}  // namespace tarn::app
