/*
 * Pins down the exact netsh commands of each adapter operation, their order, and the error text
 * after a failure. Expected commands are written as bar-separated strings, joined into step lists,
 * and placed in a table of cases. One test runs the table, giving each case its own RecordingNetsh
 * that is told which commands fail and is then asked for the calls it saw. Smaller tests cover the
 * address mask, the cause kept in an error, and the refusal of addresses that are not IPv4. The
 * expected strings are spelled out rather than taken from the builders in netcfg.cpp, so a change
 * there shows up here.
 */
#include "internal/netcfg/netcfg.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/background_test.h"
#include "internal/base/process.h"
#include "internal/netcfg/recording_netsh_test.h"

namespace tarn::netcfg {
namespace {

using Command = std::vector<std::string>;

// Both names contain blanks, so a command that broke a name into several arguments would not equal
// the expected one.
const std::string kMesh = "Nexlor Tarn";
const std::string kPublic = "NEXLOR Tarn Public";

// One command from its arguments separated by "|", so that blanks inside an argument show.
Command Cmd(std::string_view line) {
  Command args;
  size_t start = 0;
  // Each round takes the text up to the next bar and moves start past it. "a|b" yields a in the
  // loop and b from the line after it; two bars in a row yield an empty argument.
  for (size_t bar; (bar = line.find('|', start)) != std::string_view::npos; start = bar + 1) {
    args.emplace_back(line.substr(start, bar - start));
  }
  // What follows the last bar has no bar to end it, so it is added here. A line without bars
  // becomes a single argument.
  args.emplace_back(line.substr(start));
  return args;
}

const Command kMeshAddress = Cmd(
    "interface|ipv4|set|address|name=Nexlor Tarn|source=static|addr=100.64.0.7|mask=255.192.0.0|"
    "gateway=none");
const Command kMeshMTU = Cmd("interface|ipv4|set|subinterface|Nexlor Tarn|mtu=1420|store=active");
// The last step of Apply and of RemoveVia alike, so both use this constant.
const Command kMeshNoDNS =
    Cmd("interface|ipv4|set|dnsservers|name=Nexlor Tarn|source=static|address=none|register=none|"
        "validate=no");
const Command kMeshMetric = Cmd("interface|ipv4|set|interface|Nexlor Tarn|metric=1");

// The public adapter's address is a /32, hence a mask of all ones.
const Command kExitAddress =
    Cmd("interface|ipv4|set|address|name=NEXLOR Tarn Public|source=static|addr=10.2.0.2|"
        "mask=255.255.255.255|gateway=none");
const Command kExitMTU =
    Cmd("interface|ipv4|set|subinterface|NEXLOR Tarn Public|mtu=1380|store=active");
const Command kExitMetric = Cmd("interface|ipv4|set|interface|NEXLOR Tarn Public|metric=1");

// Shares its name with a function in netcfg.cpp, but both are in unnamed namespaces of separate
// translation units and do not clash. It stands for the first server only, the one that replaces
// the list.
Command SetDNS(const std::string& name, const std::string& server) {
  return Cmd(fmt::format(
      "interface|ipv4|set|dnsservers|name={}|source=static|address={}|register=none|validate=no",
      name, server));
}
// The index is the server's position counted from 1. The first server goes through SetDNS, so the
// smallest index expected here is 2.
Command AddDNS(const std::string& name, const std::string& server, int index) {
  return Cmd(fmt::format("interface|ipv4|add|dnsservers|name={}|address={}|index={}|validate=no",
                         name, server, index));
}
// Split routes name the adapter itself and carry no next hop, unlike the host routes below, which
// name an interface number.
Command AddSplit(const std::string& family, const std::string& prefix, const std::string& name) {
  return Cmd(fmt::format("interface|{}|add|route|{}|interface={}|metric=1|store=active", family,
                         prefix, name));
}
// The counterpart of AddSplit without the metric, which plays no part in deleting.
Command DeleteSplit(const std::string& family, const std::string& prefix, const std::string& name) {
  return Cmd(
      fmt::format("interface|{}|delete|route|{}|interface={}|store=active", family, prefix, name));
}

const Command kHostRouteAdd =
    Cmd("interface|ipv4|add|route|203.0.113.9/32|interface=7|nexthop=192.168.1.1|metric=1|"
        "store=active");
const Command kHostRouteDelete =
    Cmd("interface|ipv4|delete|route|203.0.113.9/32|interface=7|nexthop=192.168.1.1|store=active");

// The public-server adapter's own steps, before any route.
std::vector<Command> ExitAdapterSteps() {
  // The order is part of the expectation: address and MTU can end the call, so they come before
  // the best-effort metric and DNS steps.
  return {kExitAddress,
          kExitMTU,
          kExitMetric,
          SetDNS(kPublic, "10.2.0.1"),
          AddDNS(kPublic, "1.1.1.1", 2),
          AddDNS(kPublic, "9.9.9.9", 3)};
}

// IPv4 comes before IPv6 because only an IPv4 failure stops the operation; a case that fails there
// expects no IPv6 command at all.
std::vector<Command> ExitSplits() {
  return {AddSplit("ipv4", "0.0.0.0/1", kPublic), AddSplit("ipv4", "128.0.0.0/1", kPublic),
          AddSplit("ipv6", "::/1", kPublic), AddSplit("ipv6", "8000::/1", kPublic)};
}
std::vector<Command> MeshSplits() {
  return {AddSplit("ipv4", "0.0.0.0/1", kMesh), AddSplit("ipv4", "128.0.0.0/1", kMesh),
          AddSplit("ipv6", "::/1", kMesh), AddSplit("ipv6", "8000::/1", kMesh)};
}
// The DNS step has to stay last in this list, since DirectViaRemoval inserts its own step in front
// of the final element.
std::vector<Command> ViaRemoval() {
  return {DeleteSplit("ipv4", "0.0.0.0/1", kMesh), DeleteSplit("ipv4", "128.0.0.0/1", kMesh),
          DeleteSplit("ipv6", "::/1", kMesh), DeleteSplit("ipv6", "8000::/1", kMesh), kMeshNoDNS};
}

// Joins the lists in the order given, which is the order the calls must have.
std::vector<Command> Concat(std::initializer_list<std::vector<Command>> parts) {
  std::vector<Command> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The full configuration that the variants below start from. Three DNS servers make the index
// count past 2, and direct is left empty so that only the server gets a host route.
ExitConfig TestExitConfig() {
  return ExitConfig{
      .iface = kPublic,
      .addr = Net("10.2.0.2/32"),
      .dns = {Ip("10.2.0.1"), Ip("1.1.1.1"), Ip("9.9.9.9")},
      .mtu = 1380,
      .endpoint = Ip("203.0.113.9"),
      .via = Route{.if_index = 7, .gateway = Ip("192.168.1.1")},
  };
}

// Takes away each optional part. The empty DNS list and the MTU of 0 must then produce no command,
// and the host route must come out without a nexthop argument.
ExitConfig PlainExitConfig() {
  ExitConfig cfg = TestExitConfig();
  cfg.dns.clear();
  cfg.mtu = 0;
  cfg.via.gateway.reset();
  return cfg;
}

// An empty Route has index 0, the value that stands for no route.
ExitConfig UnroutedExitConfig() {
  ExitConfig cfg = TestExitConfig();
  cfg.via = Route{};
  return cfg;
}

// The via is filled in although ApplyVia does not read it: a host route made from it by mistake
// would appear as an extra call and fail the comparison.
ViaConfig TestViaConfig(std::vector<net::Addr> dns) {
  return ViaConfig{.iface = kMesh, .dns = std::move(dns), .via = Route{.if_index = 3}};
}

// Two servers cover both forms, the one that sets and the one that adds with index=2.
const std::vector<net::Addr> kViaDNS = {Ip("100.64.0.53"), Ip("192.0.2.53")};

// Via that keeps the control server on the physical path.
ViaConfig DirectViaConfig() {
  ViaConfig cfg = TestViaConfig(kViaDNS);
  // Uses interface 3 where the public server's route uses 7, so the two host routes cannot be
  // mistaken for each other in a call list.
  cfg.direct = {{.addr = Ip("198.51.100.4"), .via = {.if_index = 3, .gateway = Ip("192.168.1.1")}}};
  return cfg;
}
const Command kDirectAdd =
    Cmd("interface|ipv4|add|route|198.51.100.4/32|interface=3|nexthop=192.168.1.1|metric=1|"
        "store=active");
const Command kDirectDelete =
    Cmd("interface|ipv4|delete|route|198.51.100.4/32|interface=3|nexthop=192.168.1.1|"
        "store=active");
// Takes its direct address from DirectViaConfig, so kDirectAdd and kDirectDelete hold for the exit
// and the via cases.
ExitConfig DirectExitConfig() {
  ExitConfig cfg = TestExitConfig();
  cfg.direct = DirectViaConfig().direct;
  return cfg;
}

// ViaRemoval with the direct route deleted after the splits, before the DNS servers.
std::vector<Command> DirectViaRemoval() {
  std::vector<Command> steps = ViaRemoval();
  // The position before the end is that of the DNS step, so the five steps of ViaRemoval become
  // six with the direct route's deletion in fifth place.
  steps.insert(steps.end() - 1, kDirectDelete);
  return steps;
}

// One run of an operation. Each entry of failures pairs a piece of a command with the text netsh
// answers when it fails, and one piece may match several commands, as "ipv6" does for both halves.
// The list in want is complete: a missing call fails the case just as an extra one does.
struct NetshCase {
  std::string name;
  std::function<base::Result<void>(Netsh&)> op;
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<Command> want;
  std::string want_error;  // empty: success
};

using base::testing::Bg;

// The helpers return functions that run after this one has returned, so they capture their
// configuration, address and MTU by value; a reference would dangle by then.
std::vector<NetshCase> NetshCases() {
  const net::Prefix mesh_addr = Net("100.64.0.7/10");
  auto apply = [mesh_addr](int mtu) {
    return [mesh_addr, mtu](Netsh& n) { return Apply(Bg(), n, kMesh, mesh_addr, mtu); };
  };
  auto apply_exit = [](ExitConfig cfg) {
    return [cfg](Netsh& n) { return ApplyExit(Bg(), n, cfg); };
  };
  auto remove_exit = [](ExitConfig cfg) {
    return [cfg](Netsh& n) { return RemoveExit(Bg(), n, cfg); };
  };
  auto apply_via = [](ViaConfig cfg) {
    return [cfg](Netsh& n) { return ApplyVia(Bg(), n, cfg); };
  };
  // Needs no capture, because the mesh configuration is built anew from namespace-level constants
  // on each run.
  auto remove_via = [](Netsh& n) { return RemoveVia(Bg(), n, TestViaConfig(kViaDNS)); };
  const net::Addr guest = Ip("100.64.0.20");
  auto add_host = [guest](Netsh& n) { return AddHostRoute(Bg(), n, kMesh, guest); };
  auto remove_host = [guest](Netsh& n) { return RemoveHostRoute(Bg(), n, kMesh, guest); };
  // A guest's route is built like a split route, by adapter name and without a next hop, only with
  // a /32 prefix.
  const Command guest_add =
      Cmd("interface|ipv4|add|route|100.64.0.20/32|interface=Nexlor Tarn|metric=1|store=active");
  const Command guest_delete =
      Cmd("interface|ipv4|delete|route|100.64.0.20/32|interface=Nexlor Tarn|store=active");
  // Shared by two cases, one where the undo succeeds and one where it fails too. Equal texts show
  // that the undo's failure does not replace the original one.
  const std::string failed_split =
      "netsh interface ipv4 add route 128.0.0.0/1 interface=NEXLOR Tarn Public metric=1 "
      "store=active: exit status 1: The parameter is incorrect.";

  return {
      {"apply without MTU sets the address and no DNS servers",
       apply(0),
       {},
       {kMeshAddress, kMeshNoDNS},
       ""},
      {"apply with MTU", apply(1420), {}, {kMeshAddress, kMeshMTU, kMeshNoDNS}, ""},
      {"apply stops when the address fails",
       apply(1420),
       {{"set address", "  The interface \"Nexlor Tarn\" was not found.\r\n"}},
       {kMeshAddress},
       "netsh interface ipv4 set address name=Nexlor Tarn source=static addr=100.64.0.7 "
       "mask=255.192.0.0 gateway=none: exit status 1: The interface \"Nexlor Tarn\" was not "
       "found."},
      {"apply stops when the MTU fails",
       apply(1420),
       {{"mtu=", "bad mtu"}},
       {kMeshAddress, kMeshMTU},
       "netsh interface ipv4 set subinterface Nexlor Tarn mtu=1420 store=active: exit status 1: "
       "bad mtu"},
      {"apply ignores a DNS failure",
       apply(1420),
       {{"dnsservers", "no"}},
       {kMeshAddress, kMeshMTU, kMeshNoDNS},
       ""},

      {"exit: everything, three DNS servers",
       apply_exit(TestExitConfig()),
       {},
       Concat({ExitAdapterSteps(), {kHostRouteAdd}, ExitSplits()}),
       ""},
      {"exit: no DNS, no MTU, no gateway",
       apply_exit(PlainExitConfig()),
       {},
       Concat({{kExitAddress, kExitMetric,
                Cmd("interface|ipv4|add|route|203.0.113.9/32|interface=7|metric=1|store=active")},
               ExitSplits()}),
       ""},
      {"exit: no physical route fails after the adapter steps",
       apply_exit(UnroutedExitConfig()),
       {},
       ExitAdapterSteps(),
       "no route to the public server"},
      {"exit: a host route that exists already counts as added",
       apply_exit(TestExitConfig()),
       {{"203.0.113.9/32", "The object already exists."}},
       Concat({ExitAdapterSteps(), {kHostRouteAdd}, ExitSplits()}),
       ""},
      {"exit: a failed host route stops",
       apply_exit(TestExitConfig()),
       {{"203.0.113.9/32", "Element not found."}},
       Concat({ExitAdapterSteps(), {kHostRouteAdd}}),
       "netsh interface ipv4 add route 203.0.113.9/32 interface=7 nexthop=192.168.1.1 metric=1 "
       "store=active: exit status 1: Element not found."},
      {"exit: a failed split route removes the host route only",
       apply_exit(TestExitConfig()),
       {{"add route 128.0.0.0/1", "The parameter is incorrect."}},
       Concat({ExitAdapterSteps(),
               {kHostRouteAdd, AddSplit("ipv4", "0.0.0.0/1", kPublic),
                AddSplit("ipv4", "128.0.0.0/1", kPublic), kHostRouteDelete}}),
       failed_split},
      {"exit: the undo's own failure does not hide the split route's",
       apply_exit(TestExitConfig()),
       {{"add route 128.0.0.0/1", "The parameter is incorrect."}, {"delete route", "gone"}},
       Concat({ExitAdapterSteps(),
               {kHostRouteAdd, AddSplit("ipv4", "0.0.0.0/1", kPublic),
                AddSplit("ipv4", "128.0.0.0/1", kPublic), kHostRouteDelete}}),
       failed_split},
      {"exit: metric, DNS and IPv6 routes are best effort",
       apply_exit(TestExitConfig()),
       {{"set interface", "x"}, {"dnsservers", "x"}, {"ipv6", "x"}},
       Concat({ExitAdapterSteps(), {kHostRouteAdd}, ExitSplits()}),
       ""},
      {"exit: a failed address stops at once",
       apply_exit(TestExitConfig()),
       {{"set address", "no"}},
       {kExitAddress},
       "netsh interface ipv4 set address name=NEXLOR Tarn Public source=static addr=10.2.0.2 "
       "mask=255.255.255.255 gateway=none: exit status 1: no"},

      {"exit: the direct address's host route follows the server's",
       apply_exit(DirectExitConfig()),
       {},
       Concat({ExitAdapterSteps(), {kHostRouteAdd, kDirectAdd}, ExitSplits()}),
       ""},
      {"exit: a failed direct route takes the host routes back",
       apply_exit(DirectExitConfig()),
       {{"add route 198.51.100.4/32", "Element not found."}},
       Concat({ExitAdapterSteps(), {kHostRouteAdd, kDirectAdd, kHostRouteDelete, kDirectDelete}}),
       "netsh interface ipv4 add route 198.51.100.4/32 interface=3 nexthop=192.168.1.1 metric=1 "
       "store=active: exit status 1: Element not found."},
      {"remove exit deletes both host routes and reports the first failure",
       remove_exit(DirectExitConfig()),
       {{"delete route 198.51.100.4/32", "Element not found."}},
       {kHostRouteDelete, kDirectDelete},
       "netsh interface ipv4 delete route 198.51.100.4/32 interface=3 nexthop=192.168.1.1 "
       "store=active: exit status 1: Element not found."},
      {"remove exit without a route does nothing", remove_exit(UnroutedExitConfig()), {}, {}, ""},
      {"remove exit deletes the host route", remove_exit(TestExitConfig()), {}, {kHostRouteDelete}, ""},
      {"remove exit without a gateway",
       remove_exit(PlainExitConfig()),
       {},
       {Cmd("interface|ipv4|delete|route|203.0.113.9/32|interface=7|store=active")},
       ""},
      {"remove exit reports its failure",
       remove_exit(TestExitConfig()),
       {{"delete route", "Element not found."}},
       {kHostRouteDelete},
       "netsh interface ipv4 delete route 203.0.113.9/32 interface=7 nexthop=192.168.1.1 "
       "store=active: exit status 1: Element not found."},

      {"via: metric, two DNS servers, four split routes",
       apply_via(TestViaConfig(kViaDNS)),
       {},
       Concat({{kMeshMetric, SetDNS(kMesh, "100.64.0.53"), AddDNS(kMesh, "192.0.2.53", 2)},
               MeshSplits()}),
       ""},
      {"via without DNS servers leaves them alone",
       apply_via(TestViaConfig({})),
       {},
       Concat({{kMeshMetric}, MeshSplits()}),
       ""},
      {"via: a failed split route undoes all of via",
       apply_via(TestViaConfig(kViaDNS)),
       {{"add route 0.0.0.0/1", "The parameter is incorrect."}},
       Concat({{kMeshMetric, SetDNS(kMesh, "100.64.0.53"), AddDNS(kMesh, "192.0.2.53", 2),
                AddSplit("ipv4", "0.0.0.0/1", kMesh)},
               ViaRemoval()}),
       "netsh interface ipv4 add route 0.0.0.0/1 interface=Nexlor Tarn metric=1 store=active: "
       "exit status 1: The parameter is incorrect."},
      {"via: IPv6 routes are best effort",
       apply_via(TestViaConfig(kViaDNS)),
       {{"ipv6", "x"}},
       Concat({{kMeshMetric, SetDNS(kMesh, "100.64.0.53"), AddDNS(kMesh, "192.0.2.53", 2)},
               MeshSplits()}),
       ""},

      {"via: the direct address's host route comes before the split routes",
       apply_via(DirectViaConfig()),
       {},
       Concat({{kMeshMetric, SetDNS(kMesh, "100.64.0.53"), AddDNS(kMesh, "192.0.2.53", 2),
                kDirectAdd},
               MeshSplits()}),
       ""},
      {"via: a failed direct route undoes all of via",
       apply_via(DirectViaConfig()),
       {{"add route 198.51.100.4/32", "Element not found."}},
       Concat({{kMeshMetric, SetDNS(kMesh, "100.64.0.53"), AddDNS(kMesh, "192.0.2.53", 2),
                kDirectAdd},
               DirectViaRemoval()}),
       "netsh interface ipv4 add route 198.51.100.4/32 interface=3 nexthop=192.168.1.1 metric=1 "
       "store=active: exit status 1: Element not found."},
      {"via: a failed split route also takes the direct route back",
       apply_via(DirectViaConfig()),
       {{"add route 0.0.0.0/1", "The parameter is incorrect."}},
       Concat({{kMeshMetric, SetDNS(kMesh, "100.64.0.53"), AddDNS(kMesh, "192.0.2.53", 2),
                kDirectAdd, AddSplit("ipv4", "0.0.0.0/1", kMesh)},
               DirectViaRemoval()}),
       "netsh interface ipv4 add route 0.0.0.0/1 interface=Nexlor Tarn metric=1 store=active: "
       "exit status 1: The parameter is incorrect."},

      {"remove via runs every step", remove_via, {}, ViaRemoval(), ""},
      {"remove via deletes the direct route and reports its failure",
       [](Netsh& n) { return RemoveVia(Bg(), n, DirectViaConfig()); },
       {{"delete route 198.51.100.4/32", "Element not found."}},
       DirectViaRemoval(),
       "netsh interface ipv4 delete route 198.51.100.4/32 interface=3 nexthop=192.168.1.1 "
       "store=active: exit status 1: Element not found."},
      {"remove via reports the first IPv4 failure and goes on",
       remove_via,
       {{"delete route 0.0.0.0/1", "Element not found."},
        {"delete route 128.0.0.0/1", "second"},
        {"ipv6", "x"},
        {"dnsservers", "x"}},
       ViaRemoval(),
       "netsh interface ipv4 delete route 0.0.0.0/1 interface=Nexlor Tarn store=active: exit "
       "status 1: Element not found."},
      {"remove via ignores IPv6 and DNS failures",
       remove_via,
       {{"ipv6", "x"}, {"dnsservers", "x"}},
       ViaRemoval(),
       ""},

      {"host route into the adapter", add_host, {}, {guest_add}, ""},
      {"a host route that exists is an error here",
       add_host,
       {{"add route", "The object already exists."}},
       {guest_add},
       "netsh interface ipv4 add route 100.64.0.20/32 interface=Nexlor Tarn metric=1 "
       "store=active: exit status 1: The object already exists."},
      {"host route removed", remove_host, {}, {guest_delete}, ""},
      {"host route removal reports its failure",
       remove_host,
       {{"delete", "Element not found."}},
       {guest_delete},
       "netsh interface ipv4 delete route 100.64.0.20/32 interface=Nexlor Tarn store=active: exit "
       "status 1: Element not found."},
  };
}

TEST(Netcfg, CommandsInOrderAndUndoAfterFailures) {
  for (const NetshCase& c : NetshCases()) {
    // Names the case in each failure message; without it a mismatch in this loop would not tell
    // which row it came from.
    SCOPED_TRACE(c.name);
    // A new recorder for each case, so no calls or failures carry over from the row before.
    RecordingNetsh netsh;
    netsh.failures = c.failures;
    const base::Result<void> r = c.op(netsh);
    // Compares the whole list, order included. As an EXPECT it lets the checks of the result run
    // as well, so a failing case shows both sides.
    EXPECT_EQ(netsh.calls, c.want);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      // An ASSERT, because the next line reads the error, which a success does not have. A failure
      // here ends the whole test, and the remaining cases do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
}

TEST(Netcfg, MaskOfEachPrefixLength) {
  // The ends of the range matter most. Length 0 takes the branch without a shift, 32 shifts by 0,
  // and 1 shifts by 31, leaving only the top bit: 128.0.0.0. Length 31 clears just the last bit,
  // giving 254 in the final byte.
  const std::vector<std::pair<std::string, std::string>> masks = {
      {"100.64.0.7/10", "mask=255.192.0.0"},   {"10.0.0.1/24", "mask=255.255.255.0"},
      {"10.0.0.1/0", "mask=0.0.0.0"},          {"10.0.0.1/1", "mask=128.0.0.0"},
      {"10.0.0.1/31", "mask=255.255.255.254"}, {"10.0.0.1/32", "mask=255.255.255.255"},
  };
  for (const auto& [prefix, mask] : masks) {
    RecordingNetsh netsh;
    // An MTU of 0 keeps the run to the address and DNS commands.
    ASSERT_TRUE(Apply(Bg(), netsh, kMesh, Net(prefix), 0));
    // Guards the indexing below, which would be undefined on an empty list.
    ASSERT_FALSE(netsh.calls.empty());
    // Argument 7 of the first command is the mask, counted from 0: interface, ipv4, set, address,
    // name, source, addr, mask. Reordering SetAddressArgs breaks this line.
    EXPECT_EQ(netsh.calls[0][7], mask) << prefix;
  }
}

// A command that could not start or was killed keeps that cause, matchable by its kind.
TEST(Netcfg, FailureKeepsTheRunnersCause) {
  // A runner of its own, since this case needs an error of a chosen kind, where the failures in
  // the table above all read as exit status 1.
  struct TimingOut : Netsh {
    NetshResult Run(const base::Context&, const std::vector<std::string>&) override {
      return {.error = base::Error(base::ErrProcessTimeout, "killed after its time limit of 30s"),
              .output = ""};
    }
  } netsh;
  // AddHostRoute passes a single command straight to Run, so the error seen here is the one Run
  // builds, with no undo or best-effort step around it.
  const auto r = AddHostRoute(Bg(), netsh, "tarn0", Ip("100.64.0.9"));
  ASSERT_FALSE(r.has_value());
  // The text ends in a colon and a blank because the output that would follow is empty.
  EXPECT_EQ(r.error().Text(),
            "netsh interface ipv4 add route 100.64.0.9/32 interface=tarn0 metric=1 store=active: "
            "killed after its time limit of 30s: ");
  // The kind must survive the wrapping in Run, so that callers can tell a timeout from a refusal
  // without reading the text.
  EXPECT_TRUE(base::Is(r.error(), base::ErrProcessTimeout));
}

TEST(Netcfg, BestRouteWantsIPv4) {
  // One plain IPv6 address and one IPv4-mapped one. The second holds IPv4 digits but must be
  // refused as well. Both return before any route lookup, so the test does not depend on the
  // routes of the machine it runs on.
  for (const char* addr : {"2001:db8::1", "::ffff:203.0.113.9"}) {
    const auto r = BestRoute(Ip(addr));
    ASSERT_FALSE(r.has_value()) << addr;
    EXPECT_EQ(r.error().Text(), "public servers need an IPv4 address");
    EXPECT_TRUE(base::Is(r.error(), ErrNeedIPv4));
  }
}

}  // namespace
}  // namespace tarn::netcfg
