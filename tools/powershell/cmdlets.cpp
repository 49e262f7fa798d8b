/*
 * Picks a script by the cmdlets its text names and has one function per script answer it with a
 * JSON object or an error. The status answer only reads the State passed in. Scans and removals
 * also start from that snapshot and run clamscan without holding the state lock; their results are
 * then applied inside UpdateState to a freshly loaded state, so that changes other processes saved
 * in the meantime survive. The state passed in is thus stale after an update, and code inside the
 * callbacks must use their own argument.
 */
#include "tools/powershell/cmdlets.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/antivirus/text.h"
#include "internal/base/process.h"
#include "internal/base/time.h"
#include "tools/powershell/clamscan.h"

namespace tarn::powershell {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSeveritySevere = 5;
constexpr int64_t kStatusDetected = 1;
constexpr int64_t kStatusRemoved = 4;
// At least 100, so Pending() accepts it and the next removal tries the file again.
constexpr int64_t kStatusRemovalFailed = 103;
// The kind Defender gives a resource that is a file of its own.
constexpr std::string_view kFileResource = "file:_";
// With 30 detections in the state, the status answer holds the 25 newest.
constexpr size_t kMaxDetections = 25;
constexpr size_t kMaxResources = 3;

// A plain substring test that lowers only the cmdlet, so the caller must pass a script already in
// lower case.
bool Names(const std::string& lower_script, std::string_view cmdlet) {
  return lower_script.contains(antivirus::ToLower(cmdlet));
}

std::string NowText() { return base::FormatTime(std::chrono::system_clock::now(), {}); }

// Every Defender cmdlet fails alike when Defender is missing or its service has stopped.
std::optional<base::Error> CmdletFailure(const State& state) {
  if (state.faults.cmdlet_error.empty()) return std::nullopt;
  return base::Error(state.faults.cmdlet_error);
}

// The catalogue id of a signature: stable, in the range Defender's own ids use.
int64_t ThreatIdOf(std::string_view signature) {
  // FNV-1a over the bytes, folded into 2147480000 to 2148479999. The upper end lies beyond a
  // signed 32-bit integer, so ids must stay int64_t. State files refer to threats by this id, so
  // another hash would cut stored detections off from new hits.
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : signature) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return 2147480000 + static_cast<int64_t>(hash % 1000000);
}

boost::json::object Ok() { return {{"ok", true}}; }

boost::json::object StatusAnswer(const State& state) {
  // These defaults stand for sections that fail. Each part below replaces its own member only when
  // it succeeds, so one failure does not cost the rest of the answer.
  boost::json::object r{{"available", false}, {"others", boost::json::array()},
                        {"threats", boost::json::array()}};
  if (!state.faults.cmdlet_error.empty()) {
    r["status_error"] = state.faults.cmdlet_error;
  } else {
    const ComputerStatus& s = state.computer_status;
    r["available"] = true;
    r["service"] = s.AMServiceEnabled;
    r["antivirus"] = s.AntivirusEnabled;
    r["realtime"] = s.RealTimeProtectionEnabled;
    r["behavior"] = s.BehaviorMonitorEnabled;
    r["tamper"] = s.IsTamperProtected;
    r["mode"] = s.AMRunningMode;
    r["engine"] = s.AMEngineVersion;
    r["product"] = s.AMProductVersion;
    r["sig_version"] = s.AntivirusSignatureVersion;
    r["sig_updated"] = IsoT(s.AntivirusSignatureLastUpdated);
    r["quick_scan"] = IsoT(s.QuickScanEndTime);
    r["full_scan"] = IsoT(s.FullScanEndTime);
  }
  // Independent of the cmdlet error above: other products are listed even when Defender itself is
  // unavailable.
  if (!state.faults.security_center_fails) {
    boost::json::array others;
    for (const SecurityProduct& p : state.products) {
      others.push_back({{"name", p.displayName}, {"state", p.productState}});
    }
    r["others"] = std::move(others);
  }
  if (r["available"].as_bool() && !state.faults.detections_fail) {
    // Sorted as a copy, since the state is const and its file order should not change.
    std::vector<Detection> detections = state.detections;
    std::ranges::stable_sort(detections, [](const Detection& a, const Detection& b) {
      // IsoT gives a fixed-width UTC text, so comparing texts compares times. An unset time
      // becomes empty and sorts last; equal times keep their order in the file.
      return IsoT(a.InitialDetectionTime) > IsoT(b.InitialDetectionTime);
    });
    if (detections.size() > kMaxDetections) detections.resize(kMaxDetections);
    boost::json::array threats;
    for (const Detection& d : detections) {
      const auto entry = std::ranges::find(state.threat_catalogue, d.ThreatID,
                                           &CatalogueThreat::ThreatID);
      // A detection without a catalogue entry is still reported, with an empty name, severity 0
      // and not active.
      const bool known = entry != state.threat_catalogue.end();
      boost::json::array resources;
      for (size_t i = 0; i < d.Resources.size() && i < kMaxResources; ++i) {
        resources.emplace_back(d.Resources[i]);
      }
      threats.push_back({{"id", std::to_string(d.ThreatID)},
                         {"name", known ? entry->ThreatName : ""},
                         {"severity", known ? entry->SeverityID : 0},
                         {"active", known && entry->IsActive},
                         {"status", d.ThreatStatusID},
                         {"detected", IsoT(d.InitialDetectionTime)},
                         {"changed", IsoT(d.LastThreatStatusChangeTime)},
                         {"resources", std::move(resources)},
                         {"process", d.ProcessName},
                         {"user", d.DomainUser}});
    }
    r["threats"] = std::move(threats);
  }
  return r;
}

