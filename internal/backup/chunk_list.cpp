/*
 * Keeps up to one id inside the object and more in an array it owns; size_ alone tells which
 * member of the union is live. Assign and move assignment go through Release, which frees an array
 * and goes back to the empty in-place form. The JSON functions turn the raw ids into hex strings
 * and back, reading each one through ParseChunkID.
 */
#include "internal/backup/chunk_list.h"

#include <algorithm>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace tarn::backup {

ChunkList::ChunkList(ChunkList&& other) noexcept : size_(other.size_) {
  if (size_ <= 1) {
    one_ = other.one_;
  } else {
    many_ = other.many_;
  }
  // The array has changed hands; at size 0 the other list's Release leaves it alone.
  other.size_ = 0;
}

ChunkList& ChunkList::operator=(const ChunkList& other) {
  if (this != &other) Assign(other);
  return *this;
}

ChunkList& ChunkList::operator=(ChunkList&& other) noexcept {
  if (this == &other) return *this;
  Release();
  size_ = other.size_;
  if (size_ <= 1) {
    one_ = other.one_;
  } else {
    many_ = other.many_;
  }
  other.size_ = 0;
  return *this;
}

bool ChunkList::operator==(const ChunkList& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

std::vector<std::string> ChunkList::Hex() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (const Digest& id : *this) out.push_back(base::HexEncode(id));
  return out;
}

void ChunkList::Assign(std::span<const Digest> ids) {
  // A copy first: `ids` may be this list's own.
  if (ids.size() <= 1) {
    const Digest first = ids.empty() ? Digest{} : ids[0];
    Release();
    one_ = first;
  } else {
    auto* copy = new Digest[ids.size()];
    std::copy(ids.begin(), ids.end(), copy);
    Release();
    many_ = copy;
  }
  // Set last, since Release reads the old size_ to decide whether there is an array to delete.
  size_ = static_cast<uint32_t>(ids.size());
}

void ChunkList::Release() {
  if (size_ > 1) delete[] many_;
  size_ = 0;
  one_ = Digest{};
}

// Decoded in place: a manifest of millions of ids is read through here.
base::Result<Digest> ParseChunkID(std::string_view hex) {
  Digest id;
  bool ok = hex.size() == 2 * id.size();
  // The length is tested first, so both digits are in range. "ab" gives 10 << 4 | 11 = 171; a bad
  // digit ends the loop, and the half-filled id is not returned.
  for (size_t i = 0; ok && i < id.size(); ++i) {
    const int high = base::HexValue(hex[2 * i]);
    const int low = base::HexValue(hex[2 * i + 1]);
    ok = high >= 0 && low >= 0;
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (!ok) return base::Fail(base::Errorf("not a chunk id: \"{}\"", hex.substr(0, 80)));
  return id;
}

boost::json::value TarnToJson(const ChunkList& ids) {
  if (ids.empty()) return nullptr;
  boost::json::array list;
  list.reserve(ids.size());
  for (const Digest& id : ids) list.emplace_back(base::HexEncode(id));
  return list;
}

base::Result<void> TarnFromJson(const boost::json::value& v, ChunkList& ids) {
  if (v.is_null()) {
    ids = ChunkList();
    return {};
  }
  if (!v.is_array()) return base::Fail(base::json::TypeError(v, "array"));
  std::vector<Digest> raw;
  raw.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return base::Fail(base::json::TypeError(e, "string"));
    auto id = ParseChunkID(std::string_view(e.get_string()));
    if (!id) return base::Fail(id.error());
    raw.push_back(*id);
  }
  // Replaced only once each id has parsed: after an error the caller's list is as it was.
  ids = ChunkList(raw);
  return {};
}

}  // namespace tarn::backup
