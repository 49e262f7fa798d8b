// tarnex av (also spelled antivirus): the protection of this PC, scans, definition updates,
// real-time protection, removal of threats and automatic care, through the service.
#include <filesystem>

#include <fmt/format.h>

#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/local_command.h"
#include "cmd/tarnex/status_text.h"
#include "cmd/tarnex/text_forms.h"
#include "internal/client/antivirus/records.h"
#include "internal/client/localapi/records.h"

namespace tarn::cli {
namespace {

constexpr std::string_view kAVUsage =
    "usage: tarnex av [scan [quick|full|FOLDER] | update | realtime | remove | auto on|off]";

std::string When(base::Time t) { return base::IsZero(t) ? "never" : LocalDate(t); }

void AppendReport(std::string& out, const control::AVReport& r) {
  out += fmt::format("antivirus: {} ({})\n", r.level, r.engine);
  for (const std::string& reason : r.reasons) out += fmt::format("  - {}\n", reason);
  out += fmt::format("real-time protection: {}\n", r.real_time ? "on" : "off");
  out += fmt::format("virus definitions: {} {}\n", r.sig_version, When(r.sig_updated));
  out += fmt::format("last quick scan: {} · last full scan: {}\n", When(r.quick_scan),
                     When(r.full_scan));
}

}  // namespace

std::string AVText(const client::AVView& v) {
  if (!v.supported) return "antivirus: Tarn Antivirus works on Windows PCs\n";
  if (!v.report) {
    std::string out = "antivirus: reading Microsoft Defender…\n";
    if (!v.error.empty()) out += fmt::format("  error: {}\n", v.error);
    return out;
  }
  std::string out;
  AppendReport(out, *v.report);
  if (v.running) {
    out += fmt::format("running: {} since {}\n", v.running->name, LocalClock(v.running->started));
  }
  if (v.last && !v.last->error.empty()) {
    out += fmt::format("last action: {} failed: {}\n", v.last->name, v.last->error);
  }
  for (const control::AVThreat& t : v.report->threats) {
    out += fmt::format("threat: {} ({}) {} · {}{} · {}\n", t.name, t.severity, t.file, t.status,
                       t.active ? ", ACTIVE" : "", LocalDayTime(t.time));
  }
  out += fmt::format("automatic care: {}\n", v.automatic ? "on" : "off");
  return out;
}

namespace {

// POST /antivirus/run with the action, and the view the service answers with.
base::Result<void> RunAction(const client::Local& local, client::AVRequest request) {
  client::AVView view;
  if (auto r = local.Call("POST", "/antivirus/run", &request, &view); !r) return r;
  return WriteStdout(AVText(view));
}

// The action of "av scan WORD": quick and full by name, anything else a folder made absolute.
// A folder that is not there is refused here: the scan would only find nothing in it.
base::Result<client::AVRequest> ScanRequest(const std::string& word) {
  if (word.empty() || word == "quick") return client::AVRequest{.action = "quick"};
  if (word == "full") return client::AVRequest{.action = "full"};
  std::error_code ec;
  auto folder = std::filesystem::absolute(word, ec);
  if (ec) return base::Fail(base::Errorf("{}: {}", word, ec.message()));
  std::string path = folder.lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();  // "av scan ." names the folder
  // Only a folder known to be missing: one this user may not look into, the service may.
  if (!std::filesystem::exists(path, ec) && !ec) {
    return base::Fail(base::Errorf("there is no folder {} to scan", path));
  }
  return client::AVRequest{.action = "folder", .path = std::move(path)};
}

}  // namespace

base::Result<void> Antivirus(std::span<const std::string> args) {
  LocalCommand cmd("av");
  if (auto r = cmd.Parse(args); !r) return r;
  const client::Local& local = cmd.Local();
  const std::string word = cmd.Word(0);
  if (auto r = cmd.Takes(word == "scan" || word == "auto" ? 2 : 1); !r) return r;
  if (word.empty()) {
    client::AVView view;
    if (auto r = local.Call("POST", "/antivirus/check", static_cast<std::nullptr_t*>(nullptr),
                            &view);
        !r) {
      return r;
    }
    return WriteStdout(AVText(view));
  }
  if (word == "scan") {
    auto request = ScanRequest(cmd.Word(1));
    if (!request) return base::Fail(request.error());
    return RunAction(local, std::move(*request));
  }
  if (word == "update" || word == "realtime" || word == "remove") {
    return RunAction(local, {.action = word});
  }
  if (word == "auto") {
    const std::string on = cmd.Word(1);
    if (on != "on" && on != "off") return base::Fail(UsageError("usage: tarnex av auto on|off"));
    return local.SetAntivirusAuto(on == "on");
  }
  return base::Fail(UsageError(std::string(kAVUsage)));
}

}  // namespace tarn::cli
