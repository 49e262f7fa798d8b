/*
 * Holds the PowerShell bodies of the Defender calls and the frame they run in. psWrap puts a body
 * inside the try block that the head opens and the tail closes, so each body must leave its answer
 * in $r and print nothing else. The bodies rely on the head's Stop preference, which turns cmdlet
 * errors into exceptions that a catch can see.
 */
#include "internal/antivirus/defender_scripts.h"

namespace tarn::antivirus::scripts {
namespace {

// IsoT gives UTC in ISO form, and an empty string for null or a date in 1601. A failure to set
// UTF-8 output is ignored, since the answer matters more.
constexpr std::string_view kWrapHead = R"ps($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch { }
function IsoT($d) {
  if ($null -ne $d -and $d.Year -gt 1601) { return $d.ToUniversalTime().ToString('o') }
  return ''
}
try {
)ps";

// The catch replaces $r as a whole, so a half-built answer does not go out beside the error.
// Threats nest lists inside objects inside a list, deeper than ConvertTo-Json's default depth of
// 2.
constexpr std::string_view kWrapTail = R"ps(
} catch {
  $r = [ordered]@{ error = $_.Exception.Message }
}
$r | ConvertTo-Json -Depth 6 -Compress
)ps";

}  // namespace

std::string psWrap(std::string_view body) {
  std::string script;
  script.reserve(kWrapHead.size() + body.size() + kWrapTail.size());
  script.append(kWrapHead).append(body).append(kWrapTail);
  return script;
}

// The three queries fail apart: `available` turns true once Get-MpComputerStatus has answered, and
// a failed side query leaves its list empty. Sorting comes before the cut to 25, so the newest
// detections stay. A detection without a catalogue entry keeps an empty name and severity 0.
const std::string_view kStatus = R"ps(
$r = [ordered]@{ available = $false; others = @(); threats = @() }
try {
  $s = Get-MpComputerStatus
  $r.available = $true
  $r.service = [bool]$s.AMServiceEnabled
  $r.antivirus = [bool]$s.AntivirusEnabled
  $r.realtime = [bool]$s.RealTimeProtectionEnabled
  $r.behavior = [bool]$s.BehaviorMonitorEnabled
  $r.tamper = [bool]$s.IsTamperProtected
  $r.mode = [string]$s.AMRunningMode
  $r.engine = [string]$s.AMEngineVersion
  $r.product = [string]$s.AMProductVersion
  $r.sig_version = [string]$s.AntivirusSignatureVersion
  $r.sig_updated = IsoT $s.AntivirusSignatureLastUpdated
  $r.quick_scan = IsoT $s.QuickScanEndTime
  $r.full_scan = IsoT $s.FullScanEndTime
} catch {
  $r.status_error = $_.Exception.Message
}
try {
  $r.others = @(Get-CimInstance -Namespace 'root/SecurityCenter2' -ClassName AntivirusProduct `
      -ErrorAction Stop |
    ForEach-Object { [ordered]@{ name = [string]$_.displayName; state = [int64]$_.productState } })
} catch { }
if ($r.available) {
  try {
    $catalogue = @{}
    foreach ($t in @(Get-MpThreat -ErrorAction SilentlyContinue)) {
      $catalogue[[string]$t.ThreatID] = $t
    }
    $r.threats = @(Get-MpThreatDetection -ErrorAction SilentlyContinue |
      Sort-Object -Property InitialDetectionTime -Descending |
      Select-Object -First 25 |
      ForEach-Object {
        $d = $_
        $t = $catalogue[[string]$d.ThreatID]
        $name = ''; $severity = 0; $active = $false
        if ($null -ne $t) {
          $name = [string]$t.ThreatName; $severity = [int]$t.SeverityID; $active = [bool]$t.IsActive
        }
        $resources = @()
        if ($null -ne $d.Resources) {
          $resources = @($d.Resources | Select-Object -First 3 | ForEach-Object { [string]$_ })
        }
        [ordered]@{
          id = [string]$d.ThreatID
          name = $name
          severity = $severity
          active = $active
          status = [int]$d.ThreatStatusID
          detected = (IsoT $d.InitialDetectionTime)
          changed = (IsoT $d.LastThreatStatusChangeTime)
          resources = $resources
          process = [string]$d.ProcessName
          user = [string]$d.DomainUser
        }
      })
  } catch { }
}
)ps";

// Any kind other than full or folder, even an unset one, runs a quick scan.
const std::string_view kScan = R"ps(
switch ($env:TNX_AV_KIND) {
  'full' { Start-MpScan -ScanType FullScan }
  'folder' { Start-MpScan -ScanType CustomScan -ScanPath $env:TNX_AV_PATH }
  default { Start-MpScan -ScanType QuickScan }
}
$r = [ordered]@{ ok = $true }
)ps";

// If the second source fails too, its exception reaches the frame's catch and becomes the answer's
// error.
const std::string_view kUpdate = R"ps(
try { Update-MpSignature } catch { Update-MpSignature -UpdateSource MicrosoftUpdateServer }
$r = [ordered]@{ ok = $true }
)ps";

// Reads the state back because the change can be refused without an exception.
const std::string_view kEnableRealTime = R"ps(
Set-MpPreference -DisableRealtimeMonitoring $false
$r = [ordered]@{ ok = $true; realtime = [bool](Get-MpComputerStatus).RealTimeProtectionEnabled }
)ps";

const std::string_view kRemoveThreats = R"ps(
Remove-MpThreat
$r = [ordered]@{ ok = $true }
)ps";

}  // namespace tarn::antivirus::scripts
