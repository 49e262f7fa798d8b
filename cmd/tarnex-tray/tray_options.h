// The tray's command line and where its control-server address comes from.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <span>
#include <string>

#include "internal/base/error.h"

namespace tarn::tray {

struct TrayOptions {
  std::string server;     // -server
  std::string local_api;  // -local-api
};

// The help text of the options, for a bad command line.
std::string TrayUsage();

// Reads -server and -local-api (one or two dashes, the value as the next word or after "=").
// The address defaults to TARNEX_LOCAL_API when set and not empty, else the standard one.
base::Result<TrayOptions> ParseTrayOptions(std::span<const std::string> args);

// The control server for logins: the -server value, else TARNEX_SERVER, else the installer's
// setting, else the built-in address.
std::string ResolveServerURL(const std::string& option);

}  // namespace tarn::tray
