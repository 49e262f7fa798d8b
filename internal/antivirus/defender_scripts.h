// The PowerShell scripts of the Defender driver. Each body builds its answer in $r; psWrap
// adds the common frame that turns an exception into the `error` member and writes $r as one
// compact JSON object. Constant texts; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn::antivirus::scripts {

// The whole script for a body.
std::string psWrap(std::string_view body);

// Reads Get-MpComputerStatus, the Security Center products and the newest detections.
extern const std::string_view kStatus;
// Runs the scan named by TNX_AV_KIND; a folder scan takes its folder from TNX_AV_PATH.
extern const std::string_view kScan;
// Updates the definitions, from Microsoft Update when the default source fails.
extern const std::string_view kUpdate;
// Switches real-time protection on and reports whether it now is.
extern const std::string_view kEnableRealTime;
extern const std::string_view kRemoveThreats;

}  // namespace tarn::antivirus::scripts
