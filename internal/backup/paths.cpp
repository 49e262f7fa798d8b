#include "internal/backup/paths.h"

#include "internal/backup/unicode.h"

namespace tarn::backup {
namespace {

bool keepsCase(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string_view trimSeps(std::string_view path) {
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  return path;
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t lastSep(std::string_view path) { return path.find_last_of("\\/"); }

}  // namespace

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string pathKey(std::string_view path) {
  std::string_view trimmed = trimSeps(path);
  // "/" must not become the empty key, which stands for the level above the roots.
  if (trimmed.empty() && !path.empty()) trimmed = path.substr(0, 1);
  return keepsCase(path) ? std::string(trimmed) : lowerText(trimmed);
}

std::string parentOf(std::string_view path) {
  const std::string_view p = trimSeps(path);
  const size_t sep = lastSep(p);
  if (sep == std::string_view::npos) return {};
  const bool rootSep = sep == 0 || (sep == 2 && p[1] == ':' && isDriveLetter(p[0]));
  return std::string(p.substr(0, rootSep ? sep + 1 : sep));
}

std::string baseOf(std::string_view path) {
  const std::string_view p = trimSeps(path);
  const size_t sep = lastSep(p);
  return std::string(sep == std::string_view::npos ? p : p.substr(sep + 1));
}

bool under(std::string_view path, std::string_view folder) {
  const std::string_view f = trimSeps(folder);
  if (path.size() < f.size()) return false;
  const std::string_view head = path.substr(0, f.size());
  const bool same = (keepsCase(path) && keepsCase(folder)) ? head == f : equalFold(head, f);
  return same && (path.size() == f.size() || isSep(path[f.size()]));
}

}  // namespace tarn::backup
