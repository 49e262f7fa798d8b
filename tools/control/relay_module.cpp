// The relay on a UDP port of its own. Installed before the control protocol, so that the
// registrations name it when no --relay names another one.
#include "tools/control/module.h"
#include "tools/control/relay_server.h"
#include "tools/control/udp_service.h"

namespace tarn::controlserver {
namespace {

base::Result<void> InstallRelay(ServerEnv& env) {
  const auto listen = env.options.Get("relay-listen");
  if (!listen) return {};
  auto& relay = env.Own<RelayServer>(env.store, env.clock, env.log);
  auto svc = UdpService::Listen(env.own_thread("relay"), *listen,
                                [&relay](UdpService& s, UdpDatagram& d) { relay.Handle(s, d); });
  if (!svc) return base::Fail(base::Errorf("--relay-listen: {}", svc.error()));
  const AddrPort bound = (*svc)->Address();
  const bool everywhere = (*svc)->OnAllAddresses();
  env.owned.push_back(std::shared_ptr<UdpService>(std::move(*svc)));
  if (!env.options.Get("relay")) {
    if (everywhere) {
      return base::Fail(base::Error(
          "--relay-listen on all addresses needs --relay to name the address nodes use"));
    }
    env.relay_addr = bound.String();
  }
  base::Logf(env.log, "relay: listening on UDP {}", bound.String());
  return {};
}

}  // namespace

Module RelayModule() {
  return Module{
      .name = "relay",
      .flags = {{"relay-listen", "HOST:PORT",
                 "serve the relay on this UDP address (port 0 picks a free one); registrations "
                 "name it unless --relay names another"}},
      .install = InstallRelay,
  };
}

}  // namespace tarn::controlserver
