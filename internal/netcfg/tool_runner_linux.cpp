/*
 * Turns a tool name and its arguments into one process run and the run's outcome into a netsh
 * result. Ip, Nft and Resolvectl differ only in the configured program and in whether standard
 * input is passed; all go through RunProgram. The deadline is fixed in the constructor, so
 * successive runs share one budget rather than getting a fresh limit each. Callers hand a finished
 * run to Failure, which sorts it by the kind of its error.
 */
#include "internal/netcfg/tool_runner.h"

#include <utility>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tarn::netcfg {
namespace {

constexpr int kNetshFailureStatus = 1;
constexpr std::string_view kAlreadyExists = "The object already exists.";
constexpr std::string_view kElementNotFound = "Element not found.";

// Messages of iproute2 that netsh words its own way; the rest pass through unchanged.
std::string NetshMessage(std::string_view output) {
  // Matches anywhere in the output, so "RTNETLINK answers: File exists" becomes "The object
  // already exists." and the prefix is dropped with it.
  const std::string_view text = base::TrimSpace(output);
  if (text.find("File exists") != std::string_view::npos) return std::string(kAlreadyExists);
  if (text.find("No such process") != std::string_view::npos) return std::string(kElementNotFound);
  return std::string(text);
}

}  // namespace

NetshResult Refusal(std::string message) {
  return NetshResult{
      .error = base::KindErrorf(base::ErrExitStatus, "exit status {}", kNetshFailureStatus),
      .output = std::move(message),
  };
}

// The steady clock keeps the deadline unaffected by changes to the PC's time of day.
ToolRunner::ToolRunner(base::Context ctx, const NetshOptions& options)
    : ctx_(std::move(ctx)),
      options_(options),
      deadline_(
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.time_limit)) {}

base::ProcessResult ToolRunner::Ip(std::vector<std::string> args) {
  return RunProgram(options_.ip_program, std::move(args), {});
}

base::ProcessResult ToolRunner::Nft(std::vector<std::string> args, std::string input) {
  return RunProgram(options_.nft_program, std::move(args), std::move(input));
}

base::ProcessResult ToolRunner::Resolvectl(std::vector<std::string> args) {
  return RunProgram(options_.resolvectl_program, std::move(args), {});
}

base::ProcessResult ToolRunner::RunProgram(const std::string& program, std::vector<std::string> args,
                                    std::string input) {
  base::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  // The program's name is the first argument, and each further one stays a separate entry, so
  // blanks or quotes in a value need no escaping.
  opts.argv.push_back(program);
  for (std::string& a : args) opts.argv.push_back(std::move(a));
  opts.stdin_data = std::move(input);
  opts.merge_output = true;
  // With a limit of 10 s and 4 s already used, this program gets 6 s.
  const auto left = deadline_ - std::chrono::steady_clock::now();
  // With nothing left the program is not started. The result carries the same error kind as a run
  // that was killed, so Failure answers both alike.
  if (left <= decltype(left)::zero()) {
    base::ProcessResult expired;
    expired.error = base::Error(base::ErrProcessTimeout);
    return expired;
  }
  opts.timeout = std::chrono::duration_cast<base::Duration>(left);
  return base::RunProcess(ctx_, opts);
}

// A run without an error gives an empty result, which is netsh's success.
NetshResult ToolRunner::Failure(const base::ProcessResult& result) const {
  if (!result.error) return {};
  const base::Error& err = *result.error;
  if (base::Is(err, base::ErrProcessTimeout)) {
    // The text names the whole command's limit, not the shorter rest that the last program was
    // given.
    return NetshResult{
        .error = base::KindErrorf(base::ErrProcessTimeout, "killed after its time limit of {}",
                                  base::FormatDuration(options_.time_limit)),
        .output = result.out,
    };
  }
  // The program's own exit code is not kept: an `ip` that exits with 2 is still reported as exit
  // status 1.
  if (base::Is(err, base::ErrExitStatus)) return Refusal(NetshMessage(result.out + result.err));
  return NetshResult{.error = err, .output = result.out};  // did not start, or the context ended
}

}  // namespace tarn::netcfg
