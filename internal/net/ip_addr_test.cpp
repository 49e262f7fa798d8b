/*
 * Checks that address, prefix and address-port text is parsed strictly and written back in one
 * canonical form. The cases feed text to the parsers and compare the String() form, the bit length
 * or the error kind. The refused inputs matter as much as the accepted ones, since they fix which
 * spellings a configuration may use.
 */
#include "internal/net/ip_addr.h"

#include <gtest/gtest.h>

namespace tarn::net {
namespace {

TEST(IpAddr, TextFormsRoundTrip) {
  struct Case {
    const char* in;
    const char* want;  // the form written back
    int bits;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"10.0.100.9", "10.0.100.9", 32},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 128},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 128},  // the longer zero run is cut
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},  // the first of equal runs
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", 128},  // a single zero stays
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->String(), c.want) << c.in;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
  }
  EXPECT_EQ(ParseAddr("::ffff:192.0.2.1")->Unmap().String(), "192.0.2.1");
  // A default Addr holds sixteen zero bytes but a bit length of 0, so it must read as unset, not
  // as :: or 0.0.0.0.
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_TRUE(ParseAddr("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseAddr("::")->IsUnspecified());
  EXPECT_FALSE(ParseAddr("::1")->IsUnspecified());
  EXPECT_FALSE(Addr().IsUnspecified());
  for (const char* loopback : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(ParseAddr(loopback)->IsLoopback()) << loopback;
  }
  for (const char* other : {"0.0.0.0", "::", "128.0.0.1", "::2", "192.168.1.5", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(ParseAddr(other)->IsLoopback()) << other;
  }
  EXPECT_FALSE(Addr().IsLoopback());
}

TEST(IpAddr, RefusesOtherForms) {
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.256", "0x1.2.3.4", "1.2.3.4 ",
                          "fe80::1%eth0", "[::1]", "2001:db8::1::2", "example.com"}) {
    auto a = ParseAddr(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_TRUE(base::Is(a.error(), ErrBadAddress)) << bad;
  }
  EXPECT_EQ(ParseAddr("1.2.3").error().Text(), "net: bad IP address \"1.2.3\"");
}

TEST(IpAddr, PrefixesAndPorts) {
  auto p = ParsePrefix("100.64.0.5/10");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "100.64.0.5/10");
  // Ten bits keep the first byte and the top two bits of the second (64 is 01000000), so the range
  // ends at 100.127.255.255.
  EXPECT_EQ(p->Masked().String(), "100.64.0.0/10");
  EXPECT_TRUE(p->Contains(*ParseAddr("100.127.255.255")));
  EXPECT_FALSE(p->Contains(*ParseAddr("100.128.0.0")));
  EXPECT_EQ(ParsePrefix("2001:db8::1/32")->Masked().String(), "2001:db8::/32");
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/", "::/129"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }

  auto v6 = ParseAddrPort("[2001:db8::1]:51820");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "[2001:db8::1]:51820");
  EXPECT_EQ(ParseAddrPort("192.0.2.1:0")->String(), "192.0.2.1:0");
  // IPv6 needs brackets to set its colons apart from the port's, IPv4 must have none, and 65536 is
  // one more than 16 bits hold.
  for (const char* bad : {"192.0.2.1", "2001:db8::1:80", "[192.0.2.1]:80", "192.0.2.1:65536",
                          "192.0.2.1:", "[::1]:x"}) {
    EXPECT_FALSE(ParseAddrPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarn::net
