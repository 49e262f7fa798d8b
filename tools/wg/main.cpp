// tarnex-wg: one WireGuard device on a TUN interface of the given name over plain UDP,
// configured through its UAPI socket (wg set, wg show). For testing against other
// implementations; runs in the foreground until SIGINT or SIGTERM. Options come before the
// interface's name; an unknown one is refused (exit status 2), -h prints the usage.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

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

constexpr std::string_view kUsage =
    "usage: tarnex-wg [-v] INTERFACE [MTU]\n"
    "  -v  verbose logging\n"
    "  MTU defaults to 1420\n";

// The usage text after a complaint, on standard error; exit status 2.
int Refuse(std::string_view complaint) {
  fmt::print(stderr, "tarnex-wg: {}\n{}", complaint, kUsage);
  return 2;
}

struct Args {
  bool verbose = false;
  std::string name;
  int mtu = 1420;
};

// The options come first; "--" ends them, so that an interface may be named "-x".
std::variant<Args, int> ParseArgs(int argc, char** argv) {
  Args a;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string_view option = argv[arg];
    if (option == "--") {
      ++arg;
      break;
    }
    if (option == "-h" || option == "-help" || option == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (option != "-v") return Refuse(fmt::format("unknown option: {}", option));
    a.verbose = true;
  }
  if (arg >= argc) return Refuse("an interface name is needed");
  if (argc - arg > 2) return Refuse(fmt::format("unexpected argument: {}", argv[arg + 2]));
  a.name = argv[arg];
  if (argc - arg == 2) {
    const std::string_view text = argv[arg + 1];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), a.mtu);
    if (ec != std::errc() || end != text.data() + text.size() || a.mtu <= 0) {
      return Refuse(fmt::format("invalid MTU {:?}", text));
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseArgs(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& [verbose, name, mtu] = std::get<Args>(parsed);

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
