#include <thread>

#include "cmd/tarnex-app/app_options.h"
#include "internal/net/tcp_probe.h"

namespace tarn::app {

bool WaitForService(const std::string& address, int attempts, std::chrono::milliseconds limit,
                    std::chrono::milliseconds pause) {
  for (int i = 0; i < attempts; ++i) {
    if (net::ProbeTcp(address, limit) == net::TcpProbe::kAccepted) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace tarn::app
