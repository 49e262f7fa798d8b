#include "cmd/tarnex-setup/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::setup {
namespace {

constexpr std::string_view kDefault = "https://control.example";

TEST(SetupOptions, TheTableOfOptions) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  const Case cases[] = {
      {{}, {.server = std::string(kDefault)}},
      {{"/SILENT"}, {.silent = true, .server = std::string(kDefault)}},
      {{"-S"}, {.silent = true, .server = std::string(kDefault)}},
      {{"/s"}, {.silent = true, .server = std::string(kDefault)}},
      {{"--Silent"}, {.silent = true, .server = std::string(kDefault)}},
      {{"/Uninstall", "/S"}, {.silent = true, .uninstall = true, .server = std::string(kDefault)}},
      {{"/u"}, {.uninstall = true, .server = std::string(kDefault)}},
      // Unknown arguments change nothing, also between an option and its value's neighbours.
      {{"/x", "--what", "plain"}, {.server = std::string(kDefault)}},
      // Values are taken as typed, whatever their case, even when they look like options.
      {{"/SERVER", "HTTPS://Other.Example", "--email", "Me@Example.com", "/password", "/S"},
       {.server = "HTTPS://Other.Example",
        .server_given = true,
        .email = "Me@Example.com",
        .password = "/S"}},
      // An option that takes a value, last: the value is empty.
      {{"/S", "/server"}, {.silent = true, .server = "", .server_given = true}},
      {{"--email"}, {.server = std::string(kDefault), .email = ""}},
  };
  for (const Case& c : cases) {
    const Options got = ParseOptions(c.args, kDefault);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(got.silent, c.want.silent) << shown;
    EXPECT_EQ(got.uninstall, c.want.uninstall) << shown;
    EXPECT_EQ(got.server, c.want.server) << shown;
    EXPECT_EQ(got.server_given, c.want.server_given) << shown;
    EXPECT_EQ(got.email, c.want.email) << shown;
    EXPECT_EQ(got.password, c.want.password) << shown;
  }
}

}  // namespace
}  // namespace tarn::setup
