// The window program's command line and its wait for the service before the window opens.
//
// Thread-safety: plain functions; WaitForService blocks its caller.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarn::app {

inline constexpr std::string_view kDefaultLocalApi = "127.0.0.1:41821";

struct AppOptions {
  std::string local_api = std::string(kDefaultLocalApi);
  bool help = false;
};

// Reads --local-api ADDRESS (one or two dashes, the value next or after "="); -h and --help
// ask for the usage. Anything else is an error naming it.
base::Result<AppOptions> ParseAppOptions(const std::vector<std::string>& args);

std::string AppUsage();

// Waits until the service accepts a TCP connection at `address` (host:port): up to `attempts`
// connections of at most `limit` each, `pause` after each failure. Whether one succeeded.
bool WaitForService(const std::string& address, int attempts = 10,
                    std::chrono::milliseconds limit = std::chrono::seconds(1),
                    std::chrono::milliseconds pause = std::chrono::milliseconds(500));

}  // namespace tarn::app
