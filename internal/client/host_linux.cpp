/*
 * Asks the system for the host name, trims it for registration, and gives the platform's fixed
 * name.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/client/host.h"

namespace tarn::client {

base::Result<std::string> OSHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the text always ends.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return base::Fail(base::Errorf("hostname: {}", std::strerror(errno)));
  }
  std::string name(buf);
  constexpr std::string_view kLocal = ".local";
  if (name.ends_with(kLocal)) name.resize(name.size() - kLocal.size());
  return name;
}

std::string_view HostOS() { return "linux"; }

}  // namespace tarn::client
