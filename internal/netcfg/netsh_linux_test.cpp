// The stand-in on real interfaces. Each test runs again inside a network namespace made for it
// alone, so nothing here can change this machine's own network settings.
#include "internal/netcfg/netsh.h"

#include <net/if.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/base/background_test.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir_test.h"
#include "internal/netcfg/exit_dns.h"
#include "internal/netcfg/netcfg.h"
#include "internal/netcfg/network_watch.h"
#include "internal/netcfg/recording_netsh_test.h"
#include "internal/netcfg/file_text_test.h"

namespace tarn::netcfg {
namespace {


namespace json = boost::json;
using testing::Contains;
using testing::ElementsAre;
using testing::Not;

// Holds the namespace's name in the inner run. Its mere presence tells RunInOwnNamespace which of
// the two runs it is in.
constexpr const char* kNamespaceVariable = "TARN_NETCFG_TEST_NETNS";

using base::testing::Bg;

// Error output is merged into out so that failure messages show what the tool complained about,
// and the time limit keeps a hung tool from blocking the test.
base::ProcessResult RunCommand(std::vector<std::string> argv) {
  base::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.merge_output = true;
  opts.timeout = std::chrono::seconds(30);
  return base::RunProcess(Bg(), opts);
}

// ASSERT returns only from this helper: a failed command marks the test as failed, but the test
// itself goes on. The command line is put together first because argv is moved away by the run.
void MustRun(std::vector<std::string> argv) {
  const std::string line = fmt::format("{}", fmt::join(argv, " "));
  const base::ProcessResult r = RunCommand(std::move(argv));
  ASSERT_TRUE(r.Ok()) << line << ": " << r.out;
}

// Two paths to the same network namespace give the same inode number. 0 stands for a path that
// could not be read, which callers must rule out before comparing.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// True in the copy of this test program that runs inside the namespace. Otherwise makes a
// namespace with a name of its own, runs the current test again inside it, and removes it.
bool RunInOwnNamespace() {
  if (const char* ns = std::getenv(kNamespaceVariable)) {
    const ino_t mine = InodeOf("/proc/self/ns/net");
    // The variable alone proves nothing, so the namespace is checked as well: it must be readable,
    // be the one named, and differ from that of process 1. Otherwise the test body could change
    // the machine's own network.
    if (mine == 0 || mine != InodeOf(std::string("/run/netns/") + ns) ||
        mine == InodeOf("/proc/1/ns/net")) {
      ADD_FAILURE() << "not inside the network namespace " << ns;
      return false;
    }
    return true;
  }
  // The process id keeps test programs running side by side apart, and the counter does so for
  // several tests within one program.
  static int serial = 0;
  const std::string ns = fmt::format("tarn-netcfg-{}-{}", ::getpid(), serial++);
  if (auto made = RunCommand({"ip", "netns", "add", ns}); !made.Ok()) {
    ADD_FAILURE() << "ip netns add " << ns << ": " << made.out;
    return false;
  }
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  base::ProcessOptions opts;
  // The link is resolved here, before ip starts: passed on as it is, /proc/self/exe would name the
  // ip program. The filter picks the current test alone, since the namespace is made for just that
  // one.
  opts.argv = {"ip",
               "netns",
               "exec",
               ns,
               std::filesystem::read_symlink("/proc/self/exe").string(),
               fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())};
  // Without the variable the copy would take the outer path too and start copies of itself without
  // end.
  opts.env = {{kNamespaceVariable, ns}};
  opts.merge_output = true;
  opts.timeout = std::chrono::seconds(120);
  const base::ProcessResult inner = base::RunProcess(Bg(), opts);
  // Removed before the result is looked at, so a failed inner run leaves no namespace behind.
  RunCommand({"ip", "netns", "del", ns});
  EXPECT_TRUE(inner.Ok()) << inner.out;
  // False even when the inner run passed: the test body has already run there, and the caller must
  // return instead of running it again outside.
  return false;
}

// A failed command is recorded as a test failure. Output that is not JSON gives a null value,
// which Routes and LinkOf turn into an empty result.
json::value RunJson(std::vector<std::string> argv) {
  const base::ProcessResult r = RunCommand(argv);
  EXPECT_TRUE(r.Ok()) << r.out;
  boost::system::error_code ec;
  json::value v = json::parse(r.out, ec);
  return ec ? json::value() : v;
}

// `ip -j route show` as short lines: "<dst>[ via <gateway>] dev <dev>[ metric <n>]".
std::vector<std::string> Routes(const std::string& family) {
  std::vector<std::string> lines;
  // The family is ip's own switch, "-4" or "-6".
  const json::value v = RunJson({"ip", "-j", family, "route", "show"});
  if (!v.is_array()) return lines;
  for (const json::value& r : v.as_array()) {
    const json::object& o = r.as_object();
    std::string line = json::value_to<std::string>(o.at("dst"));
    if (o.contains("gateway")) line += " via " + json::value_to<std::string>(o.at("gateway"));
    line += " dev " + json::value_to<std::string>(o.at("dev"));
    if (o.contains("metric")) line += fmt::format(" metric {}", o.at("metric").to_number<int>());
    lines.push_back(line);
  }
  return lines;
}

// The default values also stand for an interface that could not be read, so a missing one fails
// the comparisons in the tests.
struct Link {
  std::vector<std::string> addresses;  // "a.b.c.d/len"
  int mtu = 0;
  bool up = false;
};

Link LinkOf(const std::string& name) {
  Link link;
  const json::value v = RunJson({"ip", "-j", "-4", "address", "show", "dev", name});
  if (!v.is_array() || v.as_array().empty()) return link;
  // The command names one device, so the first element is the one asked for.
  const json::object& o = v.as_array()[0].as_object();
  link.mtu = o.at("mtu").to_number<int>();
  // "UP" means the interface was switched on. It does not need a carrier, which matters for tun
  // devices that no program has opened.
  for (const json::value& f : o.at("flags").as_array()) link.up = link.up || f == "UP";
  for (const json::value& a : o.at("addr_info").as_array()) {
    link.addresses.push_back(fmt::format("{}/{}", json::value_to<std::string>(a.at("local")),
                                         a.at("prefixlen").to_number<int>()));
  }
  return link;
}

// A network namespace separates interfaces, routes and firewall rules but not files, so the DNS
// file has to be moved to the test's own directory to spare the machine's.
NetshOptions OptionsIn(const base::TempDir& dir) {
  NetshOptions opts;
  opts.resolv_conf = dir / "resolv.conf";
  return opts;
}

TEST(StandIn, MeshAdapterAddressMTUAndGuestRoutes) {
  if (!RunInOwnNamespace()) return;
  // A tun device made this way lasts without a program holding it open, so it can be configured
  // like a real adapter.
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tn0"});
  base::TempDir dir;
  auto netsh = NewSystemNetsh(OptionsIn(dir));

  ASSERT_TRUE(Apply(Bg(), *netsh, "tn0", Net("100.64.0.7/10"), 1420));
  Link link = LinkOf("tn0");
  EXPECT_THAT(link.addresses, ElementsAre("100.64.0.7/10"));
  EXPECT_EQ(link.mtu, 1420);
  EXPECT_TRUE(link.up);

  // A new address replaces the old one; MTU 0 leaves the MTU alone.
  ASSERT_TRUE(Apply(Bg(), *netsh, "tn0", Net("100.64.0.9/10"), 0));
  link = LinkOf("tn0");
  EXPECT_THAT(link.addresses, ElementsAre("100.64.0.9/10"));
  EXPECT_EQ(link.mtu, 1420);
  EXPECT_EQ(ReadFile(dir / "resolv.conf"), "");

  const net::Addr guest = Ip("100.64.0.20");
  ASSERT_TRUE(AddHostRoute(Bg(), *netsh, "tn0", guest));
  EXPECT_THAT(Routes("-4"), Contains("100.64.0.20 dev tn0 metric 1"));
  auto again = AddHostRoute(Bg(), *netsh, "tn0", guest);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(),
            "netsh interface ipv4 add route 100.64.0.20/32 interface=tn0 metric=1 store=active: "
            "exit status 1: The object already exists.");

