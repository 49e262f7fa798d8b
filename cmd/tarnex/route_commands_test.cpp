/*
 * Checks the text helpers against literal output and the route commands against literal errors.
 * The text tests build a status or a list by hand and pass the fixed time kNow where a function
 * needs one, so results don't depend on the clock. The two table-driven tests run a list of words
 * through the parsers and through the commands.
 */
#include <gtest/gtest.h>

#include "cmd/tarnex/command.h"
#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/flags.h"
#include "cmd/tarnex/route_text.h"
#include "cmd/tarnex/text_now_test.h"

namespace tarn::cli {
namespace {

TEST(RouteText, ExitTableNamesCountriesInOrder) {
  // No locations still gives the header row, not empty output.
  EXPECT_EQ(ExitTable({}), "ID  COUNTRY  CITY\n");
  // Rows keep the order given, 12 before 3, and a code without a known country name, QQ, is
  // printed as it is. Each column but the last is padded to its widest cell plus two spaces.
  EXPECT_EQ(ExitTable({{.id = 12, .country_code = "DE", .city = "Frankfurt"},
                       {.id = 3, .country_code = "QQ", .city = "Nowhere"}}),
            "ID  COUNTRY  CITY\n"
            "12  Germany  Frankfurt\n"
            "3   QQ       Nowhere\n");
}

TEST(RouteText, ViaListsOnlyTheDevicesThatShare) {
  client::Status st;
  // A status with no via set still yields a via line, and with no peers nothing follows it.
  EXPECT_EQ(ViaText(st, kNow), "network: this PC's own internet connection\n");
  // The first entry spells out std::tuple because the list takes its element type from it; the
  // bare braces after it could not supply one.
  for (auto [id, name, shares] :
       {std::tuple{7u, "laptop", false}, {9u, "home server", true}, {4u, "office", true}}) {
    client::PeerStatus p;
    p.node.id = id;
    p.node.name = name;
    p.node.ip = "100.64.0." + std::to_string(id);
    p.node.share_net = shares;
    st.peers.push_back(p);
  }
  // Device 7 is left out because it does not share, and 9 stays before 4: peers come in status
  // order, not sorted by id.
  EXPECT_EQ(ViaText(st, kNow),
            "network: this PC's own internet connection\n"
            "  9\thome server\t100.64.0.9\n"
            "  4\toffice\t100.64.0.4\n");
}

TEST(RouteText, ShareLine) {
  client::Status st;
  // The counters are set while sharing is off, to show that the off line leaves them out.
  st.share.stats.flows = 2;
  st.share.stats.total = 17;
  EXPECT_EQ(ShareText(st), "sharing: off\n");
  st.share.enabled = true;
  EXPECT_EQ(ShareText(st),
            "sharing: on — other devices may use this PC's "
            "network (2 connections now, 17 in "
            "total)\n");
}

TEST(RouteText, IdWords) {
  struct Case {
    std::string_view word;
    std::optional<int64_t> location;
    std::optional<uint32_t> device;
  };
  // The boundary words are 4294967295, the largest 32-bit device id, the number after it, which
  // only a location id can hold, and 9223372036854775808, one past the largest signed 64-bit
  // value. A sign is accepted for a location but never for a device.
  const Case cases[] = {
      {"0", 0, 0u},
      {"42", 42, 42u},
      {"+5", 5, std::nullopt},
      {"-1", -1, std::nullopt},
      {"4294967295", 4294967295, 4294967295u},
      {"4294967296", 4294967296, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"+-3", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"7x", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLocationId(c.word), c.location) << c.word;
    EXPECT_EQ(ParseDeviceId(c.word), c.device) << c.word;
  }
}

// Words that are checked before any request: the service's address answers
// nothing, so a request would fail with the client's text instead. Each is a word
// the command does not take: exit status 2.
TEST(RouteCommands, BadWordsFailBeforeAnyRequest) {
  struct Case {
    CommandFn run;
    std::vector<std::string> words;
    std::string error;
  };
  // The words on and off are case-sensitive. With two words the count is checked first, so the
  // error names the second one, not the unknown ON.
  const Case cases[] = {
      {ExitCommand, {"abc"}, "unknown exit command \"abc\" (use list, off or a location id)"},
      {ExitCommand, {"1.5"}, "unknown exit command \"1.5\" (use list, off or a location id)"},
      // A word that looks like an option is one only before "--".
      {ViaCommand,
       {"--", "-1"},
       "unknown via command \"-1\" (use a device id from `tarnex via`, or "
       "off)"},
      {ViaCommand,
       {"4294967296"},
       "unknown via command \"4294967296\" (use a device id from `tarnex via`, "
       "or off)"},
      {ViaCommand,
       {"Off"},
       "unknown via command \"Off\" (use a device id from `tarnex via`, or "
       "off)"},
      {ShareCommand, {"yes"}, "usage: tarnex share on|off"},
      {ShareCommand, {"ON", "on"}, "unexpected argument: on"},
  };
  for (const Case& c : cases) {
    // The address option goes in front because a case may contain "--", after which it would be
    // read as a word.
    std::vector<std::string> args{"--local-api", "127.0.0.1:1"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = c.run(args);
    // Must be an assertion that ends the test: the lines below read the error, which a success
    // does not have.
    ASSERT_FALSE(r.has_value()) << c.words.back();
    EXPECT_EQ(r.error().Text(), c.error);
    const auto* exit = r.error().Detail<ExitRequest>();
    // An error without an ExitRequest counts as status 1, so the comparison fails instead of
    // reading through a null pointer.
    EXPECT_EQ(exit ? exit->status : 1, 2) << c.error;
  }
}

}  // namespace
}  // namespace tarn::cli
