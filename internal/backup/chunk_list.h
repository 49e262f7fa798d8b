// The chunk ids of one manifest entry, in file order, as raw 32-byte digests. A run holds two
// manifests of millions of entries at once (the parent's and its own), most of them files of one
// chunk: that one id stands in place and needs no allocation, and a longer list is one array of raw
// ids. The hex form exists only in the manifest's JSON ("c": a list of 64-digit hex strings), which
// this reads and writes unchanged.
//
// A value type; like any container, safe to read from several threads.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "internal/backup/hash.h"
#include "internal/base/error.h"

namespace tarn::backup {

class ChunkList {
 public:
  ChunkList() = default;
  explicit ChunkList(std::span<const Digest> ids) { Assign(ids); }
  ChunkList(std::initializer_list<Digest> ids) { Assign({ids.begin(), ids.size()}); }
  ChunkList(const ChunkList& other) { Assign(other); }
  ChunkList(ChunkList&& other) noexcept;
  ChunkList& operator=(const ChunkList& other);
  ChunkList& operator=(ChunkList&& other) noexcept;
  ~ChunkList() { Release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Digest* begin() const { return size_ <= 1 ? &one_ : many_; }
  const Digest* end() const { return begin() + size_; }
  const Digest& operator[](size_t i) const { return begin()[i]; }
  operator std::span<const Digest>() const { return {begin(), size_}; }

  bool operator==(const ChunkList& other) const;

  // The ids in hex, for stores and messages that name chunks that way.
  std::vector<std::string> Hex() const;

 private:
  void Assign(std::span<const Digest> ids);
  void Release();

  union {
    Digest one_{};  // size_ <= 1
    Digest* many_;  // size_ > 1: an array of size_ ids of its own
  };
  uint32_t size_ = 0;
};

// A chunk id from its 64 hex digits; an error for anything else.
base::Result<Digest> ParseChunkID(std::string_view hex);

// The manifest's JSON form: null for none, else a list of hex ids.
boost::json::value TarnToJson(const ChunkList& ids);
base::Result<void> TarnFromJson(const boost::json::value& v, ChunkList& ids);

}  // namespace tarn::backup
