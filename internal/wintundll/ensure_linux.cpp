#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "internal/wintundll/wintundll.h"

namespace tarn::wintundll {

base::Result<void> Ensure() {
  // Linux adapters come from the kernel's TUN driver: no library is carried, but its device
  // node must exist (minimal containers often lack it).
  constexpr const char* kNode = "/dev/net/tun";
  struct stat st{};
  if (::stat(kNode, &st) == 0) {
    if (S_ISCHR(st.st_mode)) return {};
    return base::Fail(base::Error(fmt::format("{} is not a character device", kNode)));
  }
  ::mkdir("/dev/net", 0755);
  if (::mknod(kNode, S_IFCHR | 0666, makedev(10, 200)) != 0 && errno != EEXIST) {
    return base::Fail(base::Error(fmt::format(
        "cannot create {} ({}); load the tun module and run as root", kNode, std::strerror(errno))));
  }
  return {};
}

}  // namespace tarn::wintundll
