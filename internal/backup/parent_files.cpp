#include "internal/backup/parent_files.h"

#include "internal/backup/paths.h"

namespace tarn::backup {

ParentFiles::ParentFiles(const std::vector<Entry>& entries)
    : first_(entries.data()), positions_(entries.size()) {
  by_key_.reserve(entries.size());
  for (const Entry& e : entries) {
    if (e.dir) continue;
    std::string key = PathKey(e.path);
    std::string_view view = e.path;
    if (key != view) view = own_keys_.emplace_back(std::move(key));
    by_key_.insert_or_assign(view, &e);
  }
}

const Entry* ParentFiles::Find(std::string_view key) const {
  const auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

}  // namespace tarn::backup
