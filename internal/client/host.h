// Facts about this computer that registration reports: its host name and its operating
// system's name in the control protocol. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarn::client {

// The host name, with a trailing ".local" removed.
base::Result<std::string> OSHostname();

// The operating system this build runs on, as registration names it ("windows", "linux").
std::string_view HostOS();

}  // namespace tarn::client
