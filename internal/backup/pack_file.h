// Pack files: many small sealed chunks in one file of the folder store, so that a backup of
// many small files makes a few dozen files to create and flush instead of one per chunk, and
// the chunks share disk blocks instead of rounding up to one each.
//
//   chunks/packs/RANDOM.pack      records, then the pack's index
//   chunks/packs/RANDOM.pack.tmp  a pack being written, put in place only once it is whole
//
// A record is [32-byte raw id][u32 length][blob]. The index after the records lists, per
// chunk, [32-byte raw id][u32 offset of the blob][u32 length], then [u32 count][the first 8
// bytes of the SHA-256 of the entries and count][8-byte mark]; numbers are little-endian. A
// pack is written whole under its temporary name, its data flushed, and only then renamed
// into place: a pack in place is whole, and is never changed afterwards (a prune writes the
// chunks it keeps into a new pack before the old one goes). The records repeat the ids so that
// a pack whose index is damaged can still be read by hand.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/raw_buffer.h"
#include "internal/base/encoding.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace tarn::backup {

using RawID = std::array<uint8_t, 32>;

// A chunk id's 32 bytes; nothing for a text that is not one (ValidID).
std::optional<RawID> ParseRawID(std::string_view hex);
std::string HexID(const RawID& id);

struct PackEntry {
  RawID id{};
  uint32_t offset = 0;  // of the blob, from the start of the pack
  uint32_t length = 0;
};

inline constexpr std::string_view kPackEnding = ".pack";
// Whether the name is that of a pack in place: 16 hex digits and ".pack".
bool IsPackName(std::string_view name);

// The index of the pack at path, checked against its own checksum and the pack's size; an
// error saying the pack is damaged when it does not hold together.
base::Result<std::vector<PackEntry>> ReadPackIndex(const std::string& path);
// Whether ReadPackIndex failed because the pack is damaged rather than unreadable.
bool IsDamagedPack(const base::Error& err);

// The pack at path opened for reading, never through a link at its name.
base::Result<base::UniqueFd> OpenPack(const std::string& path);
// Reads `length` bytes at `offset` of the file into the front of the buffer.
base::Result<void> ReadPackBlob(const std::string& path, uint32_t offset, uint32_t length,
                                RawBuffer& buffer);
// The same from a pack opened already (path only names it in errors).
base::Result<void> ReadPackBlobAt(int fd, const std::string& path, uint32_t offset,
                                  uint32_t length, RawBuffer& buffer);

// Writes one pack: records appended as they come (held in memory a while, so that writes are
// large), then Seal writes the index, flushes and renames the pack into place. A builder
// dropped before its Seal succeeds removes its temporary file.
class PackBuilder {
 public:
  // A new pack in `dir`, which is made when missing.
  static base::Result<PackBuilder> Create(const std::string& dir);
  PackBuilder(PackBuilder&& o) noexcept;
  PackBuilder& operator=(PackBuilder&&) = delete;
  ~PackBuilder();

  base::Result<void> Append(const RawID& id, base::ByteView blob);
  base::Result<void> Seal();

  const std::string& Name() const { return name_; }     // in place, once sealed
  const std::string& TmpName() const { return tmp_; }   // while written
  const std::vector<PackEntry>& Entries() const { return entries_; }
  uint64_t Size() const { return size_; }  // of the records so far
  uint64_t FileSize() const { return written_ + held_.size(); }

 private:
  PackBuilder(std::string dir, std::string name, base::UniqueFd fd);
  base::Result<void> WriteHeld();

  std::string dir_;
  std::string name_;
  std::string tmp_;
  base::UniqueFd fd_;
  base::Bytes held_;    // records not written yet
  uint64_t written_ = 0;  // bytes written to the file
  uint64_t size_ = 0;     // bytes of records so far, held ones too
  std::vector<PackEntry> entries_;
  bool done_ = false;  // sealed, or moved away: no temporary file to remove
};

}  // namespace tarn::backup
