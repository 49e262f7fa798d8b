/*
 * Turns one reading of Defender into a report with a level, sentences for users and a short threat
 * list. Assess copies the reading and the threats first, then decides whether another antivirus is
 * in charge; if so, it returns early and the health checks are skipped. Otherwise two helpers
 * gather risk and attention sentences, and the worse group that is not empty sets the level. The
 * current time is passed in and nothing is kept between calls, so equal arguments give equal
 * reports.
 */
#include "internal/antivirus/assess.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "internal/antivirus/text.h"

namespace tarn::antivirus {
namespace {

using namespace std::chrono_literals;

// The limits are exclusive: definitions exactly 48 h old are still fine, and exactly 168 h old
// still call for attention rather than being a risk.
constexpr base::Duration kDefinitionsAttention = 48h;
constexpr base::Duration kDefinitionsRisk = 168h;
constexpr base::Duration kScanAttention = 14 * 24h;
constexpr size_t kListedThreats = 10;
// The Unix seconds of the zero time, 0001-01-01T00:00:00Z.
constexpr int64_t kZeroTimeUnix = -62135596800;

struct StatusInfo {
  int64_t id;
  std::string_view name;
  bool active;
};

// An id found here decides both the name and whether the threat still counts as active. An id left
// out, such as 106, reads as "Unknown" and falls back to the detection's own flag.
constexpr StatusInfo kStatuses[] = {
    {1, "Detected", true},          {2, "Cleaned", false},
    {3, "Quarantined", false},      {4, "Removed", false},
    {5, "Allowed", false},          {6, "Blocked", false},
    {102, "Quarantine failed", true}, {103, "Removal failed", true},
    {104, "Allow failed", true},    {105, "Abandoned", true},
    {107, "Blocking failed", true},
};

const StatusInfo* FindStatus(int64_t id) {
  for (const StatusInfo& s : kStatuses) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// The table wins over the flag: a quarantined detection (3) is inactive even when its flag says
// active.
bool threatActive(const Threat& t) {
  const StatusInfo* s = FindStatus(t.StatusID);
  return s != nullptr ? s->active : t.Active;
}

int64_t UnixSeconds(base::Time t) {
  // The zero time has a fixed number instead of one computed from the clock, so detections without
  // a time get a stable id. Other times are rounded down: half a second past 1714521600 stays
  // 1714521600.
  if (base::IsZero(t)) return kZeroTimeUnix;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Replaces only level, engine and reasons. The threats, versions and times already in the report
// stay.
control::AVReport StandsAside(control::AVReport report, const std::string& other) {
  report.level = "other";
  if (other.empty()) {
    report.engine = "another antivirus";
    report.reasons = {
        "Another antivirus product protects this PC, so Microsoft Defender stands aside."};
  } else {
    report.engine = other;
    report.reasons = {other + " protects this PC, so Microsoft Defender stands aside."};
  }
  return report;
}

// The first three causes exclude each other, so service off hides real-time off. Active threats
// are added even when Defender is not available, but the age of the definitions is judged only
// when it is. An unavailable Defender therefore yields at least one sentence, and the level cannot
// fall to "protected".
std::vector<std::string> RiskSentences(base::Time now, const antivirus::Status& s,
                                       int64_t active) {
  std::vector<std::string> out;
  if (!s.Available) {
    std::string text =
        "Microsoft Defender is not running on this PC and no other antivirus was found.";
    if (!s.Error.empty()) text += " (" + s.Error + ")";
    out.push_back(std::move(text));
  } else if (!s.Service || !s.Antivirus) {
    out.emplace_back("Microsoft Defender Antivirus is switched off.");
  } else if (!s.RealTime) {
    out.emplace_back("Real-time protection is off.");
  }
  if (active > 0) out.push_back(plural(active, "threat") + " found and not dealt with yet.");
  if (!s.Available) return out;
  // Definitions that were never updated are no newer than ones out of date for a week.
  if (base::IsZero(s.SigUpdated)) {
    out.emplace_back("Virus definitions have never been updated, so new threats go unnoticed.");
  } else if (now - s.SigUpdated > kDefinitionsRisk) {
    out.push_back("Virus definitions are " + days(now - s.SigUpdated) + " old.");
  }
  return out;
}

std::vector<std::string> AttentionSentences(base::Time now, const antivirus::Status& s) {
  std::vector<std::string> out;
  if (!s.Available) return out;
  // The upper bound leaves older definitions to RiskSentences, and the zero check leaves
  // definitions that were never updated to it, so no reading gets two sentences about definitions.
  if (const auto age = now - s.SigUpdated;
      !base::IsZero(s.SigUpdated) && age > kDefinitionsAttention && age <= kDefinitionsRisk) {
    out.push_back("Virus definitions are " + days(age) + " old.");
  }
  const base::Time last = s.LastScan();
  if (base::IsZero(last)) {
    out.emplace_back("This PC has not been scanned yet.");
  } else if (now - last > kScanAttention) {
    out.push_back("No scan for " + days(now - last) + ".");
  }
  return out;
}

}  // namespace

control::AVReport Assess(base::Time now, const antivirus::Status& status) {
  control::AVReport report;
  report.engine = "Microsoft Defender";
  report.real_time = status.Available && status.RealTime;
  report.sig_version = status.SigVersion;
  report.sig_updated = status.SigUpdated;
  report.quick_scan = status.QuickScan;
  report.full_scan = status.FullScan;
  report.checked = now;
  std::tie(report.threats, report.active) = threats(status.Threats);

  // Another product takes over only when Defender is not active. A passive Defender stands aside
  // even if no other product is named, while one that is merely switched off with nothing beside
  // it goes on to the risk check.
  const bool defender_active = status.Available && !status.Passive() && status.Antivirus;
  const std::string other = status.Other();
  if (!defender_active && (!other.empty() || (status.Available && status.Passive()))) {
    return StandsAside(std::move(report), other);
  }

  std::vector<std::string> risks = RiskSentences(now, status, report.active);
  std::vector<std::string> attention = AttentionSentences(now, status);
  report.level = !risks.empty() ? "risk" : !attention.empty() ? "attention" : "protected";
  // Risks come first, so the sentence that explains the level leads and the milder ones follow.
  report.reasons = std::move(risks);
  report.reasons.insert(report.reasons.end(), attention.begin(), attention.end());
  return report;
}

std::string SeverityName(int64_t severity) {
  switch (severity) {
    case 1: return "Low";
    case 2: return "Moderate";
    case 4: return "High";
    case 5: return "Severe";
    default: return "Unknown";
  }
}

std::string StatusName(int64_t status) {
  const StatusInfo* s = FindStatus(status);
  return s != nullptr ? std::string(s->name) : "Unknown";
}

// Sorts a copy, newest first, with equal times left in their given order. Active ids are collected
// over all detections before the list is cut to ten, so an old active threat counts even when it
// is not listed. The set counts a threat once: ids 7, 7 and 9 give 2.
std::pair<std::vector<control::AVThreat>, int64_t> threats(const std::vector<Threat>& detections) {
  std::vector<Threat> sorted = detections;
  std::ranges::stable_sort(sorted, std::greater<>{}, &Threat::Detected);

  std::set<std::string> active_ids;
  for (const Threat& t : sorted) {
    if (threatActive(t)) active_ids.insert(t.ID);
  }

  std::vector<control::AVThreat> listed;
  for (size_t i = 0; i < sorted.size() && i < kListedThreats; ++i) {
    const Threat& t = sorted[i];
    listed.push_back(control::AVThreat{
        .id = fmt::format("{}@{}", t.ID, UnixSeconds(t.Detected)),
        .name = t.Name.empty() ? "Threat " + t.ID : t.Name,
        .severity = SeverityName(t.Severity),
        .file = resource(t.Resources),
        .time = t.Detected,
        .status = StatusName(t.StatusID),
        .active = threatActive(t),
    });
  }
  return {std::move(listed), static_cast<int64_t>(active_ids.size())};
}

std::string resource(const std::vector<std::string>& resources) {
  // The kind is dropped only if it has 1 to 19 characters; a missing separator gives npos, which
  // is above that range, so the entry stays whole. Only the first separator counts:
  // "file:_C:\a:_b" gives "C:\a:_b".
  for (std::string_view entry : resources) {
    // A short kind before the separator, such as "file" or "containerfile".
    if (const size_t sep = entry.find(":_"); sep >= 1 && sep <= 19) entry.remove_prefix(sep + 2);
    if (const std::string_view file = TrimSpace(entry); !file.empty()) return std::string(file);
  }
  return {};
}

std::string plural(int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string days(base::Duration d) {
  // Both divisions cut off the rest, so 47 h is "1 day". A negative span, from a time later than
  // now, ends as "less than a day".
  const int64_t n = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  if (n <= 0) return "less than a day";
  return plural(n, "day");
}

}  // namespace tarn::antivirus
