// Runs the programs that carry out one netsh command on Linux (ip, nft, resolvectl) through
// the process runner, from argument vectors, all within that command's time limit, and turns
// their failures into netsh's answers. One per command, used by one thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/netcfg/netsh.h"

namespace tarn::netcfg {

class ToolRunner {
 public:
  // The time limit starts now. `options` must outlive the runner.
  ToolRunner(base::Context ctx, const NetshOptions& options);

  base::ProcessResult Ip(std::vector<std::string> args);
  // `input` goes to the program's standard input.
  base::ProcessResult Nft(std::vector<std::string> args, std::string input = {});
  base::ProcessResult Resolvectl(std::vector<std::string> args);

  // netsh's answer to a program that did not succeed: its message (reworded where netsh has
  // words of its own, such as for a route that is already there), or the time limit's error.
  NetshResult Failure(const base::ProcessResult& result) const;

 private:
  base::ProcessResult RunProgram(const std::string& program, std::vector<std::string> args,
                          std::string input);

  const base::Context ctx_;
  const NetshOptions& options_;
  std::chrono::steady_clock::time_point deadline_;
};

// The failure netsh reports for a command it refuses or cannot carry out: exit status 1 and
// the message.
NetshResult Refusal(std::string message);

}  // namespace tarn::netcfg
