// Where a restore puts the files of a snapshot. In place, every file goes back to the path it
// had; below a destination folder, the chosen paths keep only what lies below their common
// folder (a single folder keeps its own name, a single file lands directly in the
// destination, a whole snapshot keeps its drive letters as folder names). A snapshot path that
// would land anywhere else is refused with the reason: a ".." element, an empty or "." name,
// a drive where a folder name is expected, a name that no file here can have, a path that is
// not a full path of this system (in place) or that lies outside the snapshot's folders (in
// place). Recorded names of this system map to their own bytes (SystemPath).
//
// Every mapped path comes with the folder it is written beneath: the destination, or in place
// the snapshot's folder that holds it. Nothing below that folder may be a symbolic link.
//
// A DestMapper is read-only once made; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarn::backup {

// Where one snapshot path is written: `path` lies in or is `beneath`; both are this system's
// own bytes. In place, `owner` is the account the backed-up folder belonged to: a link of its
// own on the way to `beneath` is followed where it leads to a folder of its own (a home that a
// link of its owner's leads to).
struct Mapped {
  std::string path;
  std::string beneath;
  std::optional<uint32_t> owner;
};

class DestMapper {
 public:
  // `paths` are the snapshot paths chosen (none: all), `destination` the folder below which
  // they go (empty: in place), `roots` the snapshot's folders.
  DestMapper(const std::vector<std::string>& paths, std::string destination,
             std::vector<std::string> roots);

  // The path a snapshot path is written to, or why it is refused. A folder may map to the
  // destination itself; a file never does.
  base::Result<Mapped> Map(std::string_view snapshot_path, bool dir) const;

 private:
  base::Result<Mapped> InPlace(std::string_view path, bool dir) const;

  std::string destination_;
  std::optional<std::string> base_;
  std::vector<std::string> roots_;
};

// The nearest folder that every path lies under (the folder part of the first path, going up),
// or nothing.
std::optional<std::string> CommonParent(const std::vector<std::string>& paths);

// Without a leading drive ("C:\x" gives "C\x") and leading separators.
std::string StripVolume(std::string_view path);

}  // namespace tarn::backup
