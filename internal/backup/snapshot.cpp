#include "internal/backup/snapshot.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/backup/format.h"
#include "internal/backup/manifest_reader.h"
#include "internal/backup/paths.h"
#include "internal/backup/unicode.h"

namespace tarn::backup {
namespace {

std::string summaryAD(std::string_view name) {
  return fmt::format("{}{}", format::kSummaryLabel, name);
}
std::string manifestAD(std::string_view name) {
  return fmt::format("{}{}", format::kManifestLabel, name);
}

std::string_view asText(const base::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The summary's members, then the entries written one by one: no JSON document of the whole
// manifest is built, only its text.
std::string manifestJSON(const Manifest& m) {
  std::string out = base::json::Encode(static_cast<const Snapshot&>(m));
  out.pop_back();  // the summary's closing brace
  out.reserve(out.size() + m.Entries.size() * 128 + 64);
  out += ",\"entries\":";
  if (m.Entries.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < m.Entries.size(); ++i) {
      if (i > 0) out += ',';
      out += base::json::Encode(m.Entries[i]);
    }
    out += ']';
  }
  if (!m.Skips.empty()) {
    out += ",\"skips\":";
    out += base::json::Encode(m.Skips);
  }
  out += '}';
  return out;
}

}  // namespace

std::string newSnapshotName(base::Time start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch());
  return fmt::format("{}-{}", ns.count(), randomHex(4));
}

base::Bytes sealMeta(const Cipher& cipher, const Snapshot& snapshot) {
  return cipher.Seal(base::AsBytes(base::json::Encode(snapshot)), summaryAD(snapshot.Name));
}

base::Result<Snapshot> OpenMeta(const Cipher& cipher, std::string_view name, base::ByteView blob) {
  auto text = cipher.Open(blob, summaryAD(name));
  if (!text) return base::Fail(text.error());
  auto snapshot = base::json::Decode<Snapshot>(asText(*text));
  if (!snapshot) return base::Fail(base::Errorf("snapshot {}: {}", name, snapshot.error()));
  return snapshot;
}

base::Bytes sealManifest(const Cipher& cipher, const Manifest& manifest) {
  return cipher.Seal(base::AsBytes(manifestJSON(manifest)), manifestAD(manifest.Name));
}

base::Result<Manifest> OpenManifest(const Cipher& cipher, std::string_view name,
                                    base::ByteView blob) {
  auto text = cipher.Open(blob, manifestAD(name));
  if (!text) return base::Fail(text.error());
  auto manifest = decodeManifest(asText(*text));
  if (!manifest) return base::Fail(base::Errorf("snapshot {}: {}", name, manifest.error()));
  return manifest;
}

void Manifest::index() {
  if (indexed_) return;
  indexed_ = true;
  std::unordered_set<std::string> rootKeys;
  for (const auto& root : Roots) rootKeys.insert(pathKey(root));
  byPath_.reserve(Entries.size());
  for (size_t i = 0; i < Entries.size(); ++i) {
    std::string key = pathKey(Entries[i].Path);
    std::string parent =
        rootKeys.contains(key) ? std::string() : pathKey(parentOf(Entries[i].Path));
    byPath_[std::move(key)] = i;
    children_[std::move(parent)].push_back(i);
  }
}

std::vector<Entry> Manifest::Children(std::string_view folder) {
  index();
  const auto it = children_.find(pathKey(folder));
  if (it == children_.end()) return {};
  struct Child {
    bool dir;
    std::string name;  // lower case
    size_t pos;
  };
  std::vector<Child> order;
  order.reserve(it->second.size());
  for (size_t i : it->second)
    order.push_back({Entries[i].Dir, lowerText(baseOf(Entries[i].Path)), i});
  std::stable_sort(order.begin(), order.end(), [](const Child& a, const Child& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  std::vector<Entry> list;
  list.reserve(order.size());
  for (const Child& c : order) list.push_back(Entries[c.pos]);
  return list;
}

std::vector<const Entry*> Manifest::Select(const std::vector<std::string>& paths) const {
  std::vector<const Entry*> out;
  for (const Entry& e : Entries) {
    const bool wanted =
        paths.empty() ||
        std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return under(e.Path, p); });
    if (wanted) out.push_back(&e);
  }
  return out;
}

}  // namespace tarn::backup
