// What the installer does to the PC beyond its own files: running programs, the netsh
// stand-in, asking the service whether it answers, ending and finding the system's programs
// and starting them for the user at the screen. The installation's steps reach the PC only
// through this, so that they can be tried on a folder of their own.
//
// Thread-safety: a Machine is used by the one task that runs the installation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace tarn::setup {

// One program to run: in `folder` (the current one when empty), `input` on its standard
// input.
struct Command {
  std::string folder;
  std::string program;
  std::vector<std::string> args;
  std::string input;
};

struct CommandOutcome {
  std::string output;  // standard output and standard error together
  std::optional<base::Error> error;  // a start failure or an exit status other than 0
  bool Ok() const { return !error; }
};

class Machine {
 public:
  virtual ~Machine() = default;
  // Runs the program and waits for it.
  virtual CommandOutcome Run(const Command& command) = 0;
  // Carries out one netsh command line (the arguments after the program's name).
  virtual CommandOutcome Netsh(const std::vector<std::string>& args) = 0;
  // One try of GET /status at `local_api`, within 2 s: whether it answered 200.
  virtual bool ServiceAnswers(const std::string& local_api) = 0;
  // Returns once the service has stopped with every process it ran, or fails after a limit.
  virtual base::Result<void> AwaitServiceStopped() = 0;
  // Ends at once every process that runs the program at `path`.
  virtual void KillProgram(const std::string& path) = 0;
  // Whether a process runs the program at `path`.
  virtual bool ProgramRunning(const std::string& path) = 0;
  // Starts the program for the user signed in at the screen, without administrator rights.
  virtual base::Result<void> StartForUser(const std::string& path) = 0;
  // The time source of the waits.
  virtual base::Clock& Clock() = 0;
};

}  // namespace tarn::setup