  // The delete command carries no metric, as its text below shows; ip then removes the route to
  // that destination whatever its metric is.
  ASSERT_TRUE(RemoveHostRoute(Bg(), *netsh, "tn0", guest));
  EXPECT_THAT(Routes("-4"), Not(Contains("100.64.0.20 dev tn0 metric 1")));
  auto gone = RemoveHostRoute(Bg(), *netsh, "tn0", guest);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(),
            "netsh interface ipv4 delete route 100.64.0.20/32 interface=tn0 store=active: exit "
            "status 1: Element not found.");

  // InterfaceName refuses before any ip command runs, so the first command of Apply is the one in
  // the error. Its mask is the /10 written out.
  auto missing = Apply(Bg(), *netsh, "nosuch0", Net("100.64.0.7/10"), 1420);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "netsh interface ipv4 set address name=nosuch0 source=static addr=100.64.0.7 "
            "mask=255.192.0.0 gateway=none: exit status 1: The interface \"nosuch0\" was not "
            "found.");
}

TEST(StandIn, PublicServerRoutesThroughThePhysicalGateway) {
  if (!RunInOwnNamespace()) return;
  MustRun({"ip", "link", "set", "lo", "up"});
  // A veth pair stands in for the network card. Both ends must be up before ve0 has a carrier.
  MustRun({"ip", "link", "add", "ve0", "type", "veth", "peer", "name", "ve1"});
  MustRun({"ip", "address", "add", "192.0.2.2/24", "dev", "ve0"});
  MustRun({"ip", "link", "set", "ve0", "up"});
  MustRun({"ip", "link", "set", "ve1", "up"});
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tp0"});
  const uint32_t ve0 = ::if_nametoindex("ve0");
  const uint32_t tp0 = ::if_nametoindex("tp0");
  ASSERT_NE(ve0, 0u);
  const net::Addr server = Ip("203.0.113.9");

  auto unreachable = BestRoute(server);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().Text(), "find the route to 203.0.113.9: Network is unreachable");

  MustRun({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "ve0"});
  auto route = BestRoute(server);
  ASSERT_TRUE(route.has_value()) << route.error().Text();
  EXPECT_EQ(route->if_index, ve0);
  EXPECT_EQ(route->gateway, Ip("192.0.2.1"));
  auto on_link = BestRoute(Ip("192.0.2.77"));
  ASSERT_TRUE(on_link.has_value());
  EXPECT_EQ(on_link->if_index, ve0);
  EXPECT_FALSE(on_link->gateway.has_value());

  base::TempDir dir;
  auto netsh = NewSystemNetsh(OptionsIn(dir));
  const ExitConfig cfg{
      .iface = "tp0",
      .addr = Net("10.2.0.2/32"),
      .dns = {Ip("192.0.2.53"), Ip("192.0.2.54"), Ip("192.0.2.55")},
      .mtu = 1380,
      .endpoint = server,
      .via = *route,
  };
  ASSERT_TRUE(ApplyExit(Bg(), *netsh, cfg));
  const Link link = LinkOf("tp0");
  EXPECT_THAT(link.addresses, ElementsAre("10.2.0.2/32"));
  EXPECT_EQ(link.mtu, 1380);
  const auto v4 = Routes("-4");
  EXPECT_THAT(v4, Contains("203.0.113.9 via 192.0.2.1 dev ve0 metric 1"));
  // The two /1 halves together cover every IPv4 address and are more specific than the default
  // route, so they take precedence while that route stays in place.
  EXPECT_THAT(v4, Contains("0.0.0.0/1 dev tp0 metric 1"));
  EXPECT_THAT(v4, Contains("128.0.0.0/1 dev tp0 metric 1"));
  const auto v6 = Routes("-6");
  EXPECT_THAT(v6, Contains("::/1 dev tp0 metric 1"));
  EXPECT_THAT(v6, Contains("8000::/1 dev tp0 metric 1"));
  // The servers keep the order of the config, and the trailing comment on each line records which
  // interface it belongs to, so that its lines can be found again later.
  EXPECT_EQ(ReadFile(dir / "resolv.conf"),
            "nameserver 192.0.2.53 # interface tp0\nnameserver 192.0.2.54 # interface tp0\n"
            "nameserver 192.0.2.55 # interface tp0\n");

  // The server itself stays on the physical path; everything else goes into the adapter.
  auto to_server = BestRoute(server);
  ASSERT_TRUE(to_server.has_value());
  EXPECT_EQ(to_server->if_index, ve0);
  EXPECT_EQ(to_server->gateway, Ip("192.0.2.1"));
  auto elsewhere = BestRoute(Ip("198.51.100.1"));
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_EQ(elsewhere->if_index, tp0);

  ASSERT_TRUE(RemoveExit(Bg(), *netsh, cfg));
  EXPECT_THAT(Routes("-4"), Not(Contains("203.0.113.9 via 192.0.2.1 dev ve0 metric 1")));
}

