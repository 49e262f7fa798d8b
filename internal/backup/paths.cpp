#include "internal/backup/paths.h"

#include "internal/backup/unicode.h"

namespace tarn::backup {
namespace {

bool KeepsCase(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string_view TrimSeps(std::string_view path) {
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  return path;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t LastSep(std::string_view path) { return path.find_last_of("\\/"); }

}  // namespace

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string PathKey(std::string_view path) {
  std::string_view trimmed = TrimSeps(path);
  // "/" must not become the empty key, which stands for the level above the roots.
  if (trimmed.empty() && !path.empty()) trimmed = path.substr(0, 1);
  return KeepsCase(path) ? std::string(trimmed) : LowerText(trimmed);
}

std::string ParentOf(std::string_view path) {
  const std::string_view p = TrimSeps(path);
  const size_t sep = LastSep(p);
  if (sep == std::string_view::npos) return {};
  const bool root_sep = sep == 0 || (sep == 2 && p[1] == ':' && IsDriveLetter(p[0]));
  return std::string(p.substr(0, root_sep ? sep + 1 : sep));
}

std::string BaseOf(std::string_view path) {
  const std::string_view p = TrimSeps(path);
  const size_t sep = LastSep(p);
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

bool Under(std::string_view path, std::string_view folder) {
  const std::string_view f = TrimSeps(folder);
  if (path.size() < f.size()) return false;
  const std::string_view head = path.substr(0, f.size());
  const bool same = (KeepsCase(path) && KeepsCase(folder)) ? head == f : EqualFold(head, f);
  return same && (path.size() == f.size() || IsSep(path[f.size()]));
}

}  // namespace tarn::backup
