// The STUN binding responder on a UDP port of its own.
#include "tools/control/module.h"
#include "tools/control/stun_server.h"
#include "tools/control/udp_service.h"

namespace tarn::controlserver {
namespace {

// Without the option the module installs nothing and still succeeds, so the responder is off by
// default.
base::Result<void> InstallStun(ServerEnv& env) {
  const auto listen = env.options.Get("stun-listen");
  if (!listen) return {};
  auto svc = UdpService::Listen(env.own_thread("stun"), *listen,
                                [](UdpService& s, UdpDatagram& d) { AnswerBinding(s, d); });
  if (!svc) return base::Fail(base::Errorf("--stun-listen: {}", svc.error()));
  base::Logf(env.log, "stun: listening on UDP {}", (*svc)->Address().String());
  // The service is handed to env, which keeps it alive after this function returns; svc must not
  // be used past this move.
  env.owned.push_back(std::shared_ptr<UdpService>(std::move(*svc)));
  return {};
}

}  // namespace

Module StunModule() {
  return Module{
      .name = "stun",
      .flags = {{"stun-listen", "HOST:PORT",
                 "answer STUN binding requests on this UDP address (port 0 picks a free one)"}},
      .install = InstallStun,
  };
}

}  // namespace tarn::controlserver
