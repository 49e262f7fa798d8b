// One reading of the PC's antivirus protection: Defender's own state, the products that
// Windows Security Center lists, and the newest detections. Plain values; safe to copy
// between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace tarn::antivirus {

// An antivirus product registered with Windows Security Center.
struct Product {
  std::string Name;
  bool Enabled = false;
  bool UpToDate = false;
};

// Reads Security Center's 32-bit product state: enabled when bits 12 to 15 hold 1, up to date
// when bits 4 to 7 hold 0.
Product ProductEnabled(std::string name, int64_t state);

// One detection, with the threat catalogue's entry for it.
struct Threat {
  std::string ID;
  std::string Name;  // empty when the catalogue has no entry
  int64_t Severity = 0;
  bool Active = false;  // the catalogue's active flag
  int64_t StatusID = 0;
  base::Time Detected;
  base::Time Changed;
  std::vector<std::string> Resources;  // Defender's form: a kind, ":_" and a path
  std::string Process;
  std::string User;
};

// Times are UTC; the zero time means unknown or never.
struct Status {
  bool Available = false;  // the status cmdlet answered
  std::string Error;       // why it could not be read; empty whenever Available
  bool Service = false;
  bool Antivirus = false;
  bool RealTime = false;
  bool Behavior = false;
  std::string Mode;
  bool Tamper = false;
  std::string EngineVersion;
  std::string ProductVersion;
  std::string SigVersion;
  base::Time SigUpdated;
  base::Time QuickScan;
  base::Time FullScan;
  std::vector<Product> Others;  // in Security Center's order, Defender included
  std::vector<Threat> Threats;  // newest first, at most 25

  // Defender runs in a passive mode beside another product.
  bool Passive() const;
  // The first enabled product that is not Defender, or empty.
  std::string Other() const;
  // Defender protects this PC itself.
  bool Primary() const;
  // The end of the latest scan, quick or full.
  base::Time LastScan() const;
};

// Whether a Security Center product name is Defender's.
bool isDefender(std::string_view name);

}  // namespace tarn::antivirus
