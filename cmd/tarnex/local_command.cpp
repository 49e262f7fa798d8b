#include "cmd/tarnex/local_command.h"

#include <cstdio>

#include "cmd/tarnex/options.h"
#include "internal/base/system_error.h"
#include "internal/net/tcp_probe.h"

namespace tarn::cli {

LocalCommand::LocalCommand(std::string name)
    : flags_(std::move(name)), local_api_(kDefaultLocalAPI) {
  flags_.String("local-api", &local_api_, "local API address");
}

base::Result<void> LocalCommand::Parse(std::span<const std::string> args) {
  auto words = flags_.Parse(args);
  if (!words) return base::Fail(words.error());
  words_ = std::move(*words);
  local_.emplace(local_api_);
  return {};
}

bool ServiceListens(const std::string& local_api) {
  // Loopback refuses at once; the limit only ends a wait for a service whose backlog is full.
  return net::ProbeTcp(local_api, std::chrono::seconds(10)) != net::TcpProbe::kRefused;
}

base::Error NotRunning(const base::Error& why) {
  return base::Errorf("NEXLOR Tarn is not running ({})", why.Text());
}

base::Result<void> WriteStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::Fail(base::ErrnoError("write"));
  }
  return {};
}

base::Result<client::Status> ReadStatus(const client::Local& local) {
  auto st = local.Status();
  if (!st) return base::Fail(NotRunning(st.error()));
  return st;
}

}  // namespace tarn::cli
