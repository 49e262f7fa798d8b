#include "internal/backup/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_set>

#include "internal/backup/compress.h"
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

// The manifest's text goes out in pieces of about this size.
constexpr size_t kTextPiece = 256 << 10;

using TextSink = std::function<base::Result<void>(std::string_view)>;

// The summary's members, then the entries written one by one, handed to `sink` in pieces:
// neither a JSON document of the whole manifest nor its whole text is ever held.
base::Result<void> WriteManifestJSON(const Manifest& m, const TextSink& sink) {
  std::string out = base::json::Encode(static_cast<const Snapshot&>(m));
  out.pop_back();  // the summary's closing brace
  out += ",\"entries\":";
  auto flush = [&]() -> base::Result<void> {
    auto r = sink(out);
    out.clear();
    return r;
  };
  if (m.entries.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < m.entries.size(); ++i) {
      if (i > 0) out += ',';
      out += base::json::Encode(m.entries[i]);
      if (out.size() >= kTextPiece) {
        if (auto r = flush(); !r) return r;
      }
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
  return flush();
}

// The manifest compressed as its text is written, straight behind the blob's header; nothing
// when that frame is not worth keeping (short or incompressible text, as Seal would judge it)
// or cannot be made.
std::optional<base::Bytes> SealCompressedManifest(const Cipher& cipher, const Manifest& m,
                                                  size_t size_hint) {
  base::Bytes blob;
  // Some room beyond the hint for files added since.
  if (size_hint > 0) blob.reserve(size_hint + size_hint / 8 + (size_t{1} << 20));
  blob.resize(format::kBlobHeaderSize + 1);
  FrameWriter frame(blob);
  auto written = WriteManifestJSON(
      m, [&](std::string_view piece) { return frame.Add(base::AsBytes(piece)); });
  if (!written || !frame.Finish()) return std::nullopt;
  const size_t n = frame.ContentSize();
  const size_t frame_size = blob.size() - format::kBlobHeaderSize - 1;
  if (n <= format::kCompressAbove || frame_size >= 9 * n / 10) return std::nullopt;
  blob.resize(blob.size() + format::kTagSize);
  auto size = cipher.SealFrameInPlace(blob, frame_size, ManifestAD(m.name));
  if (!size) return std::nullopt;
  blob.resize(*size);
  return blob;
}

base::Error Unreadable(std::string_view name, const base::Error& err) {
  return base::Errorf("snapshot {}: {}", name, err);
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

base::Result<base::Bytes> SealManifest(const Cipher& cipher, const Manifest& manifest,
                                       size_t size_hint) {
  if (auto blob = SealCompressedManifest(cipher, manifest, size_hint)) return std::move(*blob);
  std::string text;
  (void)WriteManifestJSON(manifest, [&](std::string_view piece) -> base::Result<void> {
    text += piece;
    return {};
  });
  return cipher.Seal(base::AsBytes(text), ManifestAD(manifest.name));
}

namespace {

// Opens the sealed manifest in `work` where it stands and decodes it into `decoder`. The text
// is decoded as it is decompressed: a manifest of millions of files is never held as text
// beside its entries.
base::Result<Manifest> OpenInto(const Cipher& cipher, std::string_view name, base::Bytes& work,
                                ManifestDecoder& decoder) {
  auto payload = cipher.OpenPayloadInPlace(work, ManifestAD(name));
  if (!payload) return base::Fail(payload.error());
  auto text_of = [](base::ByteView bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  switch (payload->flag) {
    case format::kFlagPlain:
      if (auto r = decoder.Write(text_of(payload->body)); !r) {
        return base::Fail(Unreadable(name, r.error()));
      }
      break;
    case format::kFlagZstd: {
      std::optional<base::Error> bad_text;
      auto r = DecompressPieces(payload->body, kMaxManifestText,
                                [&](base::ByteView piece) -> base::Result<void> {
                                  auto w = decoder.Write(text_of(piece));
                                  if (!w) bad_text = w.error();
                                  return w;
                                });
      if (bad_text) return base::Fail(Unreadable(name, *bad_text));
      if (!r) return base::Fail(base::Errorf("decompress: {}", r.error()));
      break;
    }
    default:
      return base::Fail(base::Error(ErrUnknownBlobFormat));
  }
  auto manifest = decoder.Finish();
  if (!manifest) return base::Fail(Unreadable(name, manifest.error()));
  return manifest;
}

}  // namespace

base::Result<Manifest> OpenManifest(const Cipher& cipher, std::string_view name,
                                    base::ByteView blob) {
  base::Bytes work(blob.begin(), blob.end());
  ManifestDecoder decoder;
  return OpenInto(cipher, name, work, decoder);
}

base::Result<Manifest> OpenManifestEntries(const Cipher& cipher, std::string_view name,
                                           base::Bytes blob, const EntrySink& sink) {
  // The sink's own failure (a cancelled run) is no fault of the manifest's.
  std::optional<base::Error> refused;
  ManifestDecoder decoder([&](Entry&& e) -> base::Result<void> {
    auto taken = sink(std::move(e));
    if (!taken) refused = taken.error();
    return taken;
  });
  auto opened = OpenInto(cipher, name, blob, decoder);
  if (!opened && refused) return base::Fail(*refused);
  return opened;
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
