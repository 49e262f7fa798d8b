#include "internal/client/routes/exit_tunnel.h"

#include <gtest/gtest.h>

#include "internal/net/netns_test.h"

namespace tarn::client {
namespace {

control::ExitConfig Usable() {
  auto key = keys::NewPrivateKey();
  auto server = keys::NewPrivateKey();
  return {.exit = {.id = 7, .country_code = "DE", .city = "Berlin"},
          .private_key = key->String(),
          .addresses = {"10.66.0.2/32"},
          .dns = {"10.66.0.1"},
          .peer_public_key = server->Public().String(),
          .endpoint = "127.0.0.1:51820",
          .allowed_ips = {"0.0.0.0/0"}};
}

// Each failure before the device exists, in the order the steps check; none leaves anything.
TEST(BuildExit, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    std::function<void(control::ExitConfig&)> spoil;
    std::string want;  // the error's text begins with it
  };
  const Case cases[] = {
      {"private key", [](auto& c) { c.private_key = "nope"; },
       "public server: the private key is unusable"},
      {"server key", [](auto& c) { c.peer_public_key = ""; },
       "public server: the server key is unusable"},
      {"preshared key", [](auto& c) { c.preshared_key = "short"; },
       "public server: the preshared key is unusable"},
      {"only IPv6 and bare addresses", [](auto& c) { c.addresses = {"fd00::2/128", "10.66.0.2"}; },
       "public server: no IPv4 address in the configuration"},
      {"endpoint", [](auto& c) { c.endpoint = "no port here"; },
       "public server: endpoint \"no port here\": "},
      {"adapter", [](auto&) {}, "public server: create tun: no adapter here"},
  };
  Config config{.skip_netcfg = true};
  config.tun_factory = [](const net::Prefix&, int64_t) -> base::Result<engine::TUN> {
    return base::Fail(base::Error("no adapter here"));
  };
  for (const Case& c : cases) {
    control::ExitConfig cfg = Usable();
    c.spoil(cfg);
    auto got = BuildExit(cfg, {.config = config});
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << c.name << ": " << got.error().Text();
  }
}

// A server the PC has no route to fails before any adapter is made. Looked up in a namespace
// of its own that has only its loopback, so the machine's routes stay as they are.
TEST(BuildExit, NoRouteToTheServer) {
  if (!net::testing::TestNamespaces::Available()) GTEST_SKIP() << "needs root and iproute2";
  net::testing::TestNamespaces namespaces;
  const std::string ns = namespaces.Add();
  int adapters = 0;
  Config config;  // the system's routes are looked up
  config.tun_factory = [&](const net::Prefix&, int64_t) -> base::Result<engine::TUN> {
    ++adapters;
    return base::Fail(base::Error("no adapter here"));
  };
  control::ExitConfig cfg = Usable();
  cfg.endpoint = "192.0.2.1:51820";
  std::optional<base::Result<ExitTunnel>> got;
  namespaces.In(ns, [&] { got = BuildExit(cfg, {.config = config}); });
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().Text(),
            "public server: find the route to 192.0.2.1: Network is unreachable");
  EXPECT_EQ(adapters, 0);
}

}  // namespace
}  // namespace tarn::client
