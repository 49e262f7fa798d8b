// Test-only: the daemon as remote desktop uses it, in memory: a State, the sessions, an optional
// control-server client, and mesh TCP on the loopback addresses; and a viewer dialling from a
// loopback address of its choice.
//
// Thread-safety: every member under `mu`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fd_stream.h"
#include "internal/client/daemon.h"
#include "internal/client/feature.h"
#include "internal/client/mesh_net.h"
#include "internal/client/state.h"
#include "internal/control/client.h"
#include "internal/net/ip_addr.h"

namespace tarn::client::testing {

class RemoteTestHost : public FeatureHost {
 public:
  std::mutex mu;
  std::optional<State> st = State{};
  std::vector<control::Session> sessions;
  int wakes = 0;
  std::optional<control::Client> control;  // none: a PC without an account

  std::optional<State> CurrentState() override {
    std::lock_guard lock(mu);
    return st;
  }
  base::Result<void> ChangeState(const std::function<void(State&)>& change) override {
    std::lock_guard lock(mu);
    if (!st) return base::Fail(base::Error(ErrNotLoggedIn));
    change(*st);
    return {};
  }
  std::optional<control::Client> ControlClient() override {
    std::lock_guard lock(mu);
    return control;
  }
  base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                  uint16_t port) override {
    return DialSystemTCP(ctx, ip, port, std::chrono::seconds(5));
  }
  base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                         uint16_t) override {
    auto l = ListenSystemTCP(ip, 0);
    if (l) {
      std::lock_guard lock(mu);
      listen_addr = (*l)->Addr();
    }
    return l;
  }
  void WakeSync() override {
    std::lock_guard lock(mu);
    ++wakes;
  }
  base::Result<void> ReapplyPeers() override { return {}; }
  std::vector<control::Session> Sessions() override {
    std::lock_guard lock(mu);
    return sessions;
  }
  void ChangeSessions(const std::function<void(std::vector<control::Session>&)>& c) override {
    std::lock_guard lock(mu);
    c(sessions);
  }
  void AddLocalAPIRoutes(Router&) override {}

  std::string ListenAddr() {
    std::lock_guard lock(mu);
    return listen_addr;
  }

 private:
  std::string listen_addr;
};

// A TCP connection to the listener from a chosen loopback address.
inline std::shared_ptr<base::Stream> DialFrom(const std::string& from, const std::string& to) {
  auto ap = net::ParseAddrPort(to);
  EXPECT_TRUE(ap);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{.sin_family = AF_INET};
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{.sin_family = AF_INET, .sin_port = htons(ap->Port())};
  ::inet_pton(AF_INET, ap->Addr().String().c_str(), &dst.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  return base::NewSocketStream(fd);
}

}  // namespace tarn::client::testing
