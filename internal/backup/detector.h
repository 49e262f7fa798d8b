// The ransomware detector. While a backup run goes through the files it tells the detector
// about each one (whether it was read again, and how its first bytes look); at the end the
// detector compares the new snapshot with the previous one and decides whether the changes
// look like ransomware at work: readable files now scrambled, scrambled copies that replaced
// files under another extension (or, beside ransom notes, under other names altogether), new
// files named like ransom notes, one new file dropped into
// many folders, new files with extensions that ransomware families use. Its verdict is an
// Alert with sentences for the user.
//
// A detector belongs to one run and is used by that run's thread alone. Scrambled and the
// tables are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/backup/parent_files.h"
#include "internal/backup/snapshot.h"

namespace tarn::backup {

// Whether the bytes look encrypted: at least 1 KiB, no known packed format at the start, and
// the entropy of the first 64 KiB close enough to 8 bits per byte for their length.
bool Scrambled(base::ByteView data);

class Detector {
 public:
  // `parent` is null when there is no previous snapshot; it must outlive the detector.
  explicit Detector(const ParentFiles* parent);

  // Called once for every file the run takes into its snapshot, in walk order.
  void File(std::string_view path, bool read, uint8_t look);
  // The alert, or nothing when the changes look ordinary. The run adds first and since.
  std::optional<Alert> Verdict() const;

 private:
  // Scrambled new files that took the place of files gone from their folder: `renamed` under
  // the old name with another extension, `swapped` under other names (as many as went).
  struct Replacements {
    std::vector<std::string> renamed;
    std::vector<std::string> swapped;
  };
  Replacements Replaced() const;

  const ParentFiles* parent_;
  std::unordered_set<std::string> parent_dir_;
  // The parent's entries met again, a mark by position: a set of every path of the run would
  // cost as much as the paths themselves, and only the parent's paths are ever asked about.
  std::vector<bool> seen_;
  int64_t changed_ = 0;
  std::vector<std::string> scrambled_;
  std::vector<std::string> notes_;
  std::unordered_set<std::string> note_dirs_;
  std::vector<std::string> known_ext_;
  std::unordered_map<std::string, std::vector<std::string>> new_by_dir_;
  std::unordered_set<std::string> new_scr_;
  std::unordered_map<std::string, std::unordered_set<std::string>> same_name_;
  std::unordered_map<std::string, std::string> same_sample_;
};

inline Detector NewDetector(const ParentFiles* parent) { return Detector(parent); }

// The pieces of the verdict, for the package and its tests.
double Entropy(base::ByteView data);
bool Packed(base::ByteView data);
std::string Squash(std::string_view text);
bool NoteName(std::string_view file_name);
std::string ExtOf(std::string_view path);
std::string Count(int64_t n, std::string_view one, std::string_view many);

}  // namespace tarn::backup
