#include "internal/backup/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_set>

#include "internal/backup/files.h"
#include "internal/backup/folders_ahead.h"
#include "internal/backup/paths.h"
#include "internal/backup/unicode.h"
#include "internal/base/system_error.h"
#include "internal/base/utf8.h"

namespace tarn::backup {
namespace {

constexpr int64_t kScanReportEvery = 500;

// One code point of a name or pattern; an invalid byte stands for itself.
char32_t NextRune(std::string_view s, size_t& i) {
  const base::Rune r = base::DecodeRune(s, i);
  if (r.length == 0) return static_cast<unsigned char>(s[i++]);
  i += r.length;
  return r.value;
}

// Reads one character of a class ("\x" escapes it); false at the pattern's end.
bool ClassChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == ']' || p[i] == '-') return false;
  if (p[i] == '\\') {
    if (++i >= p.size()) return false;
  }
  out = NextRune(p, i);
  return true;
}

// Matches the class that starts after '[' at p[i] against r; i then stands behind ']'.
// Nothing when the class is malformed.
std::optional<bool> MatchClass(std::string_view p, size_t& i, char32_t r) {
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  for (int n = 0;; ++n) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      ++i;
      return matched != negated;
    }
    char32_t lo = 0;
    if (!ClassChar(p, i, lo)) return std::nullopt;
    char32_t hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!ClassChar(p, i, hi) || hi < lo) return std::nullopt;
    }
    if (lo <= r && r <= hi) matched = true;
  }
}

