/*
 * Exercises the folder rules, instance lock, autostart files, argument quoting and program start
 * with real files and processes. The fixture points the home and runtime variables into a
 * temporary folder before each of its tests, so the files they write land there. The quoting test
 * is pure text and does without the fixture.
 */
#include "internal/platform/user_desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/temp_dir_test.h"

namespace tarn::platform {
namespace {

// Points the user's folders into a temporary home for the test's life.
class UserDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    // A relative value on purpose: the data folder must then come from HOME.
    setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
    // The folder is only named here; AcquireInstanceLock makes it when first used.
    setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
  }
  base::TempDir temp_{"tarn-desktop"};
  // Must stay below temp_, because members are initialised in the order of their declaration and
  // this one reads temp_.
  const std::string home_ = temp_.String();
};

TEST_F(UserDesktopTest, FoldersFollowTheBaseDirectories) {
  EXPECT_EQ(UserDataFolder(), home_ + "/.local/share/Nexlor Tarn");
  EXPECT_EQ(UserAutostartPath("nexlor-tarn.desktop"), home_ + "/.config/autostart/nexlor-tarn.desktop");
  setenv("XDG_CONFIG_HOME", (home_ + "/cfg").c_str(), 1);
  EXPECT_EQ(UserAutostartPath("a.desktop"), home_ + "/cfg/autostart/a.desktop");
  EXPECT_EQ(UserRuntimeFolder(), home_ + "/run");

  unsetenv("XDG_CONFIG_DIRS");
  EXPECT_EQ(MachineAutostartPaths("a.desktop"),
            std::vector<std::string>{"/etc/xdg/autostart/a.desktop"});
  // The relative folder in the middle is dropped and the other two keep their order.
  setenv("XDG_CONFIG_DIRS", "/opt/xdg:relative:/etc/xdg", 1);
  EXPECT_EQ(MachineAutostartPaths("a.desktop"),
            (std::vector<std::string>{"/opt/xdg/autostart/a.desktop", "/etc/xdg/autostart/a.desktop"}));
  unsetenv("XDG_CONFIG_DIRS");
}

TEST_F(UserDesktopTest, OneInstancePerNameUntilTheHolderEnds) {
  auto first = AcquireInstanceLock("tray");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(AcquireInstanceLock("window").value().has_value());  // another name is free

  // Another process of this user finds it taken; the lock is not passed to children.
  pid_t child = fork();
  if (child == 0) {
    // Exit code 0 stands for a call that succeeded but found the lock taken; an error or a lock
    // gained gives 1. _exit ends the child on the spot, so it does not carry on with the parent's
    // tests.
    auto again = AcquireInstanceLock("tray");
    _exit(again && !again->has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Destroying the held lock must free the name again within the same process.
  first->reset();
  EXPECT_TRUE(AcquireInstanceLock("tray").value().has_value());
}

TEST_F(UserDesktopTest, AutostartEntriesRoundTripAndMissingIsOff) {
  const std::string path = UserAutostartPath("nexlor-tarn.desktop");
  EXPECT_EQ(ReadAutostart(path).value(), std::nullopt);
  EXPECT_TRUE(RemoveAutostart(path).has_value());  // nothing there: no error

  // The space in the path forces quotes, which must survive the round trip: reading undoes the
  // string escapes but not the Exec quoting.
  const AutostartEntry entry{.name = "Nexlor Tarn",
                             .command = QuoteExecArgument("/opt/Nexlor Tarn/tarnex-tray")};
  ASSERT_TRUE(WriteAutostart(path, entry).has_value());
  auto read = ReadAutostart(path).value();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->name, "Nexlor Tarn");
  EXPECT_EQ(read->command, "\"/opt/Nexlor Tarn/tarnex-tray\"");

  ASSERT_TRUE(RemoveAutostart(path).has_value());
  EXPECT_EQ(ReadAutostart(path).value(), std::nullopt);

  // A file without a command is no entry.
  std::ofstream(path) << "[Desktop Entry]\nName=x\n[Other]\nExec=/bin/true\n";
  // The Exec line above stands under another group, so the entry has a name but no command.
  EXPECT_EQ(ReadAutostart(path).value(), std::nullopt);

  // A hidden entry round-trips, with or without a command.
  ASSERT_TRUE(WriteAutostart(path, {.name = "x", .command = "/bin/true", .hidden = true}));
  read = ReadAutostart(path).value();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->hidden);
  std::ofstream(path) << "[Desktop Entry]\nHidden=true\n";
  read = ReadAutostart(path).value();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->hidden);
}

TEST(QuoteExecArgumentTest, QuotesWhatTheExecKeyReserves) {
  const struct {
    std::string_view arg, quoted;
  } cases[] = {
      {"/usr/bin/tarnex-tray", "/usr/bin/tarnex-tray"},
      {"/opt/a b", "\"/opt/a b\""},
      {"50%", "50%%"},
      {"a\"$`\\b", "\"a\\\"\\$\\`\\\\b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArgument(c.arg), c.quoted) << c.arg;
}

TEST_F(UserDesktopTest, StartReapedRunsTheProgramWithItsEnvironment) {
  const std::string out = home_ + "/out";
  // The script gets the output path as $0 and renames a finished temporary file to it, so the
  // polling below cannot find the file before its line is written.
  ASSERT_TRUE(StartReaped({"sh", "-c", "echo \"$TARN_X\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out},
                          {{"TARN_X", "seen"}})
                  .has_value());
  // Waits at most about 10 seconds, 1000 rounds of 10 ms, because StartReaped does not wait for
  // the program.
  for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) usleep(10000);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "seen");
  // A program that cannot be run is reported by the call itself.
  EXPECT_FALSE(StartReaped({"/nonexistent/program"}).has_value());
}

}  // namespace
}  // namespace tarn::platform
