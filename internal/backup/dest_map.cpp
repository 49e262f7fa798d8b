#include "internal/backup/dest_map.h"

#include <algorithm>

#include "internal/backup/paths.h"
#include "internal/backup/walk.h"

namespace tarn::backup {
namespace {

std::string_view DropLeadingSeps(std::string_view p) {
  while (!p.empty() && IsSep(p.front())) p.remove_prefix(1);
  return p;
}

std::string_view DropTrailingSeps(std::string_view p) {
  while (!p.empty() && IsSep(p.back())) p.remove_suffix(1);
  return p;
}

base::Error Refused(std::string_view why) { return base::Errorf("unsafe path: {}", why); }

// The names of a relative path, each one checked: none may be empty, "." or "..", and in a
// Windows path (one not rooted at "/") none may hold a colon, which there only ever follows
// a drive letter.
base::Result<std::vector<std::string_view>> NamesOf(std::string_view rel, bool windows) {
  std::vector<std::string_view> names;
  if (rel.empty()) return names;
  for (size_t i = 0;;) {
    size_t sep = i;
    while (sep < rel.size() && !IsSep(rel[sep])) ++sep;
    const std::string_view name = rel.substr(i, sep - i);
    if (name == "..") return base::Fail(Refused("it climbs out of its folder through \"..\""));
    if (name.empty() || name == ".") {
      return base::Fail(Refused("it holds an empty name or one that is \".\""));
    }
    if (windows && name.find(':') != std::string_view::npos) {
      return base::Fail(Refused("it names a drive where a folder was expected"));
    }
    names.push_back(name);
    if (sep == rel.size()) return names;
    i = sep + 1;
  }
}

}  // namespace

std::optional<std::string> CommonParent(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::nullopt;
  for (std::string folder = ParentOf(paths.front()); !folder.empty();) {
    if (std::all_of(paths.begin(), paths.end(),
                    [&](const std::string& p) { return Under(p, folder); })) {
      return folder;
    }
    std::string up = ParentOf(folder);
    if (up == folder) break;
    folder = std::move(up);
  }
  return std::nullopt;
}

std::string StripVolume(std::string_view path) {
  std::string out(path);
  if (out.size() >= 2 && out[1] == ':') out.erase(1, 1);
  return std::string(DropLeadingSeps(out));
}

DestMapper::DestMapper(const std::vector<std::string>& paths, std::string destination,
                       std::vector<std::string> roots)
    : destination_(std::move(destination)), roots_(std::move(roots)) {
  if (destination_.empty()) return;
  destination_ = CleanPath(destination_);
  if (paths.size() == 1) {
    base_ = ParentOf(paths.front());
  } else if (paths.size() > 1) {
    base_ = CommonParent(paths);
  }
  if (base_ && base_->empty()) base_.reset();
}

base::Result<std::string> DestMapper::InPlace(std::string_view path) const {
  if (path.empty() || path.front() != '/') {
    return base::Fail(Refused("it is not a full path on this system"));
  }
  if (auto names = NamesOf(DropLeadingSeps(path), false); !names) {
    return base::Fail(names.error());
  }
  if (std::none_of(roots_.begin(), roots_.end(),
                   [&](const std::string& root) { return Under(path, root); })) {
    return base::Fail(Refused("it lies outside the backed-up folders"));
  }
  return std::string(path);
}

base::Result<std::string> DestMapper::Map(std::string_view path, bool dir) const {
  if (destination_.empty()) return InPlace(path);
  std::string rel;
  if (base_ && Under(path, *base_)) {
    rel = DropLeadingSeps(path.substr(DropTrailingSeps(*base_).size()));
  } else {
    rel = StripVolume(path);
  }
  auto names = NamesOf(rel, !path.starts_with('/'));
  if (!names) return base::Fail(names.error());
  if (names->empty() && !dir) return base::Fail(Refused("it holds an empty name"));
  std::string out = destination_;
  for (const auto& name : *names) {
    if (!out.ends_with('/')) out += '/';
    out += name;
  }
  if (!Under(out, destination_)) return base::Fail(Refused("it lies outside the restore folder"));
  return out;
}

}  // namespace tarn::backup