// Adds a hit to the catalogue and the detections; a file found again renews its detection.
void RecordHit(State& state, const Hit& hit, const std::string& now) {
  // Hits are matched by signature and path together: the same file found under another signature
  // gets a detection of its own.
  const int64_t id = ThreatIdOf(hit.signature);
  auto entry = std::ranges::find(state.threat_catalogue, id, &CatalogueThreat::ThreatID);
  if (entry == state.threat_catalogue.end()) {
    state.threat_catalogue.push_back({id, hit.signature, kSeveritySevere, true});
  } else {
    entry->IsActive = true;
  }
  const std::string resource = std::string(kFileResource) + hit.path;
  for (Detection& d : state.detections) {
    if (d.ThreatID == id && std::ranges::find(d.Resources, resource) != d.Resources.end()) {
      // InitialDetectionTime stays as it was, because DetectionKey() contains it. A detection
      // marked removed becomes detected again here when its file is back.
      d.ThreatStatusID = kStatusDetected;
      d.LastThreatStatusChangeTime = now;
      return;
    }
  }
  const std::string user = base::EnvValue("USER");
  state.detections.push_back({.ThreatID = id,
                              .ThreatStatusID = kStatusDetected,
                              .InitialDetectionTime = now,
                              .LastThreatStatusChangeTime = now,
                              .Resources = {resource},
                              .ProcessName = "Unknown",
                              .DomainUser = user.empty() ? "SYSTEM" : user});
}

std::string Signatures(const State& state) {
  if (!state.signatures.empty()) return state.signatures;
  return (fs::path(ProgramDir()) / "tarn-test.ndb").string();
}

base::Result<boost::json::object> StartMpScan(const std::string& state_path, const State& state) {
  // Checked before any work, so a failing cmdlet leaves both the trace and the state untouched.
  if (auto failed = CmdletFailure(state)) return base::Fail(*failed);
  const std::string kind = antivirus::ToLower(base::EnvValue("TNX_AV_KIND"));
  std::vector<std::string> roots;
  if (kind == "full") {
    roots = state.scan_roots.full;
  } else if (kind == "folder") {
    const std::string path = base::EnvValue("TNX_AV_PATH");
    std::error_code ec;
    // The error_code overload keeps a path that cannot be examined from throwing; it ends in the
    // same error as a missing folder.
    if (path.empty() || !fs::is_directory(path, ec)) {
      return base::Fail(base::Errorf("Start-MpScan: the folder '{}' cannot be found", path));
    }
    roots = {path};
  } else {
    // Any other kind, an unset one included, counts as a quick scan, which the time stamp below
    // must match.
    roots = state.scan_roots.quick;
  }
  // With no roots configured this gives no hits and no error, and the scan still counts as
  // finished.
  auto hits = ScanWithClam(roots, Signatures(state));
  if (!hits) return base::Fail(hits.error());
  for (const Hit& hit : *hits) AppendTrace(state, "found " + hit.path);
  // Taken once after the scan, so that all its hits and its end time carry the same moment.
  const std::string now = NowText();
  auto saved = UpdateState(state_path, [&](State& s) {
    for (const Hit& hit : *hits) RecordHit(s, hit, now);
    if (kind == "full") s.computer_status.FullScanEndTime = now;
    // A folder scan sets neither end time.
    if (kind != "full" && kind != "folder") s.computer_status.QuickScanEndTime = now;
  });
  if (!saved) return base::Fail(saved.error());
  return Ok();
}