TEST(StandIn, ViaRoutesAndDNSServersComeAndGo) {
  if (!RunInOwnNamespace()) return;
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tn0"});
  base::TempDir dir;
  // A line without an interface mark plays the part of the machine's own server, which has to
  // survive both steps.
  WriteFile(dir / "resolv.conf", "nameserver 192.0.2.1\n");
  auto netsh = NewSystemNetsh(OptionsIn(dir));
  ASSERT_TRUE(Apply(Bg(), *netsh, "tn0", Net("100.64.0.7/10"), 1420));

  const ViaConfig cfg{.iface = "tn0",
                      .dns = {Ip("100.64.0.53"), Ip("192.0.2.53")},
                      .via = {}};
  ASSERT_TRUE(ApplyVia(Bg(), *netsh, cfg));
  const std::vector<std::string> v4 = {"0.0.0.0/1 dev tn0 metric 1",
                                       "128.0.0.0/1 dev tn0 metric 1"};
  const std::vector<std::string> v6 = {"::/1 dev tn0 metric 1", "8000::/1 dev tn0 metric 1"};
  for (const auto& r : v4) EXPECT_THAT(Routes("-4"), Contains(r));
  for (const auto& r : v6) EXPECT_THAT(Routes("-6"), Contains(r));
  // Resolvers try servers in file order, so the adapter's come before the one that was already
  // there.
  EXPECT_EQ(ReadFile(dir / "resolv.conf"),
            "nameserver 100.64.0.53 # interface tn0\nnameserver 192.0.2.53 # interface tn0\n"
            "nameserver 192.0.2.1\n");

  ASSERT_TRUE(RemoveVia(Bg(), *netsh, cfg));
  for (const auto& r : v4) EXPECT_THAT(Routes("-4"), Not(Contains(r)));
  for (const auto& r : v6) EXPECT_THAT(Routes("-6"), Not(Contains(r)));
  // Only the lines marked with tn0 went, leaving the file exactly as it was at the start.
  EXPECT_EQ(ReadFile(dir / "resolv.conf"), "nameserver 192.0.2.1\n");

  // The routes are gone by now, so the removal reports an error, and it is the one for the first
  // IPv4 half.
  auto twice = RemoveVia(Bg(), *netsh, cfg);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(),
            "netsh interface ipv4 delete route 0.0.0.0/1 interface=tn0 store=active: exit status "
            "1: Element not found.");
}

