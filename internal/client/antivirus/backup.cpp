/*
 * Scans folders of restored files, then turns the engine's recent detections into a list of paths
 * and reasons. CheckRestored notes its start time before the first scan, because that time later
 * separates new detections from old ones. ThreatPath reduces a detection's resource to a plain
 * file path. Neither keeps state between calls.
 */
#include "internal/client/antivirus/backup.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "internal/base/strings.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

// Applies to one folder, not to the whole check: three folders may take up to 12 hours.
constexpr base::Duration kFolderScanLimit = 4h;
constexpr base::Duration kBackupReadingLimit = 120s;
// Detections from shortly before the check count too: the clocks of the service and of the
// antivirus need not agree to the second.
constexpr base::Duration kDetectionSlack = 60s;

bool IsFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::string ThreatPath(std::string_view resource) {
  const size_t sep = resource.find(":_");
  // The separator must sit at index 1 to 19: "file:_C:\a" has it at 4 and loses 6 characters,
  // while a 21-letter kind stays.
  if (sep != std::string_view::npos && sep >= 1 && sep <= 19) resource.remove_prefix(sep + 2);
  const size_t inside = resource.find("->");
  if (inside != std::string_view::npos && inside > 0) resource = resource.substr(0, inside);
  return std::string(base::TrimSpace(resource));
}

base::Result<std::vector<HeldBack>> CheckRestored(const base::Context& ctx,
                                                  antivirus::Engine& engine, base::Clock& clock,
                                                  const std::vector<std::string>& folders) {
  const std::string scanner = antivirus::ScannerName(engine);
  const base::Time since = clock.Now() - kDetectionSlack;
  for (const std::string& folder : folders) {
    if (!IsFolder(folder)) continue;
    auto [scan_ctx, cancel] = base::WithTimeout(ctx, kFolderScanLimit, clock);
    base::CancelOnExit end(cancel);
    if (auto scanned = engine.Scan(scan_ctx, "folder", folder); !scanned) {
      // Tells the caller's own cancellation from a scan that failed or ran out of its 4 hours.
      if (ctx.Done()) return base::Fail(*ctx.Err());
      return base::Fail(base::Errorf(
          "{} could not check the restored files, so nothing was put back: {}", scanner,
          scanned.error()));
    }
  }

  auto [read_ctx, cancel] = base::WithTimeout(ctx, kBackupReadingLimit, clock);
  base::CancelOnExit end(cancel);
  auto reading = engine.Status(read_ctx);
  std::vector<HeldBack> held;
  if (!reading) return held;
  for (const antivirus::Threat& threat : reading->Threats) {
    // One recent date is enough, so an old detection that changed during the scan still counts.
    if (threat.Detected < since && threat.Changed < since) continue;
    const std::string reason =
        scanner + " found " + (threat.Name.empty() ? std::string("a threat") : threat.Name);
    for (const std::string& resource : threat.Resources) {
      const std::string path = ThreatPath(resource);
      if (path.empty()) continue;
      // Normalised as text, without touching the disk, so the file need not exist any more.
      held.push_back({.path = std::filesystem::path(path).lexically_normal().string(),
                      .reason = reason});
    }
  }
  return held;
}

}  // namespace tarn::client
