// The walk of a backup run: every folder and file below the chosen roots, depth first, each
// folder's own entry before what it holds, the names of a folder in byte order. Symbolic links
// are never followed, but for a root that links to a folder; names matching the exclusion
// patterns and folders of the skip set are passed over; a place reached twice (overlapping
// roots) is taken once. What cannot be read becomes a Skip with a reason for the user. What
// the folders above each root allow is recorded too, so that a restore can judge who could
// have read what lies below them.
//
// Pure functions over the file system; safe from any thread. A walk runs on its caller's
// thread and reports progress there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/snapshot.h"
#include "internal/base/context.h"

namespace tarn::backup {

// Names that no backup takes, before the caller's own patterns.
inline constexpr std::string_view kDefaultExcludes[] = {"$RECYCLE.BIN", "System Volume Information",
                                                        "Thumbs.db",    "desktop.ini",
                                                        "*.tmp",        "~$*",
                                                        ".DS_Store",    "pagefile.sys",
                                                        "hiberfil.sys", "swapfile.sys"};

// The reasons the walk gives for what it leaves out on purpose.
inline constexpr std::string_view kLinkLeftOut =
    "a symbolic link: a backup neither follows nor keeps links";
inline constexpr std::string_view kSpecialLeftOut =
    "a device, pipe or socket: it holds no content to back up";

// The most folders and files one walk takes: a file's place among the entries is kept in 32
// bits, which for millions of files halves the list of them.
inline constexpr size_t kMaxWalkEntries = UINT32_MAX - 1;

// The walk's result: entries in walk order, the positions of the file entries among them,
// what could not be read, the folders above each root that could be read, the sum of the file
// sizes, and how many roots could be read at all.
struct Scanned {
  std::vector<Entry> entries;
  std::vector<uint32_t> files;
  std::vector<Skip> skips;
  std::vector<Above> above;
  int64_t bytes = 0;
  size_t roots_read = 0;
};

struct WalkOptions {
  std::vector<std::string> roots;
  std::vector<std::string> exclude;    // patterns after the defaults
  std::vector<std::string> skip_dirs;  // folders never entered
  // Room made up front for this many entries and files (the last run's): a list of millions
  // that doubles as it grows holds its old and its new array at once.
  size_t expected_entries = 0;
  size_t expected_files = 0;
  // A tree of more entries than this (never more than kMaxWalkEntries) is refused.
  size_t max_entries = kMaxWalkEntries;
  // Called after every 500th file with the files and bytes found so far and that file's path.
  std::function<void(int64_t files, int64_t bytes, const std::string& path)> on_progress;
};

// Walks the roots; only the context's end stops it early, with the context's error, and a
// tree of more than max_entries folders and files, with an error that says so.
base::Result<Scanned> Scan(const base::Context& ctx, const WalkOptions& options);

// Whether a pattern matches the name (wildcards *, ? and [...], case-sensitive; a malformed
// pattern matches nothing) or equals it ignoring case. The first hit decides.
bool Excluded(std::string_view name, const std::vector<std::string>& patterns);

// Whether the wildcard pattern matches the whole name; false for a malformed pattern.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// The reason a Skip gives for a file error.
std::string SkipReason(const base::Error& err);

// The path in its simplest form: no repeated separators, no "." elements, ".." resolved
// where it can be, no trailing separator (a root keeps its own).
std::string CleanPath(std::string_view path);

}  // namespace tarn::backup