// What Windows keeps when an adapter's address changes, the stand-in keeps too: the routes
// through the adapter (via's split routes, a guest's host route) stay whatever address comes.
TEST(StandIn, AChangedAddressKeepsTheAdaptersRoutes) {
  if (!RunInOwnNamespace()) return;
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tn0"});
  base::TempDir dir;
  auto netsh = NewSystemNetsh(OptionsIn(dir));
  ASSERT_TRUE(Apply(Bg(), *netsh, "tn0", Net("100.64.0.7/10"), 1420));
  ASSERT_TRUE(ApplyVia(Bg(), *netsh, {.iface = "tn0", .dns = {Ip("100.64.0.53")}}));
  ASSERT_TRUE(AddHostRoute(Bg(), *netsh, "tn0", Ip("100.64.0.20")));
  const std::vector<std::string> kept = {"0.0.0.0/1 dev tn0 metric 1",
                                         "128.0.0.0/1 dev tn0 metric 1",
                                         "100.64.0.20 dev tn0 metric 1"};
  const struct {
    std::string what;
    std::string addr;
  } cases[] = {
      {"the same address again", "100.64.0.7/10"},
      {"another address of the subnet", "100.64.0.9/10"},
      {"an address of another network", "100.96.0.4/11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Apply(Bg(), *netsh, "tn0", Net(c.addr), 0));
    EXPECT_THAT(LinkOf("tn0").addresses, ElementsAre(c.addr));
    for (const std::string& r : kept) EXPECT_THAT(Routes("-4"), Contains(r));
  }
}

// The PC's line: ve0 at 192.0.2.2/24, its default route through 192.0.2.1.
void PhysicalLink() {
  MustRun({"ip", "link", "add", "ve0", "type", "veth", "peer", "name", "ve1"});
  MustRun({"ip", "address", "add", "192.0.2.2/24", "dev", "ve0"});
  MustRun({"ip", "link", "set", "ve0", "up"});
  MustRun({"ip", "link", "set", "ve1", "up"});
  // Must come last: the kernel accepts the gateway only while ve0 is up and its subnet contains
  // 192.0.2.1.
  MustRun({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "ve0"});
}

// Whether via's and a public server's routes are in force, by the system's route lookup: they
// are once applied, and no longer once the adapter's link went down (Linux drops them then)
// or a host route of the physical path is gone.
TEST(StandIn, RoutesInForceAreToldByTheRouteLookup) {
  if (!RunInOwnNamespace()) return;
  PhysicalLink();
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tn0"});
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tp0"});
  base::TempDir dir;
  auto netsh = NewSystemNetsh(OptionsIn(dir));
  const Route physical{.if_index = ::if_nametoindex("ve0"), .gateway = Ip("192.0.2.1")};
  const HostRoute control{.addr = Ip("203.0.113.1"), .via = physical};

  ASSERT_TRUE(Apply(Bg(), *netsh, "tn0", Net("100.64.0.7/10"), 0));
  const ViaConfig via{.iface = "tn0", .dns = {}, .via = physical, .direct = {control}};
  // Before anything is applied, lookups still follow the default route through ve0.
  EXPECT_FALSE(ViaInForce(via));
  ASSERT_TRUE(ApplyVia(Bg(), *netsh, via));
  EXPECT_TRUE(ViaInForce(via));
  MustRun({"ip", "link", "set", "tn0", "down"});
  EXPECT_FALSE(ViaInForce(via));
  // Switching the link on restores the route of its own subnet, but not those added by hand.
  MustRun({"ip", "link", "set", "tn0", "up"});
  EXPECT_FALSE(ViaInForce(via)) << "the link came back without the routes";
  (void)RemoveVia(Bg(), *netsh, via);
  // The result of the removal just before is ignored because the routes through tn0 went with the
  // link. It clears what is left so that this starts afresh.
  ASSERT_TRUE(ApplyVia(Bg(), *netsh, via));
  EXPECT_TRUE(ViaInForce(via));
  ASSERT_TRUE(RemoveVia(Bg(), *netsh, via));

  const ExitConfig exit{.iface = "tp0",
                        .addr = Net("10.2.0.2/32"),
                        .endpoint = Ip("203.0.113.9"),
                        .via = physical,
                        .direct = {control}};
  ASSERT_TRUE(ApplyExit(Bg(), *netsh, exit));
  EXPECT_TRUE(ExitInForce(exit));
  MustRun({"ip", "route", "del", "203.0.113.1/32"});
  EXPECT_FALSE(ExitInForce(exit)) << "the control server no longer keeps its physical path";
  MustRun({"ip", "link", "del", "tp0"});
  // The answer was already false; it must stay so when the interface no longer exists at all.
  EXPECT_FALSE(ExitInForce(exit));
}

// Host routes made from the default route follow it: another default gateway, or the PC's
// address taken away with its default route, and they no longer count as in force. Applying
// again over what is left completes it, and the physical route is found past the adapter.
TEST(StandIn, HostRoutesFollowTheDefaultRoute) {
  if (!RunInOwnNamespace()) return;
  PhysicalLink();
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tn0"});
  base::TempDir dir;
  auto netsh = NewSystemNetsh(OptionsIn(dir));
  // The watch may call back from another thread, hence the atomic. Shared ownership keeps the
  // counter alive for as long as the callback holds it.
  auto changes = std::make_shared<std::atomic<int>>(0);
  auto watch = NetworkWatch::Start([changes] { ++*changes; });
  ASSERT_TRUE(watch) << watch.error().Text();

  const uint32_t ve0 = ::if_nametoindex("ve0");
  auto to_server = BestRoute(Ip("203.0.113.1"));
  ASSERT_TRUE(to_server) << to_server.error().Text();
  EXPECT_TRUE(to_server->is_default);
  EXPECT_EQ(*to_server, (Route{.if_index = ve0, .gateway = Ip("192.0.2.1")}));
  auto on_link = BestRoute(Ip("192.0.2.77"));
  ASSERT_TRUE(on_link);
  EXPECT_FALSE(on_link->is_default);

  ASSERT_TRUE(Apply(Bg(), *netsh, "tn0", Net("100.64.0.7/10"), 0));
  const ViaConfig via{.iface = "tn0",
                      .dns = {},
                      .via = *to_server,
                      .direct = {{.addr = Ip("203.0.113.1"), .via = *to_server}}};
  ASSERT_TRUE(ApplyVia(Bg(), *netsh, via));
  EXPECT_TRUE(ViaInForce(via));
  // Unlike AddHostRoute, where a second call fails with "The object already exists.", ApplyVia
  // accepts routes that are already in place, so it can be repeated to complete a partial state.
  ASSERT_TRUE(ApplyVia(Bg(), *netsh, via)) << "what is there already counts as added";
  auto past = BestRouteAvoiding(Ip("1.1.1.1"), "tn0");
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, *to_server);
  EXPECT_TRUE(past->is_default);

  // Read before the route changes, so that a notice arriving at once still counts as new.
  const int before = changes->load();
  MustRun({"ip", "route", "replace", "default", "via", "192.0.2.254", "dev", "ve0"});
  EXPECT_FALSE(ViaInForce(via)) << "the host route kept the old gateway";
  // Notices arrive some time after the change, so this waits up to 100 times 10 ms, one second in
  // all, and stops at the first.
  for (int i = 0; i < 100 && changes->load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(changes->load(), before) << "the watch missed the new default route";
  (void)RemoveVia(Bg(), *netsh, via);

  ASSERT_TRUE(ApplyVia(Bg(), *netsh, via));
  // This is ve0's only IPv4 address, and Linux drops every IPv4 route of an interface left without
  // one: the default route and the host route alike.
  MustRun({"ip", "address", "del", "192.0.2.2/24", "dev", "ve0"});
  // The /1 halves through tn0 are still there but do not count as a default route.
  EXPECT_FALSE(DefaultRoute()) << "the default route went with the address";
  MustRun({"ip", "address", "add", "192.0.2.3/24", "dev", "ve0"});
  // The gateway is again the one in the config, so the missing host route is what remains to be
  // noticed.
  MustRun({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "ve0"});
  EXPECT_FALSE(ViaInForce(via)) << "the host route went with the address";
  (*watch)->Stop();
}

// DNS servers kept in a file outlive their adapter here, unlike on Windows: clearing those of
// an adapter that is gone takes its lines away and leaves the others.
TEST(StandIn, ClearingTheDNSServersOfAGoneAdapterTakesItsLinesAway) {
  if (!RunInOwnNamespace()) return;
  MustRun({"ip", "tuntap", "add", "mode", "tun", "name", "tp0"});
  // Apply is not called in this test, so the link is switched on by hand; routes cannot be added
  // to a device that is down.
  MustRun({"ip", "link", "set", "tp0", "up"});
  base::TempDir dir;
  WriteFile(dir / "resolv.conf", "nameserver 192.0.2.1\n");
  auto netsh = NewSystemNetsh(OptionsIn(dir));
  ASSERT_TRUE(ApplyVia(Bg(), *netsh, {.iface = "tp0", .dns = {Ip("10.66.0.1")}}));
  ASSERT_EQ(ReadFile(dir / "resolv.conf"),
            "nameserver 10.66.0.1 # interface tp0\nnameserver 192.0.2.1\n");
  MustRun({"ip", "link", "del", "tp0"});

  // InterfaceName no longer finds tp0, and since the command gives no server, CarryOut turns to
  // Forget, which works from the name alone.
  ASSERT_TRUE(ClearDNS(Bg(), *netsh, "tp0"));
  EXPECT_EQ(ReadFile(dir / "resolv.conf"), "nameserver 192.0.2.1\n");
  // Giving a gone adapter servers is still refused.
  const NetshResult r = netsh->Run(Bg(), {"interface", "ipv4", "set", "dnsservers", "name=tp0",
                                           "source=static", "address=10.66.0.1", "validate=no"});
  EXPECT_FALSE(r.Ok());
  // Run is called directly here, so the output is the bare message without the command and exit
  // status that the adapter operations put before it.
  EXPECT_EQ(r.output, "The interface \"tp0\" was not found.");
}

// The rules of the table, as (comment, expressions in JSON).
std::vector<std::pair<std::string, std::string>> FirewallRules() {
  std::vector<std::pair<std::string, std::string>> rules;
  const base::ProcessResult r = RunCommand({"nft", "-j", "list", "table", "inet", "tarn"});
  // nft fails when the table does not exist, which counts as having no rules.
  if (!r.Ok()) return rules;
  const json::value doc = json::parse(r.out);
  for (const json::value& item : doc.at("nftables").as_array()) {
    // The listing mixes the table, its chains and its rules in one array, and only the rules are
    // wanted. They keep their order in the chain.
    if (const json::value* rule = item.as_object().if_contains("rule")) {
      rules.emplace_back(json::value_to<std::string>(rule->at("comment")),
                         json::serialize(rule->at("expr")));
    }
  }
  return rules;
}

TEST(StandIn, FirewallRulesAreAddedAndDeletedByName) {
  if (!RunInOwnNamespace()) return;
  base::TempDir dir;
  auto netsh = NewSystemNetsh(OptionsIn(dir));
  const std::vector<std::string> remove = {"advfirewall", "firewall", "delete", "rule",
                                           "name=Nexlor Tarn file sharing"};
  const std::vector<std::string> add = {"advfirewall",
                                        "firewall",
                                        "add",
                                        "rule",
                                        "name=Nexlor Tarn file sharing",
                                        "dir=in",
                                        "action=allow",
                                        "protocol=TCP",
                                        "localport=445",
                                        "localip=100.64.0.0/10",
                                        "remoteip=100.64.0.0/10",
                                        "enable=yes",
                                        "profile=any"};

  // No table exists yet, so deleting has to answer like netsh does when nothing matches.
  NetshResult r = netsh->Run(Bg(), remove);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.output, "No rules match the specified criteria.");

  // Switched on twice: each time the delete, then the add.
  for (int i = 0; i < 2; ++i) {
    (void)netsh->Run(Bg(), remove);
    // Two rounds must leave one rule: the delete of the second round takes away what the first one
    // added.
    r = netsh->Run(Bg(), add);
    ASSERT_TRUE(r.Ok()) << r.output;
  }
  auto rules = FirewallRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].first, "Nexlor Tarn file sharing");
  // Compared as parsed values, so the order of members within an object does not matter, while the
  // order of the matches does.
  const json::value expr = json::parse(rules[0].second);
  // For an inbound rule the remote side is the source and the local side the destination: remoteip
  // becomes saddr, localip daddr and localport dport.
  const json::value want = json::parse(R"([
    {"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"saddr"}},
              "right":{"prefix":{"addr":"100.64.0.0","len":10}}}},
    {"match":{"op":"==","left":{"payload":{"protocol":"ip","field":"daddr"}},
              "right":{"prefix":{"addr":"100.64.0.0","len":10}}}},
    {"match":{"op":"==","left":{"payload":{"protocol":"tcp","field":"dport"}},"right":445}},
    {"accept":null}])");
  EXPECT_EQ(expr, want) << rules[0].second;

  // A name is data, never part of the nftables command.
  const std::string odd = "x\" ; flush ruleset ; \"";
  // For an outbound rule the remote side is the destination, so remoteport becomes dport. Several
  // ports form one set, with 5353-5354 as a range inside it, and block becomes drop.
  ASSERT_TRUE(netsh
                  ->Run(Bg(), {"advfirewall", "firewall", "add", "rule", "name=" + odd, "dir=out",
                                "action=block", "protocol=udp", "remoteport=53,5353-5354"})
                  .Ok());
  rules = FirewallRules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1].first, odd);
  EXPECT_EQ(json::parse(rules[1].second), json::parse(R"([
    {"match":{"op":"==","left":{"payload":{"protocol":"udp","field":"dport"}},
              "right":{"set":[53,{"range":[5353,5354]}]}}},
    {"drop":null}])"))
      << rules[1].second;

  r = netsh->Run(Bg(), remove);
  ASSERT_TRUE(r.Ok()) << r.output;
  EXPECT_EQ(r.output, "\nDeleted 1 rule(s).\nOk.\n");
  // Deletion goes by name, so the rule with the odd name has to be untouched.
  rules = FirewallRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].first, odd);

  // The last rule takes the table with it; deleting then finds nothing, as before the first.
  r = netsh->Run(Bg(), {"advfirewall", "firewall", "delete", "rule", "name=" + odd});
  ASSERT_TRUE(r.Ok()) << r.output;
  EXPECT_FALSE(RunCommand({"nft", "list", "table", "inet", "tarn"}).Ok());
  r = netsh->Run(Bg(), remove);
  EXPECT_EQ(r.output, "No rules match the specified criteria.");

  // A table left empty by an earlier version goes at the next deletion, which finds nothing.
  ASSERT_TRUE(RunCommand({"nft", "add", "table", "inet", "tarn"}).Ok());
  r = netsh->Run(Bg(), remove);
  EXPECT_EQ(r.output, "No rules match the specified criteria.");
  EXPECT_FALSE(RunCommand({"nft", "list", "table", "inet", "tarn"}).Ok());
}

