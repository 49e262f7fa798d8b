// Snapshots: one backup run's record of a device's chosen folders, stored as two sealed blobs
// under the snapshot's name. The summary (Snapshot) is small enough to list every snapshot of
// a device; the manifest (Manifest) repeats it and lists every folder and file with the ids of
// its chunks. Also the records shown outside the backup package: Alert and Skip.
//
// Opened records belong to the thread that opened them. A Manifest shared between threads is
// indexed once (index) before it is shared; afterwards Children and Select only read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/zoned_time.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace tarn::backup {

// The look of a file's first 64 KiB (Entry::Look).
inline constexpr uint8_t kLookUnjudged = 0;  // under 1024 bytes
inline constexpr uint8_t kLookPlain = 1;
inline constexpr uint8_t kLookScrambled = 2;

// A ransomware or antivirus finding attached to a snapshot.
struct Alert {
  std::string Level;  // "ransomware", or "threat" when made only of antivirus sentences
  std::string First;  // the snapshot in which this incident was first seen
  base::Time Since{};
  bool Inherited = false;
  std::vector<std::string> Reasons;
  int64_t Scrambled = 0;
  int64_t Renamed = 0;
  int64_t Notes = 0;
  std::vector<std::string> Examples;  // at most 12 distinct paths

  // Whether this is a ransomware alert (an absent alert is none).
  bool Ransomware() const { return Level == "ransomware"; }

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("level", self.Level);
    v("first", self.First, kOmitEmpty);
    v("since", self.Since);
    v("inherited", self.Inherited, kOmitEmpty);
    v("reasons", self.Reasons, kOmitEmpty);
    v("scrambled", self.Scrambled, kOmitEmpty);
    v("renamed", self.Renamed, kOmitEmpty);
    v("notes", self.Notes, kOmitEmpty);
    v("examples", self.Examples, kOmitEmpty);
  }
};

// A file or folder that could not be read or restored, with the reason.
struct Skip {
  std::string Path;
  std::string Reason;

  bool operator==(const Skip&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("path", self.Path);
    v("reason", self.Reason);
  }
};

// The snapshot summary.
struct Snapshot {
  std::string Name;
  ZonedTime Time;  // the run's start, in the device's local time
  std::string Device;
  uint32_t DeviceID = 0;
  std::vector<std::string> Roots;  // cleaned full paths
  int64_t Files = 0;
  int64_t Dirs = 0;
  int64_t Bytes = 0;
  int64_t Skipped = 0;
  int64_t NewBytes = 0;  // plain bytes of the chunks this run sent
  base::Duration Duration{0};
  bool Checked = false;  // examined by the ransomware detector
  std::optional<backup::Alert> Alert;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("name", self.Name);
    v("time", self.Time);
    v("device", self.Device);
    v("device_id", self.DeviceID);
    v("roots", self.Roots);
    v("files", self.Files);
    v("dirs", self.Dirs);
    v("bytes", self.Bytes);
    v("skipped", self.Skipped);
    v("new_bytes", self.NewBytes);
    v("duration", self.Duration);
    v("checked", self.Checked, kOmitEmpty);
    v("alert", self.Alert, kOmitEmpty);
  }
};

// One folder or file of a manifest. One-letter JSON keys keep millions of them small.
struct Entry {
  std::string Path;  // as found on the device
  bool Dir = false;
  int64_t Size = 0;
  int64_t ModTime = 0;              // Unix nanoseconds
  std::vector<std::string> Chunks;  // chunk ids in file order
  uint8_t Look = kLookUnjudged;

  bool operator==(const Entry&) const = default;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    using base::json::kOmitEmpty;
    v("p", self.Path);
    v("d", self.Dir, kOmitEmpty);
    v("s", self.Size, kOmitEmpty);
    v("m", self.ModTime, kOmitEmpty);
    v("c", self.Chunks, kOmitEmpty);
    v("x", self.Look, kOmitEmpty);
  }
};

// The full record: the summary's members, then every entry (folders before what they hold)
// and the unreadable files.
struct Manifest : Snapshot {
  std::vector<Entry> Entries;
  std::vector<Skip> Skips;

  // Builds the lookup tables by path and by parent once; later calls do nothing.
  void index();
  // Copies of the entries directly inside the folder, folders first, then by lower-cased
  // name; the empty folder gives the roots' own entries.
  std::vector<Entry> Children(std::string_view folder);
  // With no paths every entry; otherwise the entries that lie under at least one of the
  // paths, in manifest order, each once. The pointers are into this manifest.
  std::vector<const Entry*> Select(const std::vector<std::string>& paths) const;

 private:
  bool indexed_ = false;
  std::unordered_map<std::string, size_t> byPath_;
  std::unordered_map<std::string, std::vector<size_t>> children_;
};

// The name of a run that started at `start`: Unix nanoseconds, a hyphen, 8 random hex digits.
std::string newSnapshotName(base::Time start);

base::Bytes sealMeta(const Cipher& cipher, const Snapshot& snapshot);
// Fails with Open's errors, or "snapshot NAME: ..." when the summary's JSON does not read.
base::Result<Snapshot> OpenMeta(const Cipher& cipher, std::string_view name, base::ByteView blob);

// Sealed under the manifest's own name.
base::Bytes sealManifest(const Cipher& cipher, const Manifest& manifest);
// Decodes as it reads: no whole JSON document of the manifest is built in memory.
base::Result<Manifest> OpenManifest(const Cipher& cipher, std::string_view name,
                                    base::ByteView blob);

}  // namespace tarn::backup
