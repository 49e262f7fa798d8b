/*
 * Checks ParseNetshForm from both sides: accepted argument lists must come back as the right kind
 * of form with normalised fields, and refused ones must carry the exact message. The first test
 * does not write its commands by hand but runs the adapter operations against a RecordingNetsh and
 * parses what it collected, so the parser is held to what the callers really issue. The other
 * tests take one parsed form at a time out of the variant and compare its fields.
 */
#include "internal/netcfg/netsh_forms.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/netcfg/recording_netsh_test.h"

namespace tarn::netcfg {
namespace {

using Command = std::vector<std::string>;

TEST(NetshForms, EveryCommandOfTheAdapterOperationsIsUnderstood) {
  const base::Context ctx = base::Context::Background();
  // Every command the adapter operations issue, gathered by running them all.
  RecordingNetsh netsh;
  // The optional parts are filled in, since a step left out for want of a value would issue no
  // command and so escape the parse check below.
  const ExitConfig exit{
      .iface = "NEXLOR Tarn Public",
      .addr = Net("10.2.0.2/32"),
      .dns = {Ip("10.2.0.1"), Ip("1.1.1.1")},
      .mtu = 1380,
      .endpoint = Ip("203.0.113.9"),
      .via = Route{.if_index = 7, .gateway = Ip("192.168.1.1")},
  };
  const ViaConfig via{.iface = "Nexlor Tarn", .dns = exit.dns, .via = {}};
  ASSERT_TRUE(Apply(ctx, netsh, "Nexlor Tarn", Net("100.64.0.7/10"), 1420));
  ASSERT_TRUE(ApplyExit(ctx, netsh, exit));
  ASSERT_TRUE(RemoveExit(ctx, netsh, exit));
  ASSERT_TRUE(ApplyVia(ctx, netsh, via));
  ASSERT_TRUE(RemoveVia(ctx, netsh, via));
  ASSERT_TRUE(AddHostRoute(ctx, netsh, "Nexlor Tarn", Ip("100.64.0.20")));
  ASSERT_TRUE(RemoveHostRoute(ctx, netsh, "Nexlor Tarn", Ip("100.64.0.20")));
  // Guards the loop below, which would pass without checking anything if no calls had been
  // recorded.
  ASSERT_GT(netsh.calls.size(), 20u);
  for (const Command& c : netsh.calls) {
    auto form = ParseNetshForm(c);
    // The streamed message reads error(), which exists only when parsing failed; gtest evaluates
    // it only when the expectation does not hold.
    EXPECT_TRUE(form.has_value()) << fmt::format("{}", fmt::join(c, " ")) << ": "
                                  << form.error().Text();
  }
}

TEST(NetshForms, AddressMaskBecomesPrefixAndTagsMayBeShortOrUntagged) {
  auto form =
      ParseNetshForm({"Interface", "IPv4", "SET", "address", "NAME=Nexlor Tarn", "source=Static",
                      "addr=100.64.0.7", "mask=255.192.0.0", "gateway=none"});
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  // std::get throws if the variant holds another form, so this line also checks which kind of
  // command was recognised.
  const auto& addr = std::get<SetAddressForm>(*form);
  EXPECT_EQ(addr.iface, "Nexlor Tarn");
  EXPECT_EQ(addr.addr, Net("100.64.0.7/10"));

  // Untagged values fill the tags in order: prefix, then interface.
  form = ParseNetshForm({"interface", "ipv4", "add", "route", "203.0.113.9/32", "7",
                         "nexthop=192.0.2.1", "metric=1", "store=active"});
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  const auto& route = std::get<RouteForm>(*form);
  EXPECT_TRUE(route.add);
  EXPECT_FALSE(route.ipv6);
  EXPECT_EQ(route.prefix, "203.0.113.9/32");
  // The index stays text in the form; InterfaceName turns it into a name only when the command is
  // carried out.
  EXPECT_EQ(route.iface, "7");
  EXPECT_EQ(route.nexthop, Ip("192.0.2.1"));
  EXPECT_EQ(route.metric, 1);
}

TEST(NetshForms, FileSharingRule) {
  auto form = ParseNetshForm({"advfirewall", "firewall", "add", "rule",
                              "name=Nexlor Tarn file sharing", "dir=in", "action=allow",
                              "protocol=TCP", "localport=445", "localip=100.64.0.0/10",
                              "remoteip=100.64.0.0/10", "enable=yes", "profile=any"});
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  const FirewallRule& rule = std::get<AddRuleForm>(*form).rule;
  EXPECT_EQ(rule.name, "Nexlor Tarn file sharing");
  EXPECT_TRUE(rule.inbound);
  EXPECT_TRUE(rule.allow);
  // The protocol is lowered to one spelling, whatever case the command used.
  EXPECT_EQ(rule.protocol, "tcp");
  ASSERT_EQ(rule.local_ports.size(), 1u);
  // A single port is kept as a range whose ends are equal, so 445 becomes 445 to 445.
  EXPECT_EQ(rule.local_ports[0].first, 445);
  EXPECT_EQ(rule.local_ports[0].last, 445);
  // A tag that was not given leaves its list empty.
  EXPECT_TRUE(rule.remote_ports.empty());
  for (const auto* ips : {&rule.local_ips, &rule.remote_ips}) {
    ASSERT_EQ(ips->size(), 1u);
    EXPECT_EQ((*ips)[0].first, Ip("100.64.0.0"));
    EXPECT_EQ((*ips)[0].len, 10);
  }

  form = ParseNetshForm(
      {"advfirewall", "firewall", "delete", "rule", "name=Nexlor Tarn file sharing"});
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(std::get<DeleteRuleForm>(*form).name, "Nexlor Tarn file sharing");
}

TEST(NetshForms, RefusedWithNetshsMessage) {
  const std::vector<std::pair<Command, std::string>> refused = {
      {{"interface", "ipv4", "show", "config"},
       "The following command was not found: interface ipv4 show config."},
      {{"interface", "ipv4", "set", "address", "name=x", "source=static", "addr=10.0.0.1",
        "mask=255.0.255.0"},
       "The parameter is incorrect: mask=255.0.255.0."},
      {{"interface", "ipv4", "set", "address", "source=static", "addr=10.0.0.1", "mask=255.0.0.0"},
       "One or more essential parameters were not entered: name."},
      {{"interface", "ipv4", "set", "address", "name=x", "source=dhcp"},
       "source=dhcp is not supported on this system."},
      {{"interface", "ipv4", "set", "address", "name=x", "source=static", "addr=10.0.0.1",
        "mask=255.0.0.0", "gateway=10.0.0.254"},
       "gateway=10.0.0.254 is not supported on this system."},
      {{"interface", "ipv4", "set", "subinterface", "x", "mtu=1400", "store=persistent"},
       "store=persistent is not supported on this system."},
      {{"interface", "ipv4", "set", "subinterface", "x", "mtu=big"},
       "The parameter is incorrect: mtu=big."},
      {{"interface", "ipv4", "add", "route", "10.0.0.1/8", "interface=x"},
       "The parameter is incorrect: prefix=10.0.0.1/8."},
      {{"interface", "ipv6", "add", "route", "::/1", "interface=x", "nexthop=192.0.2.1"},
       "The parameter is incorrect: nexthop=192.0.2.1."},
      {{"interface", "ipv4", "add", "route", "0.0.0.0/1", "interface=x", "metric=1", "metric=2"},
       "The parameter is incorrect: metric=2."},
      {{"interface", "ipv4", "add", "route", "0.0.0.0/1", "x", "y", "1", "2", "3", "4", "5", "6",
        "7"},
       "The parameter is incorrect: 7."},
      {{"advfirewall", "firewall", "add", "rule", "name=r", "dir=in", "action=allow",
        "localport=445"},
       "Ports can only be given for the protocols TCP and UDP."},
      {{"advfirewall", "firewall", "add", "rule", "name=r", "dir=in", "action=allow",
        "program=C:\\tarnex.exe"},
       "program=C:\\tarnex.exe is not supported on this system."},
      {{"advfirewall", "firewall", "add", "rule", "name=r", "dir=in", "action=allow",
        "localip=100.64.0.0/10", "remoteip=fd00::/8"},
       "The parameter is incorrect: remoteip=fd00::/8."},
      {{"advfirewall", "firewall", "add", "rule", "name=r", "action=allow"},
       "One or more essential parameters were not entered: dir."},
      {{"advfirewall", "firewall", "delete", "rule", "name=all"},
       "name=all is not supported on this system."},
  };
  for (const auto& [args, message] : refused) {
    auto form = ParseNetshForm(args);
    ASSERT_FALSE(form.has_value()) << fmt::format("{}", fmt::join(args, " "));
    EXPECT_EQ(form.error().Text(), message);
  }
}

}  // namespace
}  // namespace tarn::netcfg
