// The common shape of the commands that show and drive the service's features: an option set
// named after the command with --local-api, a Local client for that address, and the
// sub-command as the first word left (none: show). The not-running error wraps a failed read.
//
// Not thread-safe: used by the command's own task.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmd/tarnex/flags.h"
#include "internal/base/error.h"
#include "internal/client/localapi/client.h"

namespace tarn::cli {

class LocalCommand {
 public:
  // The option set; add the command's own options before Parse.
  explicit LocalCommand(std::string name);
  FlagSet& Flags() { return flags_; }

  // Parses the arguments and makes the client; the words after the options stay in Words().
  base::Result<void> Parse(std::span<const std::string> args);

  const client::Local& Local() const { return *local_; }
  const std::vector<std::string>& Words() const { return words_; }
  // The word at `i`, empty when there is none.
  std::string Word(size_t i) const { return i < words_.size() ? words_[i] : std::string(); }
  // Refuses words after the first `count` as an option error: the command does not take them.
  base::Result<void> Takes(size_t count) const { return flags_.RefuseWordsAfter(words_, count); }

 private:
  FlagSet flags_;
  std::string local_api_;
  std::optional<client::Local> local_;
  std::vector<std::string> words_;
};

// For the commands that meet a service that may not be there (up, down, login, logout): runs
// `request` while a service listens at `local_api` and gives its result, or nothing once no
// service listens, so that the caller does the work itself or says that none runs. Only a
// refused connection means that nothing listens: a service too busy to answer in time is
// still running, and a command must not then do the service's work behind its back. A
// service that goes away under the request (after a crash, or while the service manager
// restarts it) is asked again a moment later, for a few seconds.
std::optional<base::Result<void>> ThroughService(const std::string& local_api,
                                                 const std::function<base::Result<void>()>& request);

// A read of the service that failed: "NEXLOR Tarn is not running (…)" when no service is
// there, else the failure itself (the service's answer, or what became of the request).
base::Error NotRunning(const base::Error& why);

// Writes the text to standard output in one piece; a failed write is the error.
base::Result<void> WriteStdout(std::string_view text);

// The status of the service, or the not-running error.
base::Result<client::Status> ReadStatus(const client::Local& local);

}  // namespace tarn::cli
