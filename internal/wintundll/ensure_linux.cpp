/*
 * Makes sure the TUN device node exists, trying to create it when stat fails, and derives the
 * library's path from the running executable's.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "internal/base/system_error.h"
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
  // EEXIST counts as success, since another process may create the node after the stat above. The
  // umask can take bits away from 0666.
  if (::mknod(kNode, S_IFCHR | 0666, makedev(10, 200)) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("cannot create {} ({}); load the tun module and run as root",
                                   kNode, base::ErrnoError(errno)));
  }
  return {};
}

std::string TargetPath() {
  char buf[4096];
  // readlink adds no terminating null, so n alone sets the string's length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, size_t(n)) : std::string("/proc/self/exe");
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) != nullptr) exe = resolved;
  // For "/opt/t/app" the slash is at 6 and the folder is "/opt/t".
  const size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/" + kFileName;
}

}  // namespace tarn::wintundll
