#include "internal/backup/read_access.h"

#include <algorithm>

#include "internal/backup/paths.h"

namespace tarn::backup {

ReadAccess::ReadAccess(const Manifest& manifest, Reader reader)
    : manifest_(manifest), reader_(std::move(reader)) {
  if (!manifest.Indexed()) {
    for (const Entry& e : manifest.entries) {
      if (e.dir) folders_.emplace(PathKey(e.path), &e);
    }
  }
  for (const Above& a : manifest.above) above_.emplace(PathKey(a.root), &a);
  for (const std::string& r : manifest.roots) roots_.insert(PathKey(r));
}

const Entry* ReadAccess::Folder(std::string_view path) const {
  const Entry* found = nullptr;
  if (manifest_.Indexed()) {
    found = manifest_.Find(path);
  } else if (auto it = folders_.find(PathKey(path)); it != folders_.end()) {
    found = it->second;
  }
  return found != nullptr && found->dir ? found : nullptr;
}

bool ReadAccess::Readable(const Entry& e) const {
  if (!Allows(e, e.dir ? 05 : 04)) return false;
  // Up through the snapshot's own folders to the backed-up one that holds the entry: each
  // one it could list, as a name in a folder it could only pass through was never its to find
  // (a backed-up folder's own path is known, so above it passing is enough)...
  std::string top = e.path;
  bool listed = !roots_.contains(PathKey(e.path));
  for (std::string up = ParentOf(e.path); !up.empty() && up != top;) {
    const Entry* folder = Folder(up);
    if (folder == nullptr) break;
    if (!Allows(*folder, listed ? 05 : 01)) return false;
    if (roots_.contains(PathKey(up))) listed = false;
    top = up;
    up = ParentOf(up);
  }
  // ...and on through what lay above it, which older snapshots did not record.
  const auto above = above_.find(PathKey(top));
  if (above == above_.end()) return false;
  return std::all_of(above->second->folders.begin(), above->second->folders.end(),
                     [&](const Entry& f) { return Allows(f, 01); });
}

// Whether the entry's recorded bits grant the reader all of `want` (read 4, write 2, search
// 1) in the one class the system would judge it by: owner, else group, else others.
bool ReadAccess::Allows(const Entry& e, uint32_t want) const {
  if (e.mode == 0) return false;
  uint32_t bits = e.mode & 07;
  if (reader_.user && *reader_.user == e.user) {
    bits = (e.mode >> 6) & 07;
  } else if (std::find(reader_.groups.begin(), reader_.groups.end(), e.group) !=
             reader_.groups.end()) {
    bits = (e.mode >> 3) & 07;
  }
  return (bits & want) == want;
}

}  // namespace tarn::backup
