#include "internal/backup/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "internal/backup/format.h"
#include "internal/backup/manifest_reader.h"
#include "internal/backup/paths.h"
#include "internal/backup/unicode.h"

namespace tarn::backup {
namespace {

// The most a manifest's JSON text may hold once opened: millions of entries, and still a
// bound for a frame that claims more.
constexpr size_t kMaxManifestText = size_t{4} << 30;

std::string SummaryAD(std::string_view name) {
  return fmt::format("{}{}", format::kSummaryLabel, name);
}
std::string ManifestAD(std::string_view name) {
  return fmt::format("{}{}", format::kManifestLabel, name);
}

std::string_view AsText(const base::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The summary's members, then the entries written one by one: no JSON document of the whole
// manifest is built, only its text.
std::string ManifestJSON(const Manifest& m) {
  std::string out = base::json::Encode(static_cast<const Snapshot&>(m));
  out.pop_back();  // the summary's closing brace
  out.reserve(out.size() + m.entries.size() * 128 + 64);
  out += ",\"entries\":";
  if (m.entries.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < m.entries.size(); ++i) {
      if (i > 0) out += ',';
      out += base::json::Encode(m.entries[i]);
    }
    out += ']';
  }
  if (!m.skips.empty()) {
    out += ",\"skips\":";
    out += base::json::Encode(m.skips);
  }
  if (!m.above.empty()) {
    out += ",\"above\":";
    out += base::json::Encode(m.above);
  }
  out += '}';
  return out;
}

}  // namespace

std::string NewSnapshotName(base::Time start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch());
  return fmt::format("{}-{}", ns.count(), RandomHex(4));
}

base::Result<base::Bytes> SealMeta(const Cipher& cipher, const Snapshot& snapshot) {
  return cipher.Seal(base::AsBytes(base::json::Encode(snapshot)), SummaryAD(snapshot.name));
}

base::Result<Snapshot> OpenMeta(const Cipher& cipher, std::string_view name, base::ByteView blob) {
  auto text = cipher.Open(blob, SummaryAD(name));
  if (!text) return base::Fail(text.error());
  auto snapshot = base::json::Decode<Snapshot>(AsText(*text));
  if (!snapshot) return base::Fail(base::Errorf("snapshot {}: {}", name, snapshot.error()));
  return snapshot;
}

base::Result<base::Bytes> SealManifest(const Cipher& cipher, const Manifest& manifest) {
  return cipher.Seal(base::AsBytes(ManifestJSON(manifest)), ManifestAD(manifest.name));
}

base::Result<Manifest> OpenManifest(const Cipher& cipher, std::string_view name,
                                    base::ByteView blob) {
  auto text = cipher.Open(blob, ManifestAD(name), kMaxManifestText);
  if (!text) return base::Fail(text.error());
  auto manifest = DecodeManifest(AsText(*text));
  if (!manifest) return base::Fail(base::Errorf("snapshot {}: {}", name, manifest.error()));
  return manifest;
}

void Manifest::Index() {
  if (indexed_) return;
  indexed_ = true;
  std::unordered_set<std::string> root_keys;
  for (const auto& root : roots) root_keys.insert(PathKey(root));
  by_path_.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string key = PathKey(entries[i].path);
    std::string parent =
        root_keys.contains(key) ? std::string() : PathKey(ParentOf(entries[i].path));
    by_path_[std::move(key)] = i;
    children_[std::move(parent)].push_back(i);
  }
}

std::vector<Entry> Manifest::Children(std::string_view folder) {
  Index();
  const auto it = children_.find(PathKey(folder));
  if (it == children_.end()) return {};
  struct Child {
    bool dir;
    std::string name;  // lower case
    size_t pos;
  };
  std::vector<Child> order;
  order.reserve(it->second.size());
  for (size_t i : it->second)
    order.push_back({entries[i].dir, LowerText(BaseOf(entries[i].path)), i});
  std::stable_sort(order.begin(), order.end(), [](const Child& a, const Child& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  std::vector<Entry> list;
  list.reserve(order.size());
  for (const Child& c : order) list.push_back(entries[c.pos]);
  return list;
}

const Entry* Manifest::Find(std::string_view path) const {
  const auto it = by_path_.find(PathKey(path));
  return it == by_path_.end() ? nullptr : &entries[it->second];
}

std::vector<const Entry*> Manifest::Select(const std::vector<std::string>& paths) const {
  std::vector<const Entry*> out;
  for (const Entry& e : entries) {
    const bool wanted =
        paths.empty() ||
        std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return Under(e.path, p); });
    if (wanted) out.push_back(&e);
  }
  return out;
}

}  // namespace tarn::backup
