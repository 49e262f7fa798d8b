// The state file the PowerShell stand-in answers from: what Get-MpComputerStatus reports, the
// Security Center products, the threat catalogue and the detections, the folders that quick
// and full scans walk, and switches for failures. Tests and the demo write it; scans,
// updates, real-time changes and removals write their effects back.
//
// Several stand-in processes may run at once: readers see either the old or the new file
// (writes go to a temporary file renamed over it), and changes are serialised by a lock file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tarn::powershell {

namespace json = base::json;

// Members as Get-MpComputerStatus names them. Times are RFC 3339 texts as Windows would hold
// them; empty means not set, and years up to 1601 stand for Windows' "never".
struct ComputerStatus {
  bool AMServiceEnabled = true;
  bool AntivirusEnabled = true;
  bool RealTimeProtectionEnabled = true;
  bool BehaviorMonitorEnabled = true;
  bool IsTamperProtected = false;
  std::string AMRunningMode = "Normal";
  std::string AMEngineVersion = "1.1.24090.11";
  std::string AMProductVersion = "4.18.24090.11";
  std::string AntivirusSignatureVersion = "1.419.0.0";
  std::string AntivirusSignatureLastUpdated;
  std::string QuickScanEndTime;
  std::string FullScanEndTime;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("AMServiceEnabled", self.AMServiceEnabled);
    v("AntivirusEnabled", self.AntivirusEnabled);
    v("RealTimeProtectionEnabled", self.RealTimeProtectionEnabled);
    v("BehaviorMonitorEnabled", self.BehaviorMonitorEnabled);
    v("IsTamperProtected", self.IsTamperProtected);
    v("AMRunningMode", self.AMRunningMode);
    v("AMEngineVersion", self.AMEngineVersion);
    v("AMProductVersion", self.AMProductVersion);
    v("AntivirusSignatureVersion", self.AntivirusSignatureVersion);
    v("AntivirusSignatureLastUpdated", self.AntivirusSignatureLastUpdated);
    v("QuickScanEndTime", self.QuickScanEndTime);
    v("FullScanEndTime", self.FullScanEndTime);
  }
};

// An instance of Security Center's AntivirusProduct class.
struct SecurityProduct {
  std::string displayName;
  int64_t productState = 0;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("displayName", self.displayName);
    v("productState", self.productState);
  }
};

// An entry of Get-MpThreat.
struct CatalogueThreat {
  int64_t ThreatID = 0;
  std::string ThreatName;
  int64_t SeverityID = 0;
  bool IsActive = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("ThreatID", self.ThreatID);
    v("ThreatName", self.ThreatName);
    v("SeverityID", self.SeverityID);
    v("IsActive", self.IsActive);
  }
};

// An entry of Get-MpThreatDetection.
struct Detection {
  int64_t ThreatID = 0;
  int64_t ThreatStatusID = 0;
  std::string InitialDetectionTime;
  std::string LastThreatStatusChangeTime;
  std::vector<std::string> Resources;
  std::string ProcessName;
  std::string DomainUser;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("ThreatID", self.ThreatID);
    v("ThreatStatusID", self.ThreatStatusID);
    v("InitialDetectionTime", self.InitialDetectionTime);
    v("LastThreatStatusChangeTime", self.LastThreatStatusChangeTime);
    v("Resources", self.Resources);
    v("ProcessName", self.ProcessName);
    v("DomainUser", self.DomainUser);
  }
};

struct ScanRoots {
  std::vector<std::string> quick;
  std::vector<std::string> full;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("quick", self.quick);
    v("full", self.full);
  }
};

// Switches for the failures Windows PowerShell and Defender show.
struct Faults {
  // Get-MpComputerStatus and the other Defender cmdlets throw this message.
  std::string cmdlet_error;
  // Every script body throws this message before it does anything.
  std::string exception;
  // Get-CimInstance of the Security Center class fails.
  bool security_center_fails = false;
  // Get-MpThreat and Get-MpThreatDetection fail.
  bool detections_fail = false;
  // Written in place of the answer: "" for no answer, any text for an answer that is not one.
  std::optional<std::string> output;
  // The output begins with a UTF-8 byte-order mark.
  bool bom = false;
  int exit_code = 0;
  // Waits this long before answering.
  int64_t delay_ms = 0;
  // Update-MpSignature fails from its default source; the Microsoft Update source works.
  bool update_first_fails = false;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("cmdlet_error", self.cmdlet_error, json::kOmitEmpty);
    v("exception", self.exception, json::kOmitEmpty);
    v("security_center_fails", self.security_center_fails, json::kOmitEmpty);
    v("detections_fail", self.detections_fail, json::kOmitEmpty);
    v("output", self.output, json::kOmitEmpty);
    v("bom", self.bom, json::kOmitEmpty);
    v("exit_code", self.exit_code, json::kOmitEmpty);
    v("delay_ms", self.delay_ms, json::kOmitEmpty);
    v("update_first_fails", self.update_first_fails, json::kOmitEmpty);
  }
};

struct State {
  ComputerStatus computer_status;
  std::vector<SecurityProduct> products;
  std::vector<CatalogueThreat> threat_catalogue;
  std::vector<Detection> detections;
  ScanRoots scan_roots;
  // The signature database for scans; empty: tarn-test.ndb beside the program.
  std::string signatures;
  // When set, each run appends "PID SCRIPT" and its effects as lines to this file.
  std::string trace;
  Faults faults;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("computer_status", self.computer_status);
    v("products", self.products);
    v("threat_catalogue", self.threat_catalogue);
    v("detections", self.detections);
    v("scan_roots", self.scan_roots);
    v("signatures", self.signatures, json::kOmitEmpty);
    v("trace", self.trace, json::kOmitEmpty);
    v("faults", self.faults);
  }
};

// The state file: TARN_POWERSHELL_STATE, else defender-state.json beside the program.
std::string StatePath();

// The state in the file; a missing file is the default state.
base::Result<State> LoadState(const std::string& path);

// Reads the state, lets change() alter it and writes it back, all under the lock.
base::Result<void> UpdateState(const std::string& path, const std::function<void(State&)>& change);

// Appends "PID LINE" to the state's trace file, when it names one.
void AppendTrace(const State& state, std::string_view line);

// The folder that holds this program.
std::string ProgramDir();

}  // namespace tarn::powershell
