/*
 * Turns the output of a PowerShell run into a Status. processOutput decides whether there is an
 * answer to read, parseResult makes a PsResult of its JSON, and parseStatus copies that into the
 * Status, converting times and product states. A failure of the whole query comes back as an
 * error, while a status problem inside a readable answer is kept in the Status itself.
 */
#include "internal/antivirus/answer.h"

#include "internal/antivirus/text.h"

namespace tarn::antivirus {

base::Result<std::string> processOutput(const base::Context& ctx,
                                        const base::ProcessResult& run) {
  if (run.Ok()) return run.out;
  // Asked before the output is looked at, so a cancelled or expired context is reported as such
  // and not as a PowerShell failure.
  if (auto ended = ctx.Err()) return base::Fail(*ended);
  if (run.out.empty()) {
    return base::Fail(base::Errorf("could not run Windows PowerShell: {}", *run.error));
  }
  return run.out;  // a failing exit status with an answer: the answer counts
}

base::Result<PsResult> parseResult(std::string_view output) {
  // The UTF-8 byte order mark is not part of the JSON. It goes first, because the trim would
  // otherwise stop at it and leave the spaces behind it.
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  output = TrimSpace(output);
  if (output.empty()) return base::Fail(base::Error("Microsoft Defender gave no answer"));
  auto read = [&]() -> base::Result<PsResult> {
    auto doc = base::json::Parse(output);
    if (!doc) return base::Fail(doc.error());
    PsResult answer;
    if (auto r = base::json::FromValue(*doc, answer); !r) return base::Fail(r.error());
    return answer;
  }();
  if (!read) {
    return base::Fail(base::Errorf("could not read Microsoft Defender's answer: {}", read.error()));
  }
  // An error field in well-formed JSON fails the whole answer, cut to its first line.
  if (!read->error.empty()) return base::Fail(base::Error(oneLine(read->error)));
  return read;
}

base::Result<antivirus::Status> parseStatus(std::string_view output) {
  auto answer = parseResult(output);
  if (!answer) return base::Fail(answer.error());
  antivirus::Status s;
  s.Available = answer->available;
  s.Service = answer->service;
  s.Antivirus = answer->antivirus;
  // An answer without this value counts as protection being off.
  s.RealTime = answer->realtime.value_or(false);
  s.Behavior = answer->behavior;
  s.Mode = answer->mode;
  s.Tamper = answer->tamper;
  s.EngineVersion = answer->engine;
  s.ProductVersion = answer->product;
  s.SigVersion = answer->sig_version;
  s.SigUpdated = isoTime(answer->sig_updated);
  s.QuickScan = isoTime(answer->quick_scan);
  s.FullScan = isoTime(answer->full_scan);
  for (PsProduct& p : answer->others) {
    s.Others.push_back(ProductEnabled(std::move(p.name), p.state));
  }
  // The strings are moved out of the answer, so its threats must not be read after this loop.
  for (PsThreat& t : answer->threats) {
    s.Threats.push_back(Threat{.ID = std::move(t.id),
                               .Name = std::move(t.name),
                               .Severity = t.severity,
                               .Active = t.active,
                               .StatusID = t.status,
                               .Detected = isoTime(t.detected),
                               .Changed = isoTime(t.changed),
                               .Resources = std::move(t.resources),
                               .Process = std::move(t.process),
                               .User = std::move(t.user)});
  }
  // The status error is used only when the product is unavailable; otherwise it is dropped.
  if (!s.Available && !answer->status_error.empty()) {
    s.Error = friendlyError(oneLine(answer->status_error));
  }
  return s;
}

// Trimming first skips leading blank lines: "\r\n first\r\nsecond" gives "first".
std::string oneLine(std::string_view text) {
  text = TrimSpace(text);
  if (const size_t end = text.find_first_of("\r\n"); end != std::string_view::npos) {
    text = text.substr(0, end);
  }
  return std::string(TrimSpace(text));
}

std::string friendlyError(std::string_view text) {
  const std::string lower = ToLower(text);
  // Tested before the service check, so a text that holds both "is not recognized" and "service"
  // is reported as not installed.
  if (lower.contains("is not recognized") || lower.contains("commandnotfound")) {
    return "the Microsoft Defender feature is not installed";
  }
  if (lower.contains("0x800106ba") || lower.contains("service")) {
    return "the Microsoft Defender service is not running";
  }
  return std::string(text);
}

base::Time isoTime(std::string_view text) {
  // Windows writes a time it never had as a date in 1601, where its clock begins.
  static const base::Time kAfter1601(std::chrono::sys_days(std::chrono::year(1602) / 1 / 1));
  if (text.empty()) return {};
  auto t = base::ParseTime(text);
  // Text that cannot be parsed and dates before 1602 both become the zero time, the same as an
  // empty text.
  return t && *t >= kAfter1601 ? *t : base::Time{};
}

}  // namespace tarn::antivirus
