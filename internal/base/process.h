// Starts programs from an argument vector (never through a shell), with a time limit and a
// context: when either ends, the program and its whole process group are killed. The child
// inherits no descriptors but its standard ones.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/unique_fd.h"

namespace tarn::base {

// The program ran and ended with a non-zero status; the detail is the ProcessResult's code.
inline constexpr ErrorKind ErrExitStatus{"exit status"};
// The program was killed because its time limit passed.
inline constexpr ErrorKind ErrProcessTimeout{"process timed out"};

struct ProcessOptions {
  // argv[0] is looked up on PATH when it has no slash.
  std::vector<std::string> argv;
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;
  std::string stdin_data;
  std::optional<Duration> timeout;
  // Standard error goes into `out` as well, in the order written.
  bool merge_output = false;
  // Standard output and error stay ours (StartProcess only): for a program that runs on after
  // we end, whose writes must not meet a closed pipe. `out` and `err` are then not set.
  bool inherit_output = false;
  // Output beyond this is read and dropped, so a chatty program cannot exhaust memory.
  size_t max_output = 16 << 20;
  // The program gets a process group of its own, which a time limit or context end kills
  // whole. A helper program that runs its own children with false keeps them in its group,
  // so whoever kills that helper's group ends them too.
  bool own_group = true;
};

struct ProcessResult {
  int exit_code = -1;   // -1 when it did not exit normally
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;
  std::string err;
  // Empty when the program ran and exited with status 0. Otherwise the reason, in Go's words
  // where they exist: "exit status 2", "signal: killed", a start failure, the context's error.
  std::optional<Error> error;

  bool Ok() const { return !error; }
};

ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts);

// A program started and left running, with our ends of its standard input, output and error
// (close-on-exec); `timeout`, `stdin_data` and `max_output` do not apply. The caller waits for
// it (waitpid) and closes the pipes.
struct StartedProcess {
  int pid = -1;
  UniqueFd in, out, err;
};
Result<StartedProcess> StartProcess(const ProcessOptions& opts);

// The value of one of this process's environment variables; empty when it is unset.
std::string EnvValue(const char* name);

}  // namespace tarn::base
