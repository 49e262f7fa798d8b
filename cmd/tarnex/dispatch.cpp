/*
 * Picks what to run from the first argument and turns its outcome into the process's exit status.
 * A failed command ends in one of two ways: an error that carries an ExitRequest has its text
 * written unchanged and its status returned, while any other gets the "error: " prefix and status
 * 1. FlagSet and UsageError attach that detail, which is how bad options reach status 2.
 */
#include <cstdio>

#include <fmt/format.h>

#include "cmd/tarnex/command.h"
#include "cmd/tarnex/flags.h"
#include "cmd/tarnex/usage.h"
#include "internal/msgbox/msgbox.h"
#include "internal/version/version.h"

namespace tarn::cli {
namespace {

// For a user who opened the program from the desktop, thinking it installs the system.
constexpr std::string_view kNotAnInstaller =
    "This is the NEXLOR Tarn service program, not an installer.\n"
    "\n"
    "To install: open a terminal as root in this folder and run\n"
    "\n"
    "    ./NexlorTarn-Setup\n"
    "\n"
    "After that, use the NEXLOR Tarn icon in the system tray to log in.";

int PrintUsage(int status) {
  const std::string text = Usage();
  std::fwrite(text.data(), 1, text.size(), stderr);
  return status;
}

}  // namespace

int Dispatch(std::span<const Command> commands, int argc, char** argv) {
  if (argc < 2) {
    if (!msgbox::NoConsole()) return PrintUsage(2);
    msgbox::Info("NEXLOR Tarn", std::string(kNotAnInstaller));
    return 2;
  }
  const std::string_view word = argv[1];
  // Help and version are tested before the table, so a table row with one of these words would not
  // run.
  if (word == "help" || word == "-h" || word == "--help") return PrintUsage(0);
  if (word == "version" || word == "--version") {
    fmt::print("tarnex {}\n", ProgramVersion());
    return 0;
  }
  for (const Command& c : commands) {
    if (c.word != word) continue;
    const std::vector<std::string> args(argv + 2, argv + argc);
    // A null run becomes an ordinary error without an ExitRequest, so it exits with status 1,
    // unlike an unknown word's 2.
    auto r = c.run != nullptr
                 ? c.run(args)
                 : base::Fail(base::Errorf("tarnex {} is not part of this build yet", c.word));
    if (r) return 0;
    if (const auto* exit = r.error().Detail<ExitRequest>()) {
      std::fwrite(exit->text.data(), 1, exit->text.size(), stderr);
      return exit->status;
    }
    fmt::print(stderr, "error: {}\n", r.error().Text());
    return 1;
  }
  return PrintUsage(2);
}

}  // namespace tarn::cli
