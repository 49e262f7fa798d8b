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

bool isSep(char c);

// The path without trailing separators (a path of separators alone keeps its first one), in
// lower case unless the path is rooted at '/'.
std::string pathKey(std::string_view path);

// Without trailing separators, everything before the last separator, keeping that separator
// when it is the root's ("/x" gives "/", "C:\x" gives "C:\"); empty without a separator.
std::string parentOf(std::string_view path);

// Without trailing separators, everything after the last separator.
std::string baseOf(std::string_view path);
// The same as baseOf, for listings.
inline std::string Base(std::string_view path) { return baseOf(path); }

// Whether the path is the folder or lies inside it: the folder without trailing separators is
// a prefix of the path (ignoring case, except between paths rooted at '/') that ends at the
// path's end or at a separator.
bool under(std::string_view path, std::string_view folder);

}  // namespace tarn::backup
