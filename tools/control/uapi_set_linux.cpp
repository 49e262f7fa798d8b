/*
 * Sends one set request to a WireGuard interface over its Unix socket and reads the verdict. Each
 * call opens its own connection and blocks until the answer ends or the connection does.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/unique_fd.h"
#include "tools/control/exit_servers.h"

namespace tarn::controlserver {

base::Result<void> UapiSet(const std::string& socket_path, const std::string& lines) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // The terminating zero needs a byte too: where sun_path has 108 bytes, a path may have 107.
  if (socket_path.size() >= sizeof(sun.sun_path)) {
    return base::Fail(base::Errorf("uapi {}: path too long", socket_path));
  }
  std::memcpy(sun.sun_path, socket_path.data(), socket_path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::Errorf("uapi socket: {}", std::strerror(errno)));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sun), sizeof(sun)) != 0) {
    return base::Fail(base::Errorf("uapi {}: {}", socket_path, std::strerror(errno)));
  }
  // A blank line ends the request, so lines must itself end with a newline for the one added here
  // to form it.
  const std::string request = "set=1\n" + lines + "\n";
  for (size_t done = 0; done < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. A send may take only part, hence the loop.
    const ssize_t n = ::send(fd.Get(), request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::Errorf("uapi {}: {}", socket_path, std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[512];
  // The answer may come in pieces and ends with a blank line. If the stream ends or fails sooner,
  // what has arrived is judged below.
  while (answer.find("\n\n") == std::string::npos) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (answer.starts_with("errno=0\n")) return {};
  // Reports the first line only, for example "errno=-22".
  return base::Fail(base::Errorf("uapi {} answered \"{}\"", socket_path,
                                 answer.substr(0, answer.find('\n'))));
}

}  // namespace tarn::controlserver
