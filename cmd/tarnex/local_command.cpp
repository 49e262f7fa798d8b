#include "cmd/tarnex/local_command.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "cmd/tarnex/options.h"
#include "internal/base/system_error.h"
#include "internal/net/tcp_probe.h"

namespace tarn::cli {
namespace {

bool ServiceListens(const std::string& local_api) {
  // Loopback refuses at once; the limit only ends a wait for a service whose backlog is full.
  return net::ProbeTcp(local_api, std::chrono::seconds(10)) != net::TcpProbe::kRefused;
}

}  // namespace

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


std::optional<base::Result<void>> ThroughService(const std::string& local_api,
                                                 const std::function<base::Result<void>()>& request) {
  // A killed process holds its listener until its last thread has ended, and the service
  // manager starts the next one a few seconds later: a few seconds cover both.
  constexpr auto kPause = std::chrono::milliseconds(200);
  constexpr auto kFor = std::chrono::seconds(10);
  const auto until = std::chrono::steady_clock::now() + kFor;
  for (;;) {
    if (!ServiceListens(local_api)) return std::nullopt;
    auto done = request();
    if (done || !client::MetAServiceGoingAway(done.error()) ||
        std::chrono::steady_clock::now() >= until) {
      return done;
    }
    std::this_thread::sleep_for(kPause);
  }
}

base::Error NotRunning(const base::Error& why) {
  using control::Unanswered;
  const Unanswered* what = base::As<Unanswered>(why);
  const bool absent = base::Is(why, client::ErrNoService) && what != nullptr &&
                      (*what == Unanswered::kRefused || *what == Unanswered::kUnreachable);
  if (!absent) return why;
  return base::Errorf("NEXLOR Tarn is not running ({})", why);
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
