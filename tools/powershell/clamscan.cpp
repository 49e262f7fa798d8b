#include "tools/powershell/clamscan.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "internal/base/process.h"

namespace tarn::powershell {
namespace {

constexpr std::string_view kFound = " FOUND";
// ClamAV marks signatures from databases other than its own.
constexpr std::string_view kUnofficial = ".UNOFFICIAL";

// "PATH: SIGNATURE FOUND", the record clamscan writes for each infected file. Signature names
// hold no ": ", so the last one ends the path, which may hold anything.
std::optional<Hit> ParseHit(std::string_view record) {
  if (!record.ends_with(kFound)) return std::nullopt;
  record.remove_suffix(kFound.size());
  const size_t sep = record.rfind(": ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view signature = record.substr(sep + 2);
  if (signature.ends_with(kUnofficial)) signature.remove_suffix(kUnofficial.size());
  return Hit{std::string(record.substr(0, sep)), std::string(signature)};
}

// The hit of a record whose file exists.
std::optional<Hit> ExistingHit(std::string_view record) {
  auto hit = ParseHit(record);
  std::error_code ec;
  if (!hit || !std::filesystem::exists(std::filesystem::symlink_status(hit->path, ec))) {
    return std::nullopt;
  }
  return hit;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The first line of clamscan's errors, or empty when it only warned about single files.
std::string FirstError(std::string_view err) {
  for (const std::string_view line : Lines(err)) {
    if (line.starts_with("ERROR:") || line.starts_with("LibClamAV Error:")) {
      return std::string(line);
    }
  }
  return {};
}

}  // namespace

std::vector<Hit> ParseHits(std::string_view out) {
  std::vector<Hit> hits;
  // clamscan writes paths as they are, so a name with a line break spreads its record over
  // several lines: a record ends at the first line that completes the path of a file that
  // exists. Lines that no path explains (a file removed since the scan) are dropped.
  std::string pending;
  for (const std::string_view line : Lines(out)) {
    std::string record = pending.empty() ? std::string(line) : pending + "\n" + std::string(line);
    auto hit = ExistingHit(record);
    if (!hit && !pending.empty()) hit = ExistingHit(line);
    if (hit) {
      hits.push_back(std::move(*hit));
      pending.clear();
    } else {
      pending = std::move(record);
    }
  }
  return hits;
}

base::Result<std::vector<Hit>> ScanWithClam(const std::vector<std::string>& roots,
                                            const std::string& database) {
  // clamscan without paths would scan its working folder.
  if (roots.empty()) return std::vector<Hit>{};
  base::ProcessOptions opts;
  opts.argv = {"clamscan", "--no-summary", "--infected", "--recursive",
               "--database=" + database, "--"};
  for (const std::string& root : roots) {
    // Absolute paths, so no root can read as an option.
    opts.argv.push_back(std::filesystem::absolute(root).string());
  }
  // In our own group: when the engine kills this program's group, the scan ends with it.
  opts.own_group = false;
  const base::ProcessResult run = base::RunProcess(base::Context::Background(), opts);
  std::vector<Hit> hits = ParseHits(run.out);
  // Status 1: infected files; 2: some error, also when single files could not be read.
  if (run.exit_code == 0 || run.exit_code == 1) return hits;
  if (run.exit_code == 2) {
    const std::string error = FirstError(run.err);
    if (error.empty()) return hits;
    return base::Fail(base::Errorf("clamscan: {}", error));
  }
  return base::Fail(base::Errorf("clamscan: {}", *run.error));
}

}  // namespace tarn::powershell
