#include "internal/backup/dest_map.h"

#include <algorithm>

#include "internal/backup/paths.h"
#include "internal/backup/walk.h"

namespace tarn::backup {
namespace {

std::string_view DropLeadingSeps(std::string_view p, std::string_view seps) {
  while (!p.empty() && seps.find(p.front()) != std::string_view::npos) p.remove_prefix(1);
  return p;
}

std::string_view DropTrailingSeps(std::string_view p, std::string_view seps) {
  while (!p.empty() && seps.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
  return p;
}

base::Error Refused(std::string_view why) { return base::Errorf("unsafe path: {}", why); }

// The names of a relative path (separated as `whole`, the snapshot path it comes from, is),
// each one checked and, in a path of this system, turned into its own bytes: none may be
// empty, "." or "..", none of this system's may hold a '/' or a NUL byte once decoded, and in
// a Windows path none may hold a colon, which there only ever follows a drive letter.
base::Result<std::vector<std::string>> NamesOf(std::string_view rel, std::string_view whole) {
  const bool windows = !whole.starts_with('/');
  const std::string_view seps = SepsOf(whole);
  std::vector<std::string> names;
  if (rel.empty()) return names;
  for (size_t i = 0;;) {
    const size_t sep = std::min(rel.find_first_of(seps, i), rel.size());
    std::string name(rel.substr(i, sep - i));
    if (!windows) name = SystemPath(name);
    if (name == "..") return base::Fail(Refused("it climbs out of its folder through \"..\""));
    if (name.empty() || name == ".") {
      return base::Fail(Refused("it holds an empty name or one that is \".\""));
    }
    if (windows && name.find(':') != std::string::npos) {
      return base::Fail(Refused("it names a drive where a folder was expected"));
    }
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      return base::Fail(Refused("it holds a name that no file can have"));
    }
    names.push_back(std::move(name));
    if (sep == rel.size()) return names;
    i = sep + 1;
  }
}

std::string Joined(std::string out, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!out.ends_with('/')) out += '/';
    out += name;
  }
  return out;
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
  return std::string(DropLeadingSeps(out, SepsOf(path)));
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

base::Result<Mapped> DestMapper::InPlace(std::string_view path, bool dir) const {
  if (path.empty() || path.front() != '/') {
    return base::Fail(Refused("it is not a full path on this system"));
  }
  auto names = NamesOf(DropLeadingSeps(path, "/"), path);
  if (!names) return base::Fail(names.error());
  // The innermost folder of the snapshot that holds the path: what lies below it is the
  // snapshot's, what lies above it the system's.
  const std::string* root = nullptr;
  for (const std::string& r : roots_) {
    if (Under(path, r) && (root == nullptr || r.size() > root->size())) root = &r;
  }
  if (root == nullptr) return base::Fail(Refused("it lies outside the backed-up folders"));
  // A file chosen on its own lies in its folder.
  const bool file_root = !dir && PathKey(path) == PathKey(*root);
  return Mapped{.path = Joined("/", *names),
                .beneath = SystemPath(file_root ? ParentOf(*root) : *root)};
}

base::Result<Mapped> DestMapper::Map(std::string_view path, bool dir) const {
  if (destination_.empty()) return InPlace(path, dir);
  std::string rel;
  if (base_ && Under(path, *base_)) {
    const std::string_view seps = SepsOf(path);
    rel = DropLeadingSeps(path.substr(DropTrailingSeps(*base_, seps).size()), seps);
  } else {
    rel = StripVolume(path);
  }
  auto names = NamesOf(rel, path);
  if (!names) return base::Fail(names.error());
  if (names->empty() && !dir) return base::Fail(Refused("it holds an empty name"));
  std::string out = Joined(destination_, *names);
  if (!Under(out, destination_)) return base::Fail(Refused("it lies outside the restore folder"));
  return Mapped{.path = std::move(out), .beneath = destination_};
}

}  // namespace tarn::backup
