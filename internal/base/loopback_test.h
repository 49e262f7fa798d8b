// Test-only: plain TCP sockets on this machine's loopback, for tests that play a server to a
// client or drive a server through its socket: a listener on a free port, a port where
// nothing listens (held), a port for a server to bind by number, and a connection from a
// chosen loopback address (127.0.0.x), which a server that tells callers apart by their
// address takes for another caller. Each object belongs to one thread at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "internal/base/unique_fd.h"

namespace tarn::base::testing {

// A TCP socket that listens on a free port of 127.0.0.1 until the object goes. Port() is 0
// when it could not be made.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 4)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof a;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::listen(fd_.Get(), backlog) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }

  int Fd() const { return fd_.Get(); }
  uint16_t Port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A port of 127.0.0.1 where nothing listens, held until the object goes. The socket is bound
// but not listening, so a connection to it is refused, and neither another socket nor the
// kernel's choice of a port for one takes the port meanwhile (a port only looked up and let go
// can be handed to a parallel test's listener, or be a connection's own source port).
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    socklen_t len = sizeof a;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }

  uint16_t Port() const { return port_; }
  // Lets the port go, for the caller's own listener to take at once.
  void Release() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// Whether a socket of the type (SOCK_STREAM, SOCK_DGRAM) can take the port of the IPv4 address
// (host order: INADDR_LOOPBACK, INADDR_ANY) now.
inline bool Bindable(int type, uint32_t address, uint16_t port) {
  const UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(address)}};
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A port for a server of the test to bind by number, on which `free(port)` holds now. It lies
// below the range the kernel hands out for a bind to port 0 or a connection's source, so no
// parallel test is given it between this look and the server's own bind.
template <class Free>
uint16_t PortBelowTheKernelsRange(Free&& free) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); !(range >> low)) low = 32768;
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below(1024, low - 1);
  for (;;) {
    const auto port = static_cast<uint16_t>(below(pick));
    if (free(port)) return port;
  }
}

// A blocking connection from the loopback address `from` to port of 127.0.0.1.
class LoopbackConnection {
 public:
  LoopbackConnection(std::string_view from, uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{.sin_family = AF_INET};
    ::inet_pton(AF_INET, std::string(from).c_str(), &local.sin_addr);
    sockaddr_in far{.sin_family = AF_INET, .sin_port = htons(port)};
    ::inet_pton(AF_INET, "127.0.0.1", &far.sin_addr);
    ok_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
          ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&far), sizeof far) == 0;
  }

  bool Ok() const { return ok_; }
  int Fd() const { return fd_.Get(); }

  // Sends all of `data`; false when the connection fails first.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether the server ends the connection within `wait`; what it sent before is dropped.
  bool Ended(std::chrono::milliseconds wait) {
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{.fd = fd_.Get(), .events = POLLIN};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (::recv(fd_.Get(), buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  UniqueFd fd_;
  bool ok_ = false;
};

}  // namespace tarn::base::testing
