// The files of a run in order, each found unchanged since the parent or to be read, decided a
// bounded way ahead of the copy's turn. Once a read has waited for the disk, the files to read
// are asked of the system as they are decided, before the copy gets to them: a tree whose data
// is not in the cache is otherwise read one wait for the disk after another. While reads find
// their files in the cache nothing is asked, as each ask opens the file once more: asking
// stops once the asker finds the files it asks for cached, until a read waits again.
//
// Used by the copy's thread alone, which changes an entry only once it was given out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "internal/backup/parent_files.h"
#include "internal/backup/read_ahead.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/walk.h"

namespace tarn::backup {

class DecidedFiles {
 public:
  struct File {
    size_t pos = 0;  // in the entries
    std::optional<ParentFiles::File> unchanged;  // the parent's record, if its chunks serve
    bool asked = false;
  };

  // Files decided ahead of the copy, and the most bytes asked for of those to read: what the
  // system's cache holds ahead, not this process. The copy takes small files at tens of
  // thousands a second, and a disk that serves other work too may take a good part of a
  // second for a read: the files asked for are that far ahead.
  static constexpr size_t kAheadFiles = 16384;
  static constexpr uint64_t kAheadBytes = 32 << 20;
  // Of a large file only its start is asked for; its reads are sequential from there.
  static constexpr uint64_t kAskedOfOne = 1 << 20;

  // Without a parent every file is to be read.
  DecidedFiles(const ParentFiles* parent, const Scanned& scanned)
      : parent_(parent), scanned_(scanned) {}

  // The next file; nothing past the last.
  std::optional<File> Next();
  // A read waited for the disk: the files to read are asked ahead from here.
  void ReadWaited();

 private:
  void Decide();
  // Asks for the decided files to read, in order, while the bytes asked ahead allow.
  void AskMore();

  const ParentFiles* parent_;
  const Scanned& scanned_;
  size_t next_ = 0;  // in scanned_.files: the first not decided
  std::deque<File> ahead_;
  size_t considered_ = 0;  // of ahead_, those at its front that were asked for where due
  uint64_t asked_bytes_ = 0;
  std::optional<ReadAhead> asker_;  // from the first read that waited
  bool asking_ = false;             // from a read that waited until the asker finds files cached
};

}  // namespace tarn::backup
