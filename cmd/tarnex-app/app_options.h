// The window program's command line, and its wait for the service before the window opens.
// The window shows only what the service serves: a listener of another account on the
// service's address (while the service is down) could otherwise put a page of its own, with
// its own password prompts, in the user's window.
//
// Thread-safety: plain functions; WhoListens and WaitForService block their caller.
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

enum class Listener {
  kService,  // a program of the administrator or of this user, as the service is
  kOther,    // a program of another account, or one the system cannot name
  kNone,     // nothing accepts connections there
};

// What accepts a TCP connection at `address` (host:port), asked within `limit`.
Listener WhoListens(const std::string& address, std::chrono::milliseconds limit);

// Waits until the service accepts a TCP connection at `address` (host:port): up to `attempts`
// connections of at most `limit` each, `pause` after each failure (another account's listener
// counts as none). Whether one succeeded.
bool WaitForService(const std::string& address, int attempts = 10,
                    std::chrono::milliseconds limit = std::chrono::seconds(1),
                    std::chrono::milliseconds pause = std::chrono::milliseconds(500));

}  // namespace tarn::app
