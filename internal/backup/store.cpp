#include "internal/backup/store.h"

namespace tarn::backup {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool keptInFolderName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

// The JSON form of a SnapshotBlob, with the summary as Base64 text.
struct SnapshotBlobText {
  std::string Name;
  std::string Meta;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.Name);
    v("meta", self.Meta);
  }
};

}  // namespace

boost::json::value TarnToJson(const SnapshotBlob& s) {
  return base::json::ToValue(SnapshotBlobText{s.Name, base::Base64Encode(s.Meta)});
}

base::Result<void> TarnFromJson(const boost::json::value& v, SnapshotBlob& out) {
  SnapshotBlobText text;
  if (auto r = base::json::FromValue(v, text); !r) return r;
  auto meta = base::Base64Decode(text.Meta);
  if (!meta) return base::Fail(base::Errorf("json: member \"meta\": {}", meta.error()));
  out = SnapshotBlob{std::move(text.Name), std::move(*meta)};
  return {};
}

bool ValidID(std::string_view id) { return id.size() == 64 && allOf(id, isLowerHex); }

bool ValidName(std::string_view name) {
  const size_t hyphen = name.find('-');
  if (hyphen == std::string_view::npos) return false;
  const std::string_view time = name.substr(0, hyphen);
  const std::string_view random = name.substr(hyphen + 1);
  return time.size() >= 1 && time.size() <= 20 && allOf(time, isDigit) && random.size() >= 4 &&
         random.size() <= 16 && allOf(random, isLowerHex);
}

bool snapshotLess(std::string_view a, std::string_view b) {
  const size_t ta = a.find('-');
  const size_t tb = b.find('-');
  const size_t la = ta == std::string_view::npos ? a.size() : ta;
  const size_t lb = tb == std::string_view::npos ? b.size() : tb;
  if (la != lb) return la < lb;
  return a < b;
}

std::string sanitize(std::string_view name) {
  std::string kept;
  for (char c : name) {
    if (keptInFolderName(c)) kept += c;
  }
  const size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return "device";
  kept = kept.substr(first, kept.find_last_not_of(' ') - first + 1);
  if (kept == "." || kept == "..") return "device";
  if (kept.size() > 48) kept.resize(48);
  return kept;
}

}  // namespace tarn::backup
