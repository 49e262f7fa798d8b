// Test-only: the daemon as the backup feature sees it. The State lives in memory; the mesh is
// loopback TCP, where a listen on any mesh address takes a free port of 127.0.0.1 and a dial
// of that address and port reaches it, so two hosts in one test reach each other's store.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/client/feature.h"
#include "internal/client/feature_testing.h"
#include "internal/client/mesh_net.h"

namespace tarn::client::testing {

// Loopback ports standing in for mesh address:port, shared by the hosts of a test.
class LoopbackMesh {
 public:
  base::Result<std::shared_ptr<MeshListener>> Listen(std::string_view ip, uint16_t port) {
    auto l = ListenSystemTCP("127.0.0.1", 0);
    if (!l) return l;
    const std::string addr = (*l)->Addr();
    std::lock_guard lock(mu_);
    ports_[JoinHostPort(ip, port)] =
        static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    return l;
  }
  base::Result<MeshConn> Dial(const base::Context& ctx, std::string_view ip, uint16_t port) {
    uint16_t real = 0;
    {
      std::lock_guard lock(mu_);
      auto it = ports_.find(JoinHostPort(ip, port));
      if (it == ports_.end()) return base::Fail(base::Errorf("dial {}: connection refused", ip));
      real = it->second;
    }
    return DialSystemTCP(ctx, "127.0.0.1", real, kMeshDialLimit);
  }

 private:
  std::mutex mu_;
  std::map<std::string, uint16_t> ports_;
};

// The State in memory, the mesh on the test's loopback ports.
class MemoryHost : public StateHost {
 public:
  explicit MemoryHost(LoopbackMesh& mesh) : mesh_(mesh) {}

  base::Result<MeshConn> TarnDial(const base::Context& ctx, std::string_view ip,
                                  uint16_t port) override {
    return mesh_.Dial(ctx, ip, port);
  }
  base::Result<std::shared_ptr<MeshListener>> TarnListen(std::string_view ip,
                                                         uint16_t port) override {
    return mesh_.Listen(ip, port);
  }

 private:
  LoopbackMesh& mesh_;
};

}  // namespace tarn::client::testing
