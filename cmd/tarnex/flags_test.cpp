/*
 * Checks how option sets read their arguments and what the help text looks like. The parsing tests
 * go through ParseUp, which gives back either the values or the exit status and text that the
 * error carried. The other tests compare the option list and the usage page with literal text.
 * They set TARNEX_STATE_DIR just around the call that reads it, because the environment belongs to
 * the whole process.
 */
#include "cmd/tarnex/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "cmd/tarnex/options.h"
#include "cmd/tarnex/usage.h"

namespace tarn::cli {
namespace {

struct Parsed {
  std::string server;
  bool verbose = false;
  int64_t mtu = 0;
  std::vector<std::string> words;
  int exit = -1;  // -1: parsed
  std::string text;
};

// The options write into the fields of p, so after a refusal those fields may hold what came
// before it; only exit and text count then.
Parsed ParseUp(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("up");
  fs.String("server", &p.server, "control server URL");
  fs.Bool("verbose", &p.verbose, "verbose logging");
  fs.Int("mtu", &p.mtu, "interface MTU");
  auto words = fs.Parse(args);
  if (words) {
    p.words = *words;
  } else {
    // A refusal has to carry an ExitRequest; without one the test fails here and exit stays -1.
    const auto* exit = words.error().Detail<ExitRequest>();
    EXPECT_NE(exit, nullptr) << words.error().Text();
    if (exit != nullptr) {
      p.exit = exit->status;
      p.text = exit->text;
    }
  }
  return p;
}

TEST(FlagSet, OneOrTwoHyphensValuesAfterTheNameOrEqualsAndWordsAfterTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool verbose;
    int64_t mtu;
    std::vector<std::string> words;
  };
  // In --server=a=b the first equals sign splits, so the value is a=b. The argument after -mtu is
  // its value even with a leading hyphen, which gives -5. A lone hyphen is a word, while -- ends
  // the options and is dropped.
  const std::vector<Case> cases = {
      {{"-server", "S", "--mtu=1400"}, "S", false, 1400, {}},
      {{"--server=a=b", "--verbose"}, "a=b", true, 0, {}},
      {{"--verbose=false", "-mtu", "-5"}, "", false, -5, {}},
      {{"--verbose=1"}, "", true, 0, {}},
      {{"now", "--verbose"}, "", false, 0, {"now", "--verbose"}},  // words stop the options
      {{"--mtu", "9", "-", "--verbose"}, "", false, 9, {"-", "--verbose"}},
      {{"--", "--verbose"}, "", false, 0, {"--verbose"}},
      {{"--server", ""}, "", false, 0, {}},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseUp(c.args);
    EXPECT_EQ(p.exit, -1) << c.args[0] << ": " << p.text;
    EXPECT_EQ(p.server, c.server) << c.args[0];
    EXPECT_EQ(p.verbose, c.verbose) << c.args[0];
    EXPECT_EQ(p.mtu, c.mtu) << c.args[0];
    EXPECT_EQ(p.words, c.words) << c.args[0];
  }
}

TEST(FlagSet, BadOptionsEndWithTheComplaintAndTheListAndHelpWithTheList) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"--mtu", "abc"}, 2, "invalid value \"abc\" for option --mtu: not a whole number"},
      {{"--mtu=1.5"}, 2, "invalid value \"1.5\" for option --mtu: not a whole number"},
      {{"--verbose=yes"}, 2, "invalid value \"yes\" for switch --verbose: true or false"},
      {{"--nope"}, 2, "unknown option: --nope"},
      {{"---server", "x"}, 2, "unknown option: ---server"},
      {{"--server"}, 2, "option needs a value: --server"},
      {{"-h"}, 0, "Options of up:"},
      {{"--verbose", "-help"}, 0, "Options of up:"},
      {{"--help"}, 0, "Options of up:"},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseUp(c.args);
    EXPECT_EQ(p.exit, c.exit) << c.args[0];
    EXPECT_EQ(p.text.substr(0, p.text.find('\n')), c.first_line) << c.args[0];
    // The list has to follow a complaint as well as a request for help.
    EXPECT_NE(p.text.find("  --mtu int\n    \tinterface MTU\n"), std::string::npos) << p.text;
  }
}

TEST(FlagSet, TheListShowsEachOptionsDefault) {
  client::Config cfg;
  FlagSet fs("daemon");
  ::setenv("TARNEX_STATE_DIR", "/srv/tarn", 1);
  // The folder is copied into cfg.state_dir during this call, so the list still shows it after the
  // variable is gone.
  CommonFlags(fs, cfg);
  ::unsetenv("TARNEX_STATE_DIR");
  const std::string list = fs.Usage();
  EXPECT_NE(list.find("  --state-dir string\n    \twhere state.json and the log live (default "
                      "\"/srv/tarn\")\n"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("  --local-api string\n    \tlocal API address (default "
                      "\"127.0.0.1:41821\")"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("  --verbose\n    \tverbose WireGuard logging\n"), std::string::npos) << list;
  EXPECT_EQ(cfg.update_url, "auto");
}

// A usage line whose description starts at the 60th character.
std::string Row(std::string form, std::string description) {
  // The prefix takes 9 characters, so form may have at most 50; beyond that the unsigned
  // subtraction wraps. "down" makes 13 characters and gets 46 blanks.
  form = "  tarnex " + form;
  return form + std::string(59 - form.size(), ' ') + description + "\n";
}

TEST(Usage, TheFormsAndTheirColumn) {
  ::setenv("TARNEX_STATE_DIR", "/srv/tarn", 1);
  const std::string text = Usage();
  ::unsetenv("TARNEX_STATE_DIR");
  EXPECT_TRUE(text.starts_with(
      "NEXLOR Tarn client\n\nUsage:\n" +
      Row("up      [--server URL --email E --name NAME]",
          "connect (logs in first when credentials are given)") +
      Row("down", "disconnect, keep the identity") +
      "  tarnex login   --server URL --email E [--password P] [--name NAME]   register with your "
      "NEXLOR Tarn account\n" +
      Row("logout", "remove this device from the network")))
      << text;
  EXPECT_TRUE(text.ends_with(
      Row("daemon", "run the daemon in the foreground (the service runs this)") +
      "  tarnex service install|uninstall|start|stop|restart|status\n  tarnex version\n\nCommon "
      "flags: --state-dir DIR (default: /srv/tarn), --local-api ADDR, --verbose\n"))
      << text;
  // Three line ends up to the heading, 20 for the forms, two for the blank line and the common
  // flags. The checks above cover just the two ends, so this count is what notices a form added or
  // lost between them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 20 + 2);
}

}  // namespace
}  // namespace tarn::cli