// Whether the pattern is well formed: every class closed and valid, no trailing escape.
bool WellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (!MatchClass(p, i, 0)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Matching with backtracking to the last star, as shell patterns do.
bool MatchFrom(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = ++pi;
      star_s = si;
      continue;
    }
    if (pi < p.size()) {
      size_t next_p = pi;
      size_t next_s = si;
      const char32_t r = NextRune(s, next_s);
      bool ok = false;
      if (p[pi] == '?') {
        ok = true;
        ++next_p;
      } else if (p[pi] == '[') {
        ++next_p;
        ok = MatchClass(p, next_p, r).value_or(false);
      } else {
        if (p[pi] == '\\') ++next_p;
        ok = NextRune(p, next_p) == r;
      }
      if (ok) {
        pi = next_p;
        si = next_s;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    NextRune(s, star_s);
    si = star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// The entry of a folder or file: its path as a manifest records it, and its bits and owner
// when `info` is of what the entry is (not of a link to it, say).
Entry Recorded(const std::string& path, const FileInfo& info, bool dir) {
  Entry e{.path = RecordPath(path), .dir = dir};
  if (info.kind == (dir ? FileKind::kDir : FileKind::kFile)) {
    e.mode = info.mode;
    e.user = info.user;
    e.group = info.group;
  }
  return e;
}

template <class T>
void ShrinkIfLoose(std::vector<T>& list) {
  if (list.capacity() - list.size() > list.size() / 8) list.shrink_to_fit();
}

class Walker {
 public:
  Walker(const base::Context& ctx, const WalkOptions& options)
      : ctx_(ctx),
        options_(options),
        max_entries_(std::min(options.max_entries, kMaxWalkEntries)) {
    for (auto p : kDefaultExcludes) patterns_.emplace_back(p);
    patterns_.insert(patterns_.end(), options.exclude.begin(), options.exclude.end());
    for (const auto& dir : options.skip_dirs) skip_.insert(PathKey(CleanPath(dir)));
    for (const auto& root : options.roots) root_parents_.insert(PathKey(ParentOf(CleanPath(root))));
  }

  base::Result<Scanned> Run() {
    out_.entries.reserve(options_.expected_entries);
    out_.files.reserve(options_.expected_files);
    for (const auto& given : options_.roots) {
      const std::string root = CleanPath(given);
      auto info = StatFile(root);
      if (info && info->kind == FileKind::kLink) info = RootLinkTarget(root);
      if (!info) {
        out_.skips.push_back({root, SkipReason(info.error())});
      } else if (info->kind == FileKind::kDir) {
        auto listed = Folder(root, true);
        if (!listed) return base::Fail(listed.error());
        if (*listed) {
          ++out_.roots_read;
          out_.above.push_back(AboveOf(root));
        }
      } else if (info->kind == FileKind::kFile) {
        ++out_.roots_read;
        out_.above.push_back(AboveOf(root));
        if (seen_.insert(PathKey(root)).second) {
          if (auto added = AddFile(root, *info); !added) return base::Fail(added.error());
        }
      }
    }
    return std::move(out_);
  }

 private:
  // A chosen folder may be a link to the real one (a Documents folder kept on another
  // drive): such a root is walked under its own name. A link to anything else is not.
  static base::Result<FileInfo> RootLinkTarget(const std::string& root) {
    std::error_code ec;
    if (std::filesystem::is_directory(root, ec)) return FileInfo{.kind = FileKind::kDir};
    if (ec) return base::Fail(base::ErrnoError("stat " + root, ec.value()));
    return base::Fail(base::Error("a link that does not lead to a folder"));
  }

  // The folders a root's path passes through, as they are now, and those above the place it
  // really lies in where a link on the way leads elsewhere: reaching it takes all of them.
  static Above AboveOf(const std::string& root) {
    Above above{.root = RecordPath(root)};
    std::unordered_set<std::string> taken;
    auto add_up_to = [&](const std::string& path) {
      std::vector<std::string> chain;
      for (std::string up = ParentOf(path); !up.empty();) {
        chain.push_back(up);
        std::string next = ParentOf(up);
        if (next == up) break;
        up = std::move(next);
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!taken.insert(*it).second) continue;
        // What cannot be read is recorded without bits: closed to everyone but the administrator.
        const FileInfo info = StatTarget(*it).value_or(FileInfo{});
        above.folders.push_back(Recorded(*it, info, true));
      }
    };
    add_up_to(root);
    std::error_code ec;
    const auto real = std::filesystem::canonical(root, ec);
    if (!ec) add_up_to(real.string());
    return above;
  }

  // Whether the folder could be listed (a folder passed over counts as listed).
  base::Result<bool> Folder(const std::string& path, bool root) {
    if (auto err = ctx_.Err()) return base::Fail(*err);
    const std::string key = PathKey(path);
    if (!root && !Enters(path)) return true;
    if (!seen_.insert(key).second) return true;
    // A root reached through a link is recorded as the folder it leads to, which is walked.
    auto info = root ? StatTarget(path) : StatFile(path);
    // A folder below a root that became a link since its folder was listed is left out as
    // any link is; it is opened without following one, as it may become one after this look.
    if (!root && info && info->kind == FileKind::kLink) {
      out_.skips.push_back({path, std::string(kLinkLeftOut)});
      return true;
    }
    if (auto taken = Take(Recorded(path, info.value_or(FileInfo{}), true)); !taken) {
      return base::Fail(taken.error());
    }
    const long blocks_before = ahead_ && ahead_->Running() ? -1 : BlocksReadByThisThread();
    auto opened = OpenIn(path, root);
    auto listed = opened ? opened->List() : base::Fail(opened.error());
    if (ahead_) ahead_->Entered();
    if (!listed) {
      out_.skips.push_back({path, SkipReason(listed.error())});
      return false;
    }
    // Closed while a subfolder is walked and opened again for the files after it: a walk
    // holds one folder open however deep the tree, as a tree deeper than the descriptors
    // left to the process is still walked whole.
    std::optional<OpenFolder> folder(std::move(*opened));
    // A file is met twice only in a folder that holds a chosen file, or where two names fold
    // to one key: only there are the files' keys kept, which for millions of files would be
    // the largest thing the walk holds.
    const bool keep_keys = !KeysKeepCase(path) || root_parents_.contains(key);
    SortByName(*listed);
    const std::string prefix = FolderPrefix(path);
    levels_.push_back({&*listed, 0, &path});
    const LevelGuard level(levels_);
    if (blocks_before >= 0 && BlocksReadByThisThread() != blocks_before) ListAhead();
    for (size_t i = 0; i < listed->size(); ++i) {
      const DirEntry& e = (*listed)[i];
      levels_.back().next = i + 1;
      const std::string child = prefix + e.name;
      if (e.kind == FileKind::kDir) {
        folder.reset();
        if (auto r = Folder(child, false); !r) return base::Fail(r.error());
        continue;
      }
      if (auto err = ctx_.Err()) return base::Fail(*err);
      if (Excluded(e.name, patterns_)) continue;
      if (keep_keys && !seen_.insert(PathKey(child)).second) continue;
      // Links are never followed and devices, pipes and sockets hold nothing to keep; both are
      // listed as left out, so that a run never says it took everything when it did not.
      if (e.kind != FileKind::kFile) {
        const bool link = e.kind == FileKind::kLink;
        out_.skips.push_back({child, std::string(link ? kLinkLeftOut : kSpecialLeftOut)});
        continue;
      }
      auto info = StatIn(folder, path, root, e.name);
      if (!info) {
        out_.skips.push_back({child, SkipReason(info.error())});
      } else if (info->kind == FileKind::kFile) {
        if (auto added = AddFile(child, *info); !added) return base::Fail(added.error());
      }
    }
    return true;
  }

  // Whether the walk enters a folder it meets in a listing.
  bool Enters(const std::string& path) const {
    return !Excluded(BaseOf(path), patterns_) && !skip_.contains(PathKey(path));
  }

  // A listing read the disk: the folders the walk enters next are listed ahead of it, those
  // of the folder just listed first, then those after each folder it is in, innermost first.
  // No more of them than the tasks may list ahead: a very wide tree costs each start no more
  // than that, and what lies further is met again by a later start.
  void ListAhead() {
    const FoldersAhead::Enters enters = [this](const std::string& path) { return Enters(path); };
    if (!ahead_) ahead_.emplace(enters);
    std::vector<std::string> next;
    for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
      FoldersAhead::AddEntered(*level->folder, *level->entries, level->next, enters, next);
    }
    ahead_->Start(std::move(next));
  }

  // A folder the walk enters: a root may be a link to the real one, a folder below one not.
  static base::Result<OpenFolder> OpenIn(const std::string& path, bool root) {
    return root ? OpenFolder::Open(path) : OpenFolder::OpenNotLink(path);
  }

  // The entry `name` of the folder at `path`, which is opened again when it was closed.
  static base::Result<FileInfo> StatIn(std::optional<OpenFolder>& folder, const std::string& path,
                                       bool root, const std::string& name) {
    if (!folder) {
      auto opened = OpenIn(path, root);
      if (!opened) return base::Fail(opened.error());
      folder.emplace(std::move(*opened));
    }
    return folder->Stat(name);
  }

  // Appends the entry, unless the walk already holds as many as it may.
  base::Result<void> Take(Entry e) {
    if (out_.entries.size() >= max_entries_) {
      return base::Fail(base::Error(fmt::format(
          "the chosen folders hold more than {} folders and files, more than one backup can take",
          max_entries_)));
    }
    out_.entries.push_back(std::move(e));
    return {};
  }

  base::Result<void> AddFile(const std::string& path, const FileInfo& info) {
    const auto position = static_cast<uint32_t>(out_.entries.size());
    Entry e = Recorded(path, info, false);
    if (info.links > 1) {
      // Names of one file share a number, so that a restore gives it its names back.
      e.link = links_.try_emplace({info.device, info.inode}, links_.size() + 1).first->second;
    }
    e.size = info.size;
    e.mod_time =
        std::chrono::duration_cast<std::chrono::nanoseconds>(info.mod_time.time_since_epoch())
            .count();
    if (auto taken = Take(std::move(e)); !taken) return taken;
    out_.files.push_back(position);
    out_.bytes += info.size;
    const auto found = static_cast<int64_t>(out_.files.size());
    if (found % kScanReportEvery == 0 && options_.on_progress) {
      options_.on_progress(found, out_.bytes, path);
    }
    return {};
  }

  const base::Context& ctx_;
  const WalkOptions& options_;
  const size_t max_entries_;
  std::vector<std::string> patterns_;
  std::unordered_set<std::string> skip_;
  std::unordered_set<std::string> seen_;  // folders walked and files met where kept
  std::unordered_set<std::string> root_parents_;  // keys of the folders holding a root
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> links_;  // device and inode: link number
  Scanned out_;
  // The folders being walked, outermost first: the listing of each and the entry after the
  // one walked now.
  struct Level {
    const std::vector<DirEntry>* entries;
    size_t next;
    const std::string* folder;
  };
  struct LevelGuard {
    std::vector<Level>& levels;
    ~LevelGuard() { levels.pop_back(); }
  };
  std::vector<Level> levels_;
  std::optional<FoldersAhead> ahead_;  // from the first listing that read the disk
};

}  // namespace

base::Result<Scanned> Scan(const base::Context& ctx, const WalkOptions& options) {
  auto scanned = Walker(ctx, options).Run();
  if (!scanned) return scanned;
  // The lists grew by doubling where no earlier count said how long they get: they stay to
  // the end of the run, so the room they do not use goes back now, with the walk's own sets
  // gone and little else held.
  ShrinkIfLoose(scanned->entries);
  ShrinkIfLoose(scanned->files);
  return scanned;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  return WellFormed(pattern) && MatchFrom(pattern, name);
}

bool Excluded(std::string_view name, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    return WildcardMatch(p, name) || EqualFold(p, name);
  });
}

std::string SkipReason(const base::Error& err) {
  switch (base::ErrnoOf(err)) {
    case EACCES:
    case EPERM:
      return "access denied";
    case EBUSY:
      return "in use by another program";
    case ENOENT:
      return "removed during the backup";
    default:
      return err.Text();
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const std::string_view part =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    i = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing lies above the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace tarn::backup
