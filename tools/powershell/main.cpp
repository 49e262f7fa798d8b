// powershell: the stand-in for Windows PowerShell with Microsoft Defender on this platform.
// It takes exactly the argument list of the antivirus engine's Defender driver, decodes the
// encoded command, recognises which of the driver's scripts it is and answers it from the
// state file (see state.h) as the cmdlets would; scans are real, by clamscan. It runs no other
// script and never starts a shell.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "internal/antivirus/encoded_command.h"
#include "internal/base/json.h"
#include "tools/powershell/cmdlets.h"
#include "tools/powershell/state.h"

namespace {

using namespace tarn;

constexpr std::string_view kUsage =
    "usage: powershell -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass "
    "-EncodedCommand BASE64\n";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

int Refuse(std::string_view why) {
  std::cerr << "powershell: " << why << "\n";
  return 1;
}

bool DriverArguments(int argc, char** argv) {
  static constexpr std::string_view kFixed[] = {"-NoLogo", "-NoProfile", "-NonInteractive",
                                                "-ExecutionPolicy", "Bypass", "-EncodedCommand"};
  if (argc != static_cast<int>(std::size(kFixed)) + 2) return false;
  for (size_t i = 0; i < std::size(kFixed); ++i) {
    if (argv[i + 1] != kFixed[i]) return false;
  }
  return true;
}

// The text ConvertTo-Json -Compress writes for the answer, or the wrapper's error member.
std::string AnswerText(const base::Result<boost::json::object>& answer) {
  if (!answer) return base::json::Write(boost::json::object{{"error", answer.error().Text()}});
  return base::json::Write(*answer);
}

}  // namespace

int main(int argc, char** argv) {
  if (!DriverArguments(argc, argv)) {
    std::cerr << kUsage;
    return 1;
  }
  const auto script = antivirus::DecodeCommand(argv[argc - 1]);
  if (!script) return Refuse(script.error().Text());
  const auto kind = powershell::Recognise(*script);
  if (!kind) return Refuse("this stand-in runs only the antivirus engine's Defender scripts");

  const std::string state_path = powershell::StatePath();
  const auto state = powershell::LoadState(state_path);
  if (!state) return Refuse(state.error().Text());
  powershell::AppendTrace(*state, powershell::ScriptName(*kind));
  const powershell::Faults& faults = state->faults;
  if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));

  std::string out;
  if (faults.output) {
    out = *faults.output;
  } else if (!faults.exception.empty()) {
    out = AnswerText(base::Fail(base::Error(faults.exception))) + "\r\n";
  } else {
    out = AnswerText(powershell::RunScript(*kind, *script, state_path, *state)) + "\r\n";
  }
  if (faults.bom) out.insert(0, kByteOrderMark);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return faults.exit_code;
}
