// tarnex-netnode: one mesh node for end-to-end tests and benchmarks of the adapters. A
// WireGuard device over plain UDP, configured through its UAPI socket (wg set), on the shared
// adapter around either a system TUN interface or the user-space adapter. With --share the
// node shares its network with its peers; --stats writes the sharing counters as JSON every
// 100 ms; --relay makes a loopback port of the system lead through the user-space network.
// Runs in the foreground until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/engine/engine.h"
#include "internal/engine/netstack_tun.h"
#include "internal/engine/shared_tun.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/uapi.h"
#include "internal/wireguard/udp_transport.h"
#include "tools/netnode/relay.h"

namespace {

using namespace tarn;

// An empty stats path means no statistics file. With userspace set, name creates no system
// interface and serves for the UAPI socket path and the log.
struct Options {
  std::string name;
  net::Addr address;
  net::Prefix network;
  bool userspace = false;
  int mtu = 1420;
  bool share = false;
  std::string stats;
  engine::SharedTUNOptions limits;
  std::vector<netnode::RelayRule> relays;
};

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "tarnex-netnode: %s\n"
               "usage: tarnex-netnode --name IFNAME --address ADDR --network PREFIX\n"
               "         [--userspace] [--mtu N] [--share] [--stats FILE]\n"
               "         [--dns-idle DURATION] [--udp-idle DURATION]\n"
               "         [--relay tcp|udp:LISTEN=TARGET]...\n",
               why.c_str());
  return 2;
}

// Builds the whole line first and passes it on in one fwrite, which locks the stream, so lines
// from different threads do not mix.
void LogLine(std::string_view line) {
  std::string out =
      fmt::format("{}{}\n", base::LogTimestamp(std::chrono::system_clock::now()), line);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Returns the reason for a failure, or nullopt when the options are good, so a value here makes
// main stop with the usage text.
std::optional<std::string> Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--userspace") {
      o.userspace = true;
    } else if (arg == "--share") {
      o.share = true;
    } else if (auto v = (arg.starts_with("--") ? value() : std::nullopt); !v) {
      // Reached by a word without leading dashes, or by an option at the end of the list with no
      // value. A final --foo is reported here, while --foo 1 gets as far as "unknown option". Past
      // this point v holds a value.
      return "bad or incomplete option " + arg;
    } else if (arg == "--name") {
      o.name = *v;
    } else if (arg == "--address") {
      auto a = net::ParseAddr(*v);
      if (!a) return "bad address " + *v;
      o.address = *a;
    } else if (arg == "--network") {
      auto p = net::ParsePrefix(*v);
      if (!p) return "bad network " + *v;
      o.network = *p;
    } else if (arg == "--mtu") {
      o.mtu = std::atoi(v->c_str());
    } else if (arg == "--stats") {
      o.stats = *v;
    } else if (arg == "--dns-idle" || arg == "--udp-idle") {
      auto d = base::ParseDuration(*v);
      if (!d) return "bad duration " + *v;
      (arg == "--dns-idle" ? o.limits.dns_idle : o.limits.udp_idle) = *d;
    } else if (arg == "--relay") {
      auto r = netnode::ParseRelay(*v);
      if (!r) return r.error().Text();
      o.relays.push_back(*r);
    } else {
      return "unknown option " + arg;
    }
  }
  if (o.name.empty() || !o.address.IsValid() || !o.network.IsValid()) {
    return "--name, --address and --network are required";
  }
  // Relays dial through the user-space network. With a system TUN main leaves that pointer null,
  // so the pair is refused here, before StartRelay could receive it.
  if (!o.relays.empty() && !o.userspace) return "--relay needs --userspace";
  return std::nullopt;
}

void WriteStats(const std::string& path, const engine::ShareStats& s) {
  const std::string tmp = path + ".tmp";
  {
    // The inner scope flushes and closes the stream before the rename, which then swaps the
    // finished file in, so a reader does not meet half-written JSON.
    std::ofstream out(tmp, std::ios::trunc);
    out << base::json::Encode(s) << "\n";
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto why = Parse(argc, argv, o)) return Usage(*why);

  // Signals are taken synchronously below, so block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fail = [](const base::Error& err) {
    std::fprintf(stderr, "tarnex-netnode: %s\n", err.Text().c_str());
    return 1;
  };

  std::shared_ptr<wireguard::Adapter> adapter;
  std::shared_ptr<netstack::Network> network;
  // For a system TUN this is replaced by the name the TUN reports, since the UAPI socket path has
  // to match the real interface.
  std::string ifname = o.name;
  if (o.userspace) {
    auto tun = engine::NewNetstackTUN(o.address, o.mtu);
    if (!tun) return fail(tun.error());
    adapter = tun->adapter;
    network = tun->network;
  } else {
    auto tun = engine::NewSystemTUN(o.name, o.mtu);
    if (!tun) return fail(tun.error());
    adapter = tun->adapter;
    ifname = tun->name;
  }
  // If this fails there is no device yet to close, so the branch below closes the adapter
  // directly. Later failures close the device, which has been given the shared adapter.
  auto shared = engine::NewSharedTUN(adapter, o.address, o.network, o.mtu, LogLine, o.limits);
  if (!shared) {
    (void)adapter->Close();
    return fail(shared.error());
  }
  (*shared)->SetEnabled(o.share);
  wireguard::DeviceOptions device_options;
  device_options.logger.error = [](std::string_view l) {
    LogLine(fmt::format("ERROR: wg: {}", l));
  };
  auto device = std::make_shared<wireguard::Device>(
      *shared, std::make_shared<wireguard::UdpTransport>(), std::move(device_options));
  auto uapi = wireguard::UapiServer::Listen(wireguard::UapiSocketPath(ifname), device, LogLine);
  if (!uapi) {
    device->Close();
    return fail(uapi.error());
  }
  if (auto r = device->Up(); !r) {
    device->Close();
    return fail(r.error());
  }
  for (const auto& relay : o.relays) {
    if (auto r = netnode::StartRelay(relay, network, LogLine); !r) {
      device->Close();
      return fail(r.error());
    }
  }
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  base::Task stats;
  if (!o.stats.empty()) {
    // Writes before it waits, so the file appears soon after the start and is written at least
    // once even if a signal comes right away. After stop(), WaitFor returns true and the loop
    // ends.
    stats = base::StartTask("netnode stats", [&, ctx = ctx] {
      do {
        WriteStats(o.stats, (*shared)->Stats());
      } while (!ctx.WaitFor(std::chrono::milliseconds(100)));
    });
  }
  LogLine(fmt::format("tarnex-netnode: {} is up", ifname));
  int sig = 0;
  sigwait(&set, &sig);
  // The order matters: the statistics task reads o and shared by reference, so it is stopped and
  // waited for first. The test on stats skips the wait when no task was started. Then the UAPI
  // server closes before the device it configures.
  stop();
  if (stats) stats.Wait();
  (*uapi)->Close();
  device->Close();
  return 0;
}
