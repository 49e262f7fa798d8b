// What the backup feature uses of antivirus care: the check of restored files that a restore
// asks for (the files are restored into holding folders, the PC's antivirus scans them, and
// only the files it did not object to are put in place), and the current protection report,
// whose detections the backup view notes.
//
// Thread-safety: every member may be called from any task; none holds a lock while the
// antivirus runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/antivirus/engine.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/control/antivirus.h"

namespace tarn::client {

// A restored file that the antivirus objected to.
struct HeldBack {
  // The file as the antivirus names it, cleaned; compare it without letter case.
  std::string path;
  std::string reason;  // such as "Microsoft Defender found a threat"
};

class BackupAntivirus {
 public:
  virtual ~BackupAntivirus() = default;
  // Whether the PC's antivirus can scan a folder, which a checked restore needs.
  virtual bool CanScanFolders() = 0;
  // The scanner's name in the texts of restores.
  virtual std::string ScannerName() = 0;
  // Scans the restore's holding folders (see CheckRestored).
  virtual base::Result<std::vector<HeldBack>> CheckRestored(
      const base::Context& ctx, const std::vector<std::string>& folders) = 0;
  // The current report, none before the first reading. It is replaced, never changed, so
  // it may be read after the call.
  virtual std::shared_ptr<const control::AVReport> Report() = 0;
};

// Scans each of the folders that exists, in order, each within 4 hours; then reads the
// detections and gives, for each detection since a minute before the check began, each of its
// files. A failed scan fails the check ("SCANNER could not check the restored files, so nothing
// was put back: ..."; the context's own error once it has ended); a failed reading holds
// nothing back.
base::Result<std::vector<HeldBack>> CheckRestored(const base::Context& ctx,
                                                  antivirus::Engine& engine, base::Clock& clock,
                                                  const std::vector<std::string>& folders);

// The file a detection's resource names: without a short kind prefix ("file:_") and, for a
// file inside a container ("C:\z.zip->x.exe"), the container.
std::string ThreatPath(std::string_view resource);

}  // namespace tarn::client