// The definition version with its last number counted up.
std::string NextVersion(std::string version) {
  const size_t dot = version.rfind('.');
  const std::string last = version.substr(dot == std::string::npos ? 0 : dot + 1);
  const long n = std::strtol(last.c_str(), nullptr, 10);
  return version.substr(0, dot == std::string::npos ? 0 : dot + 1) + std::to_string(n + 1);
}

base::Result<boost::json::object> UpdateMpSignature(std::string_view text,
                                                    const std::string& state_path,
                                                    const State& state) {
  if (auto failed = CmdletFailure(state)) return base::Fail(*failed);
  std::string source = "default";
  if (state.faults.update_first_fails) {
    // With this fault set, only a script that names the other source gets through, so a caller's
    // retry can be exercised. The text must hold the option and its value with exactly one space
    // between them.
    if (!antivirus::ToLower(text).contains("-updatesource microsoftupdateserver")) {
      return base::Fail(base::Error("Update-MpSignature: the update source could not be reached"));
    }
    source = "MicrosoftUpdateServer";
  }
  AppendTrace(state, "update " + source);
  const std::string now = NowText();
  auto saved = UpdateState(state_path, [&](State& s) {
    s.computer_status.AntivirusSignatureLastUpdated = now;
    s.computer_status.AntivirusSignatureVersion =
        NextVersion(s.computer_status.AntivirusSignatureVersion);
  });
  if (!saved) return base::Fail(saved.error());
  return Ok();
}

base::Result<boost::json::object> SetRealTimeOn(const std::string& state_path, const State& state) {
  if (auto failed = CmdletFailure(state)) return base::Fail(*failed);
  bool on = false;
  // With Tamper Protection on, Windows silently keeps the setting as it was.
  auto saved = UpdateState(state_path, [&](State& s) {
    if (!s.computer_status.IsTamperProtected) s.computer_status.RealTimeProtectionEnabled = true;
    // Read back under the lock, so the answer shows the setting really in force: with Tamper
    // Protection on, the call can succeed and still report false.
    on = s.computer_status.RealTimeProtectionEnabled;
  });
  if (!saved) return base::Fail(saved.error());
  return boost::json::object{{"ok", true}, {"realtime", on}};
}

// Detected, or an action on it that failed: what Remove-MpThreat deals with.
bool Pending(const Detection& d) {
  return d.ThreatStatusID == kStatusDetected || d.ThreatStatusID >= 100;
}

// The files among a detection's resources.
std::vector<std::string> FilesOf(const Detection& d) {
  std::vector<std::string> files;
  for (const std::string& resource : d.Resources) {
    // "file:_/tmp/a" gives "/tmp/a"; resources of other kinds are skipped.
    if (resource.starts_with(kFileResource)) files.push_back(resource.substr(kFileResource.size()));
  }
  return files;
}

// Which detection it is, across a reload of the state.
std::string DetectionKey(const Detection& d) {
  // Status and change time are left out because they may change between the snapshot and the
  // update, and the detection must still be recognised.
  std::string key = std::to_string(d.ThreatID) + "\n" + d.InitialDetectionTime;
  for (const std::string& resource : d.Resources) key += "\n" + resource;
  return key;
}

