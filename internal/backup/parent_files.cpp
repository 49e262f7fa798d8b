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
  for (size_t i = 0; i < entries.size() && i < kNone; ++i) {
    Add(entries[i], static_cast<uint32_t>(i));
  }
  Seal();
}

void ParentFiles::Add(const Entry& e, uint32_t entry) {
  if (e.dir) return;
  const std::string key = PathKey(e.path);
  const auto [folder_key, name] = Split(key);
  // Beyond what a record holds (names of 64 KiB, 4 GiB of them, 4 billion files or folders)
  // the file is left out, and so only read again.
  if (name.size() > UINT16_MAX || names_.size() + name.size() > UINT32_MAX ||
      records_.size() >= kNone - 1 || folders_.size() >= kNone) {
    return;
  }
  auto [it, added] = folder_ids_.try_emplace(std::string(folder_key),
                                             static_cast<uint32_t>(folders_.size()));
  if (added) folders_.push_back(&it->first);
  records_.push_back({.name_at = static_cast<uint32_t>(names_.size()),
                      .folder = it->second,
                      .size = e.size,
                      .mod_time = e.mod_time,
                      .entry = entry,
                      .name_size = static_cast<uint16_t>(name.size()),
                      .look = e.look});
  names_ += name;
}

void ParentFiles::Seal() {
  table_.assign(TableSize(records_.size()), kNone);
  size_t kept = 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    const Record r = records_[i];
    uint32_t& slot = table_[Slot(r.folder, NameOf(r))];
    if (slot == kNone) {
      slot = static_cast<uint32_t>(kept);
      records_[kept++] = r;
    } else {
      records_[slot] = r;  // the later of two with one key, as a walk of the folder gives it
    }
  }
  records_.resize(kept);
  // The arrays grew by doubling as the snapshot was read; the run holds them to its end.
  records_.shrink_to_fit();
  names_.shrink_to_fit();
}

void ParentFiles::MarkLost(std::string_view path, uint32_t entry) {
  const uint32_t pos = FindPath(path);
  if (pos != kNone && records_[pos].entry == entry) records_[pos].lost = true;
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
          .look = r.look,
          .entry = r.entry,
          .lost = r.lost};
}

}  // namespace tarn::backup
