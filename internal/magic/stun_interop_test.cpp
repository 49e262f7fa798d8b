// Our STUN client against an independent STUN server: coturn's turnserver, STUN only, on
// loopback. Skipped where turnserver is not installed.
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "internal/base/loopback_test.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir_test.h"
#include "internal/magic/fixture_test.h"
#include "internal/magic/stun.h"

namespace tarn::magic {
namespace {

using namespace testing;

bool HaveTurnserver() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin"}) {
    if (access((std::string(dir) + "/turnserver").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A port for the server, free for UDP and TCP on loopback.
uint16_t ServerPort() {
  return base::testing::PortBelowTheKernelsRange([](uint16_t port) {
    return base::testing::Bindable(SOCK_DGRAM, INADDR_LOOPBACK, port) &&
           base::testing::Bindable(SOCK_STREAM, INADDR_LOOPBACK, port);
  });
}

// Asks the server with a plain socket until it answers: it is listening then.
bool AwaitServer(const AddrPort& server) {
  UdpPeer probe;
  for (int i = 0; i < 100; ++i) {
    auto req = NewBindingRequest();
    if (!req) return false;
    probe.SendTo(server, req->bytes);
    if (auto d = probe.Recv(100ms)) {
      auto resp = ParseBindingResponse(d->data);
      return resp && resp->tx == req->tx && resp->mapped == probe.Addr();
    }
  }
  return false;
}

TEST(STUNInteropTest, PublicEndpointFromTurnserver) {
  if (!HaveTurnserver()) GTEST_SKIP() << "turnserver (coturn) is not installed";
  const uint16_t port = ServerPort();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelOnExit stop(cancel);
  const base::TempDir dir("tarn-turnserver");  // for its pid file, which it leaves when killed
  auto server = std::async(std::launch::async, [ctx = ctx, port, pid_file = dir / "pid"] {
    return base::RunProcess(
        ctx, {.argv = {"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                       "--listening-ip", "127.0.0.1", "--listening-port", std::to_string(port),
                       "--log-file", "stdout", "--simple-log", "--pidfile", pid_file},
              .merge_output = true});
  });
  const AddrPort addr = Loopback(port);
  ASSERT_TRUE(AwaitServer(addr)) << "turnserver did not answer on " << addr.String();

  Config cfg;
  cfg.stun_servers = std::vector{addr.String()};
  TestBind t(cfg);
  const std::string logged = "magic: public endpoint " + t.addr.String();
  for (int i = 0; i < 250 && t.logs->Count(logged) == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(t.bind->PublicAddr()) << "no answer understood";
  EXPECT_EQ(*t.bind->PublicAddr(), t.addr) << "the server saw the mesh socket at this address";
  EXPECT_EQ(t.logs->Count(logged), 1u);
  cancel();
  server.get();
}

}  // namespace
}  // namespace tarn::magic