TEST(StandIn, HungCommandIsKilledAtTheTimeLimit) {
  if (!RunInOwnNamespace()) return;
  base::TempDir dir;
  const auto pid_file = dir / "pid";
  const auto hang = dir / "hang";
  // The shell writes down its own process id and then becomes sleep through exec, which keeps that
  // id. Without exec, sleep would be a child that the file does not name. The temporary stream
  // closes at the end of the statement, before the script is run.
  std::ofstream(hang) << "#!/bin/sh\necho $$ > " << pid_file << "\nexec sleep 60\n";
  std::filesystem::permissions(hang, std::filesystem::perms(0755));
  NetshOptions opts = OptionsIn(dir);
  opts.ip_program = hang;
  // Far shorter than the sleep of 60 s, yet it has to leave the script time to write its process
  // id.
  opts.time_limit = std::chrono::milliseconds(300);
  auto netsh = NewSystemNetsh(opts);

  const auto start = std::chrono::steady_clock::now();
  // Every network namespace has lo, so the name check passes and the hanging program is really
  // started.
  auto r = AddHostRoute(Bg(), *netsh, "lo", Ip("100.64.0.20"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // The kind of error must survive the text that is put around it, so that callers can tell a
  // timeout from a refusal.
  EXPECT_TRUE(base::Is(r.error(), base::ErrProcessTimeout));
  EXPECT_EQ(r.error().Text(),
            "netsh interface ipv4 add route 100.64.0.20/32 interface=lo metric=1 store=active: "
            "killed after its time limit of 300ms: ");
  EXPECT_LT(took, std::chrono::seconds(30));  // far below the hang of 60 s

  const pid_t pid = std::stoi(ReadFile(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. ESRCH also means that it has
  // been reaped, because a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tarn::netcfg
