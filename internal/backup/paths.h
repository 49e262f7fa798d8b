// Path rules of manifests, for Windows paths (drive letters, backslashes) and slash paths
// alike: '\' and '/' both separate. The key of a path decides identity in every lookup.
// Windows paths compare without letter case, as their file system does. Paths rooted at '/'
// come from file systems on which two names differing only in case are two files, so their
// keys and comparisons keep case; a key is decided by the path's own form, so a manifest made
// on either system reads the same everywhere. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarn::backup {

bool IsSep(char c);

// The path without trailing separators (a path of separators alone keeps its first one), in
// lower case unless the path is rooted at '/'.
std::string PathKey(std::string_view path);

// Without trailing separators, everything before the last separator, keeping that separator
// when it is the root's ("/x" gives "/", "C:\x" gives "C:\"); empty without a separator.
std::string ParentOf(std::string_view path);

// Without trailing separators, everything after the last separator.
std::string BaseOf(std::string_view path);
// The same as BaseOf, for listings.
inline std::string Base(std::string_view path) { return BaseOf(path); }

// Whether the path is the folder or lies inside it: the folder without trailing separators is
// a prefix of the path (ignoring case, except between paths rooted at '/') that ends at the
// path's end or at a separator.
bool Under(std::string_view path, std::string_view folder);

}  // namespace tarn::backup
