// Path rules of manifests, for Windows paths (drive letters, backslashes) and slash paths
// alike. In a Windows path '\' and '/' both separate; in a path rooted at '/' only '/' does,
// and a backslash belongs to a name (see RecordPath). The key of a path decides identity in
// every lookup.
// Windows paths compare without letter case, as their file system does. Paths rooted at '/'
// come from file systems on which two names differing only in case are two files, so their
// keys and comparisons keep case; a key is decided by the path's own form, so a manifest made
// on either system reads the same everywhere. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn::backup {

bool IsSep(char c);
// The separators of the path: "/" when it is rooted at '/', else "\\/".
std::string_view SepsOf(std::string_view path);

// The path without trailing separators (a path of separators alone keeps its first one), in
// lower case unless the path is rooted at '/'.
std::string PathKey(std::string_view path);
// Whether keys of paths below `path` keep their case: then the names of one folder have keys
// of their own.
bool KeysKeepCase(std::string_view path);
// Whether PathKey(path) is the path itself (rooted at '/', no trailing separator): a lookup
// by key then needs no copy of it.
bool IsOwnKey(std::string_view path);

// Without trailing separators, everything before the last separator, keeping that separator
// when it is the root's ("/x" gives "/", "C:\x" gives "C:\"); empty without a separator.
std::string ParentOf(std::string_view path);

// Without trailing separators, everything after the last separator.
std::string BaseOf(std::string_view path);
// The folder's path with one separator at its end: what the paths of its entries start with.
inline std::string FolderPrefix(std::string_view folder) {
  return folder.ends_with('/') ? std::string(folder) : std::string(folder) + "/";
}
// The same as BaseOf, for listings.
inline std::string Base(std::string_view path) { return BaseOf(path); }

// Whether the path is the folder or lies inside it: the folder without trailing separators is
// a prefix of the path (ignoring case, except between paths rooted at '/') that ends at the
// path's end or at a separator.
bool Under(std::string_view path, std::string_view folder);

// How a path of this system (rooted at '/') is recorded in a manifest: as it is when it is
// valid UTF-8 without a backslash, which is every ordinary name; otherwise each backslash is
// written as two and each byte that is not part of valid UTF-8 as \xHH (lower-case hex), so
// that every name reads back byte for byte and the record stays text.
std::string RecordPath(std::string_view system_path);
// The bytes a recorded path stands for. A backslash that starts neither \\ nor \xHH stands for
// itself, as older records wrote it.
std::string SystemPath(std::string_view recorded);

}  // namespace tarn::backup
