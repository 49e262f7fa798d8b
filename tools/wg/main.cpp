// tarnex-wg: one WireGuard device on a TUN interface of the given name over plain UDP,
// configured through its UAPI socket (wg set, wg show). For testing against other
// implementations; runs in the foreground until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/time.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/tun.h"
#include "internal/wireguard/uapi.h"
#include "internal/wireguard/udp_transport.h"

namespace {

using namespace tarn;

base::LogFn LineLogger(const char* level) {
  return [level](std::string_view line) {
    std::string out = fmt::format("{}: wg: {}{}\n", level, base::LogTimestamp(std::chrono::system_clock::now()), line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

int Usage() {
  std::fprintf(stderr, "usage: tarnex-wg [-v] INTERFACE [MTU]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "-v") == 0) {
    verbose = true;
    ++arg;
  }
  if (arg >= argc || argc - arg > 2) return Usage();
  const std::string name = argv[arg];
  const int mtu = argc - arg == 2 ? std::atoi(argv[arg + 1]) : 1420;
  if (mtu <= 0) return Usage();

  // Signals are taken synchronously below, so block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto tun = wireguard::CreateTUN(name, mtu);
  if (!tun) {
    std::fprintf(stderr, "tarnex-wg: %s\n", tun.error().Text().c_str());
    return 1;
  }
  auto real = (*tun)->Name();
  const std::string ifname = real ? *real : wireguard::LinuxInterfaceName(name);
  wireguard::DeviceOptions options;
  options.logger.error = LineLogger("ERROR");
  if (verbose) options.logger.verbose = LineLogger("DEBUG");
  auto device = std::make_shared<wireguard::Device>(
      *tun, std::make_shared<wireguard::UdpTransport>(), std::move(options));
  auto uapi = wireguard::UapiServer::Listen(wireguard::UapiSocketPath(ifname), device,
                                            LineLogger("ERROR"));
  if (!uapi) {
    std::fprintf(stderr, "tarnex-wg: %s\n", uapi.error().Text().c_str());
    device->Close();
    return 1;
  }
  if (auto r = device->Up(); !r) {
    std::fprintf(stderr, "tarnex-wg: %s\n", r.error().Text().c_str());
    (*uapi)->Close();
    device->Close();
    return 1;
  }
  std::printf("tarnex-wg: %s is up\n", ifname.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*uapi)->Close();
  device->Close();
  return 0;
}
