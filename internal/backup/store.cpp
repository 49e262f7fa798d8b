/*
 * Turns listed snapshots into JSON and back, checks ids and snapshot names, orders those names and
 * makes folder names from device names. Both JSON directions pass through one private text form.
 * The character tests compare ASCII ranges, so the locale plays no part.
 */
#include "internal/backup/store.h"

namespace tarn::backup {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Empty text passes, so callers check the length themselves.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool KeptInFolderName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

// The JSON form of a SnapshotBlob, with the summary as Base64 text.
struct SnapshotBlobText {
  std::string name;
  std::string meta;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
    v("meta", self.meta);
  }
};

}  // namespace

boost::json::value TarnToJson(const SnapshotBlob& s) {
  return base::json::ToValue(SnapshotBlobText{s.name, base::Base64Encode(s.meta)});
}

base::Result<void> TarnFromJson(const boost::json::value& v, SnapshotBlob& out) {
  SnapshotBlobText text;
  if (auto r = base::json::FromValue(v, text); !r) return r;
  auto meta = base::Base64Decode(text.meta);
  if (!meta) return base::Fail(base::Errorf("json: member \"meta\": {}", meta.error()));
  // Assigned only once both steps have succeeded: on an error the caller's value stays as it was.
  out = SnapshotBlob{std::move(text.name), std::move(*meta)};
  return {};
}

bool ValidID(std::string_view id) { return id.size() == 64 && AllOf(id, IsLowerHex); }

bool ValidName(std::string_view name) {
  // Splits at the first hyphen; a second one falls into the random part, where IsLowerHex refuses
  // it.
  const size_t hyphen = name.find('-');
  if (hyphen == std::string_view::npos) return false;
  const std::string_view time = name.substr(0, hyphen);
  const std::string_view random = name.substr(hyphen + 1);
  return time.size() >= 1 && time.size() <= 20 && AllOf(time, IsDigit) && random.size() >= 4 &&
         random.size() <= 16 && AllOf(random, IsLowerHex);
}

bool SnapshotLess(std::string_view a, std::string_view b) {
  const size_t ta = a.find('-');
  const size_t tb = b.find('-');
  const size_t la = ta == std::string_view::npos ? a.size() : ta;
  const size_t lb = tb == std::string_view::npos ? b.size() : tb;
  // Fewer digits sort first: "99-abcd" comes before "100-abcd" (2 < 3), which plain text order
  // would reverse. A name without a hyphen counts whole as its time.
  if (la != lb) return la < lb;
  return a < b;
}

std::string Sanitize(std::string_view name) {
  std::string kept;
  for (char c : name) {
    // The bytes of non-ASCII letters fall outside these ranges and vanish: "Zoë PC" becomes "Zo
    // PC".
    if (KeptInFolderName(c)) kept += c;
  }
  const size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "device";
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  // Tested after the trim, so that " .. " is caught too.
  if (kept == "." || kept == "..") return "device";
  // Cut last, so that the cut never empties a name. Dots or blanks at the cut never end a
  // folder's name (which Windows would drop): "-" and the node id follow.
  if (kept.size() > 48) kept.resize(48);
  return kept;
}

}  // namespace tarn::backup
