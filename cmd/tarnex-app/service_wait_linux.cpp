/*
 * Waits until an address accepts a TCP connection: the address is split once, then each attempt
 * resolves the host afresh and tries its addresses in turn, sending no data.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cmd/tarnex-app/app_options.h"
#include "internal/base/unique_fd.h"

namespace tarn::app {
namespace {

// One connection attempt within `limit`; the connection is closed at once.
bool ConnectOnce(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = found; ai && !ok; ai = ai->ai_next) {
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) continue;
    if (connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
      break;
    }
    if (errno != EINPROGRESS) continue;
    pollfd p{fd.Get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    // The socket turns ready when the attempt ends either way, so a refused connection also makes
    // poll return 1; SO_ERROR tells the two apart, with 0 for connected.
    ok = poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  freeaddrinfo(found);
  return ok;
}

}  // namespace

bool WaitForService(const std::string& address, int attempts, std::chrono::milliseconds limit,
                    std::chrono::milliseconds pause) {
  // The last colon separates the port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets then
  // go, since getaddrinfo takes the bare address.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  for (int i = 0; i < attempts; ++i) {
    if (ConnectOnce(host, port, limit)) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace tarn::app