// Removes the files of the pending detections that are still infected (scanned again, so that
// a file cleaned or replaced since is left alone). A detection whose file could not be removed
// becomes "removal failed" and stays active; the others are removed.
base::Result<boost::json::object> RemoveMpThreat(const std::string& state_path,
                                                 const State& state) {
  if (auto failed = CmdletFailure(state)) return base::Fail(*failed);
  std::set<std::string> pending;
  std::set<std::string> files;  // once each, also when several detections name one
  for (const Detection& d : state.detections) {
    if (!Pending(d)) continue;
    pending.insert(DetectionKey(d));
    for (std::string& file : FilesOf(d)) {
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link still counts as a file. Files
      // already gone are not handed to the scan.
      if (fs::exists(fs::symlink_status(file, ec))) files.insert(std::move(file));
    }
  }
  // If no file is left, nothing is scanned, and the pending detections end up as removed below. A
  // failed scan returns before any file or state has changed.
  auto hits = ScanWithClam({files.begin(), files.end()}, Signatures(state));
  if (!hits) return base::Fail(hits.error());
  std::map<std::string, std::string> kept;  // file → why it could not be removed
  for (const Hit& hit : *hits) {
    std::error_code ec;
    fs::remove(hit.path, ec);
    // A file that vanished after the scan sets no error and so counts as removed.
    if (ec) {
      kept.emplace(hit.path, ec.message());
      AppendTrace(state, "removal failed " + hit.path);
    } else {
      AppendTrace(state, "removed " + hit.path);
    }
  }
  const std::string now = NowText();
  auto saved = UpdateState(state_path, [&](State& s) {
    std::set<int64_t> active;
    for (Detection& d : s.detections) {
      // Detections that were not pending in the snapshot are not touched, since their files were
      // not dealt with here. If they are pending by now, they keep their threat active.
      if (!Pending(d) || !pending.contains(DetectionKey(d))) {
        if (Pending(d)) active.insert(d.ThreatID);
        continue;
      }
      // One file that stayed is enough to fail the whole detection. A detection without file
      // resources has nothing to keep and becomes removed.
      const bool stays = std::ranges::any_of(FilesOf(d), [&](const std::string& f) {
        return kept.contains(f);
      });
      d.ThreatStatusID = stays ? kStatusRemovalFailed : kStatusRemoved;
      d.LastThreatStatusChangeTime = now;
      if (stays) active.insert(d.ThreatID);
    }
    // Recomputed for the whole catalogue, so a threat with no pending or failed detection left
    // turns inactive even if this run did not handle it. The loop above must have filled the set
    // first.
    for (CatalogueThreat& t : s.threat_catalogue) t.IsActive = active.contains(t.ThreatID);
  });
  if (!saved) return base::Fail(saved.error());
  // Reported only after the state is saved, so files that were removed stay recorded as such. The
  // message names the first path in sorted order; with three files kept it ends in "(and 2 more
  // files)".
  if (!kept.empty()) {
    const auto& [file, why] = *kept.begin();
    std::string text = fmt::format("Remove-MpThreat: could not remove {}: {}", file, why);
    if (kept.size() > 1) text += fmt::format(" (and {} more files)", kept.size() - 1);
    return base::Fail(base::Error(std::move(text)));
  }
  return Ok();
}

}  // namespace

std::optional<Script> Recognise(std::string_view script) {
  const std::string lower = antivirus::ToLower(script);
  if (!Names(lower, "ConvertTo-Json")) return std::nullopt;
  // Scripts that change something are tested before the status script, so a text naming both kinds
  // of cmdlet counts as the change. Status needs all three of its cmdlets.
  if (Names(lower, "Start-MpScan")) return Script::kScan;
  if (Names(lower, "Update-MpSignature")) return Script::kUpdate;
  if (Names(lower, "Set-MpPreference")) return Script::kEnableRealTime;
  if (Names(lower, "Remove-MpThreat")) return Script::kRemoveThreats;
  if (Names(lower, "Get-MpComputerStatus") && Names(lower, "Get-CimInstance") &&
      Names(lower, "Get-MpThreatDetection")) {
    return Script::kStatus;
  }
  return std::nullopt;
}

std::string_view ScriptName(Script script) {
  switch (script) {
    case Script::kStatus: return "status";
    case Script::kScan: return "scan";
    case Script::kUpdate: return "update";
    case Script::kEnableRealTime: return "realtime";
    case Script::kRemoveThreats: return "remove";
  }
  return "unknown";
}

base::Result<boost::json::object> RunScript(Script script, std::string_view text,
                                            const std::string& state_path, const State& state) {
  switch (script) {
    case Script::kStatus: return StatusAnswer(state);
    case Script::kScan: return StartMpScan(state_path, state);
    case Script::kUpdate: return UpdateMpSignature(text, state_path, state);
    case Script::kEnableRealTime: return SetRealTimeOn(state_path, state);
    case Script::kRemoveThreats: return RemoveMpThreat(state_path, state);
  }
  return base::Fail(base::Error("unknown script"));
}

std::string IsoT(std::string_view time) {
  // Decided on the first four characters before any parsing, so "1601-01-01T00:00:00Z" gives an
  // empty text, as does one that does not begin with a number.
  if (time.size() < 4 || std::strtol(std::string(time.substr(0, 4)).c_str(), nullptr, 10) <= 1601) {
    return "";
  }
  auto t = base::ParseTime(time);
  if (!t || base::IsZero(*t)) return "";
  using namespace std::chrono;
  // floor rounds down before 1970 too, which keeps the time of day from going negative.
  const auto day = floor<days>(*t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<nanoseconds>(*t - day));
  // The fraction counts units of 100 ns, seven digits: 123456789 ns is written as 1234567.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count() / 100);
}

}  // namespace tarn::powershell
