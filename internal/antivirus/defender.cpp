/*
 * Runs one PowerShell script per call and turns its JSON answer into a result. A public method
 * hands a script body to run, which frames and encodes it and starts the process; parseResult or
 * parseStatus then reads the output. Actions that need no more than success share doAction, while
 * EnableRealTime also checks the setting reported back. A scan's kind and folder travel as
 * environment variables, apart from the script text.
 */
#include "internal/antivirus/defender.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/antivirus/answer.h"
#include "internal/antivirus/defender_scripts.h"
#include "internal/antivirus/encoded_command.h"
#include "internal/antivirus/system_root.h"
#include "internal/base/process.h"

namespace tarn::antivirus {

// An empty SystemRoot counts as unset, so the path is not built on an empty root.
std::string PowerShellPath() {
  const char* root = std::getenv("SystemRoot");
  return PowerShellUnder(root != nullptr && *root != '\0' ? root : DefaultSystemRoot()).string();
}

// The path is fixed here, so a later change of SystemRoot does not reach this engine.
std::shared_ptr<Engine> Default(const std::string& /*state_dir*/) {
  return std::make_shared<Defender>(PowerShellPath());
}

base::Result<std::string> Defender::run(const base::Context& ctx, std::string_view body,
                                        Env env) const {
  base::ProcessOptions opts;
  // The script holds quotes and line breaks, which the encoded form carries without command-line
  // quoting. -NoProfile keeps profile scripts from adding to the answer.
  opts.argv = {ps_,
               "-NoLogo",
               "-NoProfile",
               "-NonInteractive",
               "-ExecutionPolicy",
               "Bypass",
               "-EncodedCommand",
               EncodeCommand(scripts::psWrap(body))};
  opts.env = std::move(env);
  return processOutput(ctx, base::RunProcess(ctx, opts));
}

base::Result<void> Defender::doAction(const base::Context& ctx, std::string_view body,
                                      Env env) const {
  auto out = run(ctx, body, std::move(env));
  if (!out) return base::Fail(out.error());
  // A script that threw still prints JSON, so a run that succeeded can carry an error.
  if (auto answer = parseResult(*out); !answer) return base::Fail(answer.error());
  return {};
}

base::Result<antivirus::Status> Defender::Status(const base::Context& ctx) {
  auto out = run(ctx, scripts::kStatus);
  if (!out) return base::Fail(out.error());
  return parseStatus(*out);
}

base::Result<void> Defender::Scan(const base::Context& ctx, std::string_view kind,
                                  std::string_view path) {
  Env env = {{"TNX_AV_KIND", std::string(kind)}};
  if (kind == "folder") {
    std::error_code ec;
    // With ec the check does not throw: a missing path and a plain file both fail here, before a
    // process starts.
    if (!std::filesystem::is_directory(std::filesystem::path(path), ec)) {
      return base::Fail(base::Error("that folder does not exist on this PC"));
    }
    env.emplace_back("TNX_AV_PATH", std::string(path));
  }
  return doAction(ctx, scripts::kScan, std::move(env));
}

base::Result<void> Defender::Update(const base::Context& ctx) {
  return doAction(ctx, scripts::kUpdate);
}

base::Result<void> Defender::EnableRealTime(const base::Context& ctx) {
  auto out = run(ctx, scripts::kEnableRealTime);
  if (!out) return base::Fail(out.error());
  auto answer = parseResult(*out);
  if (!answer) return base::Fail(answer.error());
  // A missing realtime member passes; just an explicit false is an error.
  if (answer->realtime.has_value() && !*answer->realtime) {
    return base::Fail(base::Error(
        "Windows kept real-time protection off; Tamper Protection lets only Windows Security "
        "change it: open Windows Security > Virus & threat protection > Manage settings"));
  }
  return {};
}

base::Result<void> Defender::RemoveThreats(const base::Context& ctx) {
  return doAction(ctx, scripts::kRemoveThreats);
}

}  // namespace tarn::antivirus
