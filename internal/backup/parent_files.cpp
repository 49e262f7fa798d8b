#include "internal/backup/parent_files.h"

#include <bit>
#include <functional>

#include "internal/backup/paths.h"

namespace tarn::backup {
namespace {

// Slots for `n` keys: at most two thirds taken, so that a probe ends after a few steps.
size_t TableSize(size_t n) { return n == 0 ? 0 : std::bit_ceil(n + n / 2 + 1); }

// The key's folder, up to and with its last separator, and its name: two keys are equal
// exactly when both parts are.
std::pair<std::string_view, std::string_view> Split(std::string_view key) {
  const size_t sep = key.find_last_of(SepsOf(key));
  const size_t cut = sep == std::string_view::npos ? 0 : sep + 1;
  return {key.substr(0, cut), key.substr(cut)};
}

size_t FileHash(uint32_t folder, std::string_view name) {
  return std::hash<std::string_view>{}(name) ^ (folder * size_t{0x9E3779B97F4A7C15});
}

}  // namespace

std::string ParentFiles::File::Key() const {
  std::string key(folder);
  key += name;
  return key;
}

ParentFiles::ParentFiles(const std::vector<Entry>& entries) {
  size_t files = 0;
  size_t ids = 0;
  size_t name_bytes = 0;  // of the paths' names: their keys' differ at most by letter case
  for (const Entry& e : entries) {
    if (e.dir) continue;
    ++files;
    ids += e.chunks.size();
    name_bytes += Split(e.path).second.size();
  }
  // Sized once: growing by doubling would, for a moment, hold the old arrays beside the new.
  records_.reserve(files);
  chunks_.reserve(ids);
  names_.reserve(name_bytes);
  table_.assign(TableSize(files), kNone);
  for (const Entry& e : entries) {
    if (e.dir) continue;
    const std::string key = PathKey(e.path);
    const auto [folder_key, name] = Split(key);
    auto [it, added] = folder_ids_.try_emplace(std::string(folder_key),
                                               static_cast<uint32_t>(folders_.size()));
    if (added) folders_.push_back(&it->first);
    const Record r{.name_at = names_.size(),
                   .chunks_at = chunks_.size(),
                   .size = e.size,
                   .mod_time = e.mod_time,
                   .folder = it->second,
                   .name_size = static_cast<uint32_t>(name.size()),
                   .chunk_count = static_cast<uint32_t>(e.chunks.size()),
                   .look = e.look};
    names_ += name;
    chunks_.insert(chunks_.end(), e.chunks.begin(), e.chunks.end());
    uint32_t& slot = table_[Slot(r.folder, name)];
    if (slot == kNone) {
      slot = static_cast<uint32_t>(records_.size());
      records_.push_back(r);
    } else {
      records_[slot] = r;  // the later of two with one key, as a walk of the folder gives it
    }
  }
}

size_t ParentFiles::Slot(uint32_t folder, std::string_view name) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = FileHash(folder, name) & mask;; i = (i + 1) & mask) {
    const uint32_t pos = table_[i];
    if (pos == kNone) return i;
    const Record& r = records_[pos];
    if (r.folder == folder && NameOf(r) == name) return i;
  }
}

uint32_t ParentFiles::Find(std::string_view key) const {
  if (table_.empty()) return kNone;
  const auto [folder_key, name] = Split(key);
  const auto folder = folder_ids_.find(folder_key);
  return folder == folder_ids_.end() ? kNone : table_[Slot(folder->second, name)];
}

uint32_t ParentFiles::FindPath(std::string_view path) const {
  return IsOwnKey(path) ? Find(path) : Find(PathKey(path));
}

ParentFiles::File ParentFiles::At(uint32_t pos) const {
  const Record& r = records_[pos];
  return {.folder = *folders_[r.folder],
          .name = NameOf(r),
          .size = r.size,
          .mod_time = r.mod_time,
          .chunks = {chunks_.data() + r.chunks_at, r.chunk_count},
          .look = r.look};
}

}  // namespace tarn::backup
