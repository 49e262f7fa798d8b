// The shared rules: which shared programs may be published and how they are addressed, the
// PIN proof, Tarn IDs and country names.
#include <gtest/gtest.h>

#include "internal/control/country.h"
#include "internal/control/pin.h"
#include "internal/control/service.h"
#include "internal/control/tarn_id.h"

namespace tarn::control {
namespace {

// One input with its outcome. Exactly one of want and error counts in a row: error is compared
// only when want is empty.
struct ServiceCase {
  std::string label;
  Service in;
  std::optional<Service> want;  // none: refused with `error`
  std::string error;
};

// Fills Service by position, so the arguments must keep the order of its fields. Ports are
// int64_t, which lets the cases pass values such as 65536 and -1 without wrapping.
Service Svc(std::string name, int64_t port, std::string scheme = "", std::string host = "",
            int64_t target = 0) {
  return Service{std::move(name), port, std::move(scheme), std::move(host), target};
}

// The messages are spelled out again here instead of being shared with the implementation, so that
// a changed wording fails the test. Users see these sentences as they are.
const std::string kNameErr = "give the program a name";
const std::string kLongErr = "the name is too long (40 characters at most)";
const std::string kPortErr = "the port must be between 1 and 65535";
const std::string kReservedErr = "NEXLOR Tarn uses that port itself";
const std::string kKindErr = "the kind must be http, https, printer or empty";
const std::string kFourNumbersErr =
    "enter the office device's address as four numbers, like 192.168.1.50";
const std::string kOfficeErr =
    "only addresses on the office network can be shared (192.168.x.x, 10.x.x.x or "
    "172.16\u201331.x.x)";
const std::string kTargetErr = "the device's port must be between 1 and 65535";

// Each refused row breaks one rule, except "name checked before port", which breaks two and so
// fixes which message wins.
TEST(NormalizeServiceTest, Cases) {
  const std::string forty(40, 'a');
  std::string fourteen_wide;  // 14 characters of 3 bytes each: 42 bytes
  for (int i = 0; i < 14; ++i) fourteen_wide += "\u20ac";
  const ServiceCase cases[] = {
      {"blanks collapse", Svc("  My   Web\tApp ", 8080), Svc("My Web App", 8080), ""},
      {"unicode blanks collapse", Svc("\u00a0Web\u3000App\u2009", 8080), Svc("Web App", 8080), ""},
      {"only blanks", Svc("   ", 8080), std::nullopt, kNameErr},
      {"40 bytes", Svc(forty, 80), Svc(forty, 80), ""},
      {"42 bytes in 14 characters", Svc(fourteen_wide, 80), std::nullopt, kLongErr},
      {"port 0", Svc("a", 0), std::nullopt, kPortErr},
      {"port 65536", Svc("a", 65536), std::nullopt, kPortErr},
      {"port 41822", Svc("a", 41822), std::nullopt, kReservedErr},
      {"port 41823", Svc("a", 41823), std::nullopt, kReservedErr},
      {"name checked before port", Svc("", 0), std::nullopt, kNameErr},
      {"kind trimmed and lowered", Svc("a", 443, " HTTPS "), Svc("a", 443, "https"), ""},
      {"kind printer", Svc("a", 631, "Printer"), Svc("a", 631, "printer"), ""},
      {"kind ftp", Svc("a", 21, "ftp"), std::nullopt, kKindErr},
      {"loopback host is this PC", Svc("a", 80, "", "127.0.0.1"), Svc("a", 80), ""},
      {"loopback range", Svc("a", 80, "", " 127.8.9.10 "), Svc("a", 80), ""},
      {"office host kept", Svc("a", 80, "", "192.168.1.50"), Svc("a", 80, "", "192.168.1.50"), ""},
      {"ten net", Svc("a", 80, "", "10.1.2.3"), Svc("a", 80, "", "10.1.2.3"), ""},
      {"172.31 inside", Svc("a", 80, "", "172.31.255.255"), Svc("a", 80, "", "172.31.255.255"), ""},
      {"public host", Svc("a", 80, "", "8.8.8.8"), std::nullopt, kOfficeErr},
      {"172.32 outside", Svc("a", 80, "", "172.32.0.1"), std::nullopt, kOfficeErr},
      {"mesh address", Svc("a", 80, "", "100.64.0.1"), std::nullopt, kOfficeErr},
      {"host name", Svc("a", 80, "", "nas.local"), std::nullopt, kFourNumbersErr},
      {"ipv6", Svc("a", 80, "", "fe80::1"), std::nullopt, kFourNumbersErr},
      {"ipv4-mapped ipv6", Svc("a", 80, "", "::ffff:192.168.1.5"), std::nullopt, kFourNumbersErr},
      {"leading zeros", Svc("a", 80, "", "192.168.01.5"), std::nullopt, kFourNumbersErr},
      {"three parts", Svc("a", 80, "", "192.168.1"), std::nullopt, kFourNumbersErr},
      {"target equal to port", Svc("a", 80, "", "10.0.0.1", 80), Svc("a", 80, "", "10.0.0.1"), ""},
      {"target kept", Svc("a", 8080, "", "", 80), Svc("a", 8080, "", "", 80), ""},
      {"the local API of this PC", Svc("a", 41821), std::nullopt,
       "NEXLOR Tarn uses port 41821 of this PC itself"},
      {"to the store of this PC", Svc("a", 8080, "", "127.0.0.1", 41822), std::nullopt,
       "NEXLOR Tarn uses port 41822 of this PC itself"},
      {"to remote desktop of this PC", Svc("a", 8080, "", "", 41823), std::nullopt,
       "NEXLOR Tarn uses port 41823 of this PC itself"},
      {"41821 to another port", Svc("a", 41821, "", "", 80), Svc("a", 41821, "", "", 80), ""},
      {"41821 of an office device", Svc("a", 8080, "", "192.168.1.50", 41821),
       Svc("a", 8080, "", "192.168.1.50", 41821), ""},
      {"target -1", Svc("a", 80, "", "", -1), std::nullopt, kTargetErr},
      {"target 65536", Svc("a", 80, "", "", 65536), std::nullopt, kTargetErr},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Leaves the second argument at its default, so the local API port is 41821 throughout.
    auto got = NormalizeService(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      // Compares all fields, so a normalization that changes something unexpected is caught as
      // well.
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Svc does not normalize, so these rows can hold values that NormalizeService refuses, such as the
// IPv6 host that needs brackets.
TEST(ServiceTest, TargetAndAddress) {
  EXPECT_EQ(Svc("a", 8080).Target(), "127.0.0.1:8080");
  EXPECT_EQ(Svc("a", 8080, "", "192.168.1.50", 80).Target(), "192.168.1.50:80");
  EXPECT_EQ(Svc("a", 8080, "", "fd00::5").Target(), "[fd00::5]:8080");
  // The address shows the published port 8443 and not the target 443: peers connect to the node,
  // which does the forwarding.
  EXPECT_EQ(Svc("a", 8443, "https", "", 443).Address("100.64.0.7"), "https://100.64.0.7:8443/");
  // The port is written even when it is the scheme's default.
  EXPECT_EQ(Svc("a", 80, "http").Address("100.64.0.7"), "http://100.64.0.7:80/");
  EXPECT_EQ(Svc("a", 8443, "printer").Address("100.64.0.7"), "100.64.0.7:8443");
  EXPECT_EQ(Svc("a", 22).Address("100.64.0.7"), "100.64.0.7:22");
}

// The fixed digest ties down the exact bytes that are hashed. The control server must get the same
// value, so a change that breaks this row also breaks the PIN check between the two.
TEST(PINHashTest, IsSha256OfPrefixSaltColonPIN) {
  // Computed independently: sha256("tarn-pin-v1" + salt + ":" + pin).
  EXPECT_EQ(PINHash("00112233445566778899aabbccddeeff", "012345"),
            "45ab629c280692eae6543d238bff9853bb27ade1221532d78fce73584a91e94a");
  // A PIN that differs in its last digit must give another hash; this catches a PIN that is
  // ignored or cut short.
  EXPECT_NE(PINHash("00112233445566778899aabbccddeeff", "012346"),
            PINHash("00112233445566778899aabbccddeeff", "012345"));
}

// There are three outcomes: nine digits are valid, another number of digits is returned but marked
// invalid, and a character other than a digit, blank, hyphen or dot empties the result. A tab is
// not accepted as a blank.
TEST(TarnIDTest, Normalize) {
  struct Case {
    std::string in;
    std::string digits;
    bool valid;
  };
  const Case cases[] = {
      {"123456789", "123456789", true},
      {"123 456 789", "123456789", true},
      {"123-456-789", "123456789", true},
      {" 123.456.789 ", "123456789", true},
      {"12345678", "12345678", false},
      {"1234567890", "1234567890", false},
      {"12345678a", "", false},
      {"123/456/789", "", false},
      {"123\t456789", "", false},
      {"\uff11\uff12\uff13456789", "", false},  // full-width digits are not digits
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [digits, valid] = NormalizeTarnID(c.in);
    EXPECT_EQ(digits, c.digits);
    EXPECT_EQ(valid, c.valid);
  }
}

// Only a text of nine characters is grouped in threes; other lengths come back unchanged, so an
// incomplete ID can still be shown.
TEST(TarnIDTest, Format) {
  EXPECT_EQ(FormatTarnID("123456789"), "123 456 789");
  EXPECT_EQ(FormatTarnID("12345678"), "12345678");
  EXPECT_EQ(FormatTarnID(""), "");
  EXPECT_EQ(FormatTarnID("1234567890"), "1234567890");
}

// The lookup is exact and cannot fail: an unknown code, a lower-case one or an empty text is
// returned as it came.
TEST(CountryNameTest, ExactLookup) {
  EXPECT_EQ(CountryName("DE"), "Germany");
  EXPECT_EQ(CountryName("AE"), "United Arab Emirates");
  EXPECT_EQ(CountryName("ZA"), "South Africa");
  EXPECT_EQ(CountryName("TR"), "T\u00fcrkiye");
  EXPECT_EQ(CountryName("de"), "de");
  EXPECT_EQ(CountryName("XX"), "XX");
  EXPECT_EQ(CountryName(""), "");
}

}  // namespace
}  // namespace tarn::control
