#include "internal/backup/parent_files.h"

#include <bit>
#include <functional>

#include "internal/backup/paths.h"

namespace tarn::backup {
namespace {

// Slots for `n` keys: at most two thirds taken, so that a probe ends after a few steps.
size_t TableSize(size_t n) { return n == 0 ? 0 : std::bit_ceil(n + n / 2 + 1); }

}  // namespace

ParentFiles::ParentFiles(const std::vector<Entry>& entries) {
  size_t files = 0;
  size_t ids = 0;
  size_t bytes = 0;
  for (const Entry& e : entries) {
    if (e.dir) continue;
    ++files;
    ids += e.chunks.size();
    bytes += e.path.size();
  }
  // Sized once: growing by doubling would, for a moment, hold the old arrays beside the new.
  records_.reserve(files);
  chunks_.reserve(ids);
  bytes_.reserve(bytes);
  table_.assign(TableSize(files), kNone);
  for (const Entry& e : entries) {
    if (e.dir) continue;
    const std::string key = PathKey(e.path);
    Record r{.key_at = bytes_.size(),
             .chunks_at = chunks_.size(),
             .size = e.size,
             .mod_time = e.mod_time,
             .key_size = static_cast<uint32_t>(key.size()),
             .path_size = key == e.path ? 0 : static_cast<uint32_t>(e.path.size()),
             .chunk_count = static_cast<uint32_t>(e.chunks.size()),
             .look = e.look};
    bytes_ += key;
    if (r.path_size != 0) bytes_ += e.path;
    chunks_.insert(chunks_.end(), e.chunks.begin(), e.chunks.end());
    uint32_t& slot = table_[Slot(key)];
    if (slot == kNone) {
      slot = static_cast<uint32_t>(records_.size());
      records_.push_back(r);
    } else {
      records_[slot] = r;  // the later of two with one key, as a walk of the folder gives it
    }
  }
}

size_t ParentFiles::Slot(std::string_view key) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
    const uint32_t pos = table_[i];
    if (pos == kNone || KeyOf(records_[pos]) == key) return i;
  }
}

uint32_t ParentFiles::Find(std::string_view key) const {
  return table_.empty() ? kNone : table_[Slot(key)];
}

uint32_t ParentFiles::FindPath(std::string_view path) const {
  return IsOwnKey(path) ? Find(path) : Find(PathKey(path));
}

ParentFiles::File ParentFiles::At(uint32_t pos) const {
  const Record& r = records_[pos];
  const std::string_view key = KeyOf(r);
  return {.path = r.path_size == 0 ? key : std::string_view(key.data() + key.size(), r.path_size),
          .size = r.size,
          .mod_time = r.mod_time,
          .chunks = {chunks_.data() + r.chunks_at, r.chunk_count},
          .look = r.look};
}

}  // namespace tarn::backup
