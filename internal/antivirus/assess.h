// The protection assessment: one reading of Microsoft Defender judged at a moment, as the
// antivirus report the daemon keeps, shows and sends to the control server. Pure functions of
// their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/antivirus/status.h"
#include "internal/control/antivirus.h"

namespace tarn::antivirus {

// The report of a reading at `now`: its level ("protected", "attention", "risk" or "other"),
// the reasons as sentences for users, and the newest detections.
control::AVReport Assess(base::Time now, const antivirus::Status& status);

// Defender's severity id in words ("Low", "Moderate", "High", "Severe", else "Unknown").
std::string SeverityName(int64_t severity);
// A detection's status id in words ("Detected", "Quarantined", ...), else "Unknown".
std::string StatusName(int64_t status);

// The ten newest detections as report lines, and the number of distinct threats among all
// detections that are not dealt with yet.
std::pair<std::vector<control::AVThreat>, int64_t> threats(const std::vector<Threat>& detections);
// The file of a detection: the first resource that is not blank, without its kind.
std::string resource(const std::vector<std::string>& resources);
// "1 day", "2 days".
std::string plural(int64_t n, std::string_view word);
// Whole days of d as words, or "less than a day".
std::string days(base::Duration d);

}  // namespace tarn::antivirus
