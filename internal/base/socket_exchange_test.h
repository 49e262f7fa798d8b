// Test-only: one client connection that sends fixed bytes to a server on this machine and
// reads what comes back, for fuzz targets and tests that drive a real server through its
// socket. Writing and reading go on side by side, so a server that answers before it has
// read everything never blocks the exchange; a time limit bounds a server that goes silent.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/encoding.h"

namespace tarn::base::testing {

// A connection to 127.0.0.1:port, or -1.
inline int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to the Unix socket at path, or -1.
inline int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `request` on the connection (then ends its sending side) while reading, until
// the server ends the connection or `limit` passes; closes the connection and returns what
// was read.
inline base::Bytes Exchange(int fd, base::ByteView request,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  base::Bytes answer;
  if (fd < 0) return answer;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  bool sending = true;
  if (request.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  uint8_t buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = fd, .events = short(POLLIN | (sending ? POLLOUT : 0)), .revents = 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (sent == request.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) answer.insert(answer.end(), buf, buf + n);
    }
  }
  ::close(fd);
  return answer;
}

// Whether `request` on a fresh connection still gets an answer that holds `want`: a fuzz
// target's server that stopped listening or answering fails the target after the input that
// did it, although the process lives on.
inline bool StillAnswers(int fd, std::string_view request, std::string_view want) {
  const base::Bytes answer = Exchange(fd, base::AsBytes(request), std::chrono::seconds(30));
  return std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()).find(want) !=
         std::string_view::npos;
}

// The same for an HTTP server on 127.0.0.1:port: a plain GET gets an answer, whatever its status.
inline bool AnswersHTTP(uint16_t port) {
  return StillAnswers(ConnectLoopback(port),
                      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                      "HTTP/1.1 ");
}

}  // namespace tarn::base::testing
