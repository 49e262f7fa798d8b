/*
 * Pure string rules that first settle a path's form by its leading '/', then take separators and
 * case handling from that form. Keys, parents, base names and containment all work on the path
 * with trailing separators trimmed. RecordPath and SystemPath are a separate pair, escaping a
 * system path into text and turning it back.
 */
#include "internal/backup/paths.h"

#include <fmt/format.h>

#include "internal/backup/unicode.h"
#include "internal/base/encoding.h"
#include "internal/base/utf8.h"

namespace tarn::backup {
namespace {

bool KeepsCase(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string_view TrimSeps(std::string_view path) {
  // Chosen once, before trimming: "/" trims to nothing, and an empty path would count as the
  // Windows form.
  const std::string_view seps = SepsOf(path);
  while (!path.empty() && seps.find(path.back()) != std::string_view::npos) path.remove_suffix(1);
  return path;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

size_t LastSep(std::string_view path) { return path.find_last_of(SepsOf(path)); }


}  // namespace

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string_view SepsOf(std::string_view path) { return KeepsCase(path) ? "/" : "\\/"; }

std::string PathKey(std::string_view path) {
  std::string_view trimmed = TrimSeps(path);
  // "/" must not become the empty key, which stands for the level above the roots.
  if (trimmed.empty() && !path.empty()) trimmed = path.substr(0, 1);
  return KeepsCase(path) ? std::string(trimmed) : LowerText(trimmed);
}

bool KeysKeepCase(std::string_view path) { return KeepsCase(path); }

// The first test also keeps back() off an empty path. "/" gives false though it is its own key,
// which costs a caller only the copy.
bool IsOwnKey(std::string_view path) { return KeepsCase(path) && path.back() != '/'; }

std::string ParentOf(std::string_view path) {
  const std::string_view p = TrimSeps(path);
  const size_t sep = LastSep(p);
  // "C:\" ends here too, as trimming leaves "C:" with no separator.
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
  // The next character decides: "C:\Users\Anna" matches the 12 characters of "C:\Users\Ann", but
  // 'a' follows. Folder "/" trims to nothing, so the path's own leading '/' is the separator
  // found.
  return same && (path.size() == f.size() ||
                  SepsOf(path).find(path[f.size()]) != std::string_view::npos);
}

std::string RecordPath(std::string_view system_path) {
  std::string out;
  out.reserve(system_path.size());
  for (size_t i = 0; i < system_path.size();) {
    const base::Rune r = base::DecodeRune(system_path, i);
    if (r.length == 0) {
      // Escapes one byte, then decodes afresh from the next, so a valid character after a broken
      // byte stays readable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(system_path[i++]));
      continue;
    }
    // Without the doubling, a name holding the four characters \xff would read back as one byte.
    if (system_path[i] == '\\') out += '\\';
    out.append(system_path.substr(i, r.length));
    i += r.length;
  }
  return out;
}

std::string SystemPath(std::string_view recorded) {
  std::string out;
  out.reserve(recorded.size());
  for (size_t i = 0; i < recorded.size(); ++i) {
    const std::string_view rest = recorded.substr(i);
    // Tested before \x, so that a doubled backslash followed by "xff" gives back the backslash and
    // plain text.
    if (rest.starts_with("\\\\")) {
      out += '\\';
      ++i;
    } else if (rest.size() >= 4 && rest.starts_with("\\x") && base::HexValue(rest[2]) >= 0 &&
               base::HexValue(rest[3]) >= 0) {
      // For \xfe this is 15 * 16 + 14 = 254; the loop's own step takes the fourth character.
      out += static_cast<char>(base::HexValue(rest[2]) * 16 + base::HexValue(rest[3]));
      i += 3;
    } else {
      out += recorded[i];
    }
  }
  return out;
}

}  // namespace tarn::backup
