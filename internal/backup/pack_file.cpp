/*
 * Reads, writes and names pack files. Reading goes from the end backwards: ReadPackIndex finds the
 * fixed-size tail, works out from its count where the entries start, and hands them out only after
 * the checksum and each entry's range hold. Writing goes forwards: PackBuilder::Append gathers
 * records in memory, WriteHeld puts them at the end of the temporary file, and Seal adds the
 * index, flushes, closes and renames. Seal comes last, since it closes the descriptor that
 * Append's writes need.
 */
#include "internal/backup/pack_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/backup/cipher.h"
#include "internal/backup/files.h"
#include "internal/backup/hash.h"
#include "internal/base/system_error.h"

namespace tarn::backup {
namespace {

constexpr size_t kRecordHead = 32 + 4;
constexpr size_t kEntrySize = 32 + 4 + 4;
constexpr size_t kCheckSize = 8;
constexpr std::array<uint8_t, 8> kMark = {'T', 'A', 'R', 'N', 'P', 'A', 'K', '1'};
// Count, checksum and mark make 20 bytes; as the size is fixed, a reader can find them from the
// file's size alone.
constexpr size_t kTailSize = 4 + kCheckSize + kMark.size();
// Records are written once this much waits: few writes, little memory.
constexpr size_t kHeldMax = 1 << 20;

constexpr base::ErrorKind ErrDamagedPack{"damaged pack"};

void PutU32(base::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
  // bit of an int. Bytes 24 00 00 00 (hex) give 36.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Loops because pread may return fewer bytes than asked. The file ending before n bytes counts as
// damage, while a failed read keeps its errno, and IsDamagedPack relies on that difference. With n
// of 0 it succeeds without reading.
base::Result<void> ReadAt(int fd, uint8_t* out, size_t n, uint64_t offset,
                          const std::string& path) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path));
    }
    if (got == 0) return base::Fail(base::KindErrorf(ErrDamagedPack, "{}: {} is cut short",
                                                     ErrDamagedPack.text, path));
    done += static_cast<size_t>(got);
  }
  return {};
}

base::Error Damaged(const std::string& path, std::string_view why) {
  return base::KindErrorf(ErrDamagedPack, "{} {}: {}", ErrDamagedPack.text, path, why);
}

// Upper-case digits give -1 too, so ParseRawID takes an id in lower case only.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Decoded in place: a run asks about hundreds of thousands of ids.
std::optional<RawID> ParseRawID(std::string_view hex) {
  RawID id;
  if (hex.size() != 2 * id.size()) return std::nullopt;
  for (size_t i = 0; i < id.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

std::string HexID(const RawID& id) { return base::HexEncode(id); }

bool IsPackName(std::string_view name) {
  if (!name.ends_with(kPackEnding)) return false;
  // The ending was checked first, so this subtraction cannot wrap for a short name.
  const std::string_view stem = name.substr(0, name.size() - kPackEnding.size());
  return stem.size() == 16 && std::all_of(stem.begin(), stem.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsDamagedPack(const base::Error& err) { return base::Is(err, ErrDamagedPack); }

base::Result<std::vector<PackEntry>> ReadPackIndex(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path));
  const auto size = static_cast<uint64_t>(st.st_size);
  // Without this, the offset of the tail below would wrap for a tiny or empty file.
  if (size < kTailSize) return base::Fail(Damaged(path, "too short"));
  std::array<uint8_t, kTailSize> tail{};
  if (auto r = ReadAt(fd.Get(), tail.data(), tail.size(), size - kTailSize, path); !r) {
    return base::Fail(r.error());
  }
  if (!std::equal(kMark.begin(), kMark.end(), tail.end() - kMark.size())) {
    return base::Fail(Damaged(path, "no pack mark at its end"));
  }
  const uint64_t count = GetU32(tail.data());
  // Checked before anything is allocated from the count. The product is 64-bit, so even the
  // largest count cannot wrap: a count of 1000 needs 40,020 bytes, and a smaller file is refused.
  if (count * kEntrySize + kTailSize > size) return base::Fail(Damaged(path, "bad count"));
  const uint64_t index_at = size - kTailSize - count * kEntrySize;
  // The four spare bytes take the count after the entries, so that the hash runs over the same
  // bytes in the same order as in Seal.
  base::Bytes raw(count * kEntrySize + 4);
  if (auto r = ReadAt(fd.Get(), raw.data(), count * kEntrySize, index_at, path); !r) {
    return base::Fail(r.error());
  }
  std::memcpy(raw.data() + count * kEntrySize, tail.data(), 4);
  const Digest sum = Sha256(raw);
  if (!std::equal(sum.begin(), sum.begin() + kCheckSize, tail.begin() + 4)) {
    return base::Fail(Damaged(path, "its index does not match its checksum"));
  }
  std::vector<PackEntry> entries(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = raw.data() + i * kEntrySize;
    PackEntry& e = entries[i];
    std::memcpy(e.id.data(), p, 32);
    e.offset = GetU32(p + 32);
    e.length = GetU32(p + 36);
    // The first blob can start no earlier than byte 36, after its record's head, and a blob may
    // end exactly where the index begins. The sum is 64-bit: offset 0xfffffff0 with length 0x20
    // gives 0x100000010 and is refused, where 32 bits would wrap to 0x10 and pass.
    if (e.offset < kRecordHead || uint64_t{e.offset} + e.length > index_at) {
      return base::Fail(Damaged(path, "an entry lies outside its records"));
    }
  }
  return entries;
}

base::Result<base::UniqueFd> OpenPack(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + path));
  return fd;
}

base::Result<void> ReadPackBlob(const std::string& path, uint32_t offset, uint32_t length,
                                RawBuffer& buffer) {
  auto fd = OpenPack(path);
  if (!fd) return base::Fail(fd.error());
  return ReadPackBlobAt(fd->Get(), path, offset, length, buffer);
}

// Reads by position and leaves the descriptor's own offset alone, so threads can share one
// descriptor, each with its own buffer. A range past the end of the file comes back as a damaged
// pack.
base::Result<void> ReadPackBlobAt(int fd, const std::string& path, uint32_t offset,
                                  uint32_t length, RawBuffer& buffer) {
  buffer.Reserve(length);
  return ReadAt(fd, buffer.data(), length, offset, path);
}

PackBuilder::PackBuilder(std::string dir, std::string name, base::UniqueFd fd)
    : dir_(std::move(dir)), name_(std::move(name)), tmp_(name_ + ".tmp"), fd_(std::move(fd)) {}

base::Result<PackBuilder> PackBuilder::Create(const std::string& dir) {
  if (auto r = MakeFolders(dir, 0700); !r) return base::Fail(r.error());
  std::string name = RandomHex(8) + std::string(kPackEnding);
  const std::string tmp = dir + "/" + name + ".tmp";
  // O_EXCL refuses a file already at the temporary name instead of writing into it. The ".tmp"
  // ending makes IsPackName reject the file while it is unfinished.
  base::UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("open " + tmp));
  return PackBuilder(dir, std::move(name), std::move(fd));
}

// The source is marked done, or its destructor would unlink the temporary file that the new
// builder is still writing.
PackBuilder::PackBuilder(PackBuilder&& o) noexcept
    : dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      tmp_(std::move(o.tmp_)),
      fd_(std::move(o.fd_)),
      held_(std::move(o.held_)),
      written_(o.written_),
      size_(o.size_),
      entries_(std::move(o.entries_)),
      done_(std::exchange(o.done_, true)) {}

PackBuilder::~PackBuilder() {
  fd_.Reset();
  if (!done_) ::unlink((dir_ + "/" + tmp_).c_str());
}

// Refuses a record when the whole file, with its index and tail, would pass the 32-bit limit, so
// the casts below lose nothing; a refusal changes nothing. A first blob of 100 bytes lies at
// offset 36 and brings size_ to 136, so the next blob lies at 172.
base::Result<void> PackBuilder::Append(const RawID& id, base::ByteView blob) {
  const uint64_t at = size_ + kRecordHead;
  if (at + blob.size() + (entries_.size() + 1) * kEntrySize + kTailSize >
      std::numeric_limits<uint32_t>::max()) {
    return base::Fail(base::Error("pack " + tmp_ + " is full"));
  }
  held_.insert(held_.end(), id.begin(), id.end());
  PutU32(held_, static_cast<uint32_t>(blob.size()));
  held_.insert(held_.end(), blob.begin(), blob.end());
  entries_.push_back({.id = id,
                      .offset = static_cast<uint32_t>(at),
                      .length = static_cast<uint32_t>(blob.size())});
  size_ = at + blob.size();
  // When this write fails, the new entry is already listed in Entries(), and a caller undoing the
  // pack will find it there.
  if (held_.size() >= kHeldMax) return WriteHeld();
  return {};
}

// On failure the bytes stay held and written_ stays put. Until Seal adds the index, written_ plus
// the held bytes equals size_.
base::Result<void> PackBuilder::WriteHeld() {
  if (auto r = WriteAllAt(fd_.Get(), held_, written_, dir_ + "/" + tmp_); !r) return r;
  written_ += held_.size();
  held_.clear();
  return {};
}

base::Result<void> PackBuilder::Seal() {
  const std::string tmp = dir_ + "/" + tmp_;
  base::Bytes index;
  index.reserve(entries_.size() * kEntrySize + kTailSize);
  for (const auto& e : entries_) {
    index.insert(index.end(), e.id.begin(), e.id.end());
    PutU32(index, e.offset);
    PutU32(index, e.length);
  }
  PutU32(index, static_cast<uint32_t>(entries_.size()));
  const Digest sum = Sha256(index);
  index.insert(index.end(), sum.begin(), sum.begin() + kCheckSize);
  index.insert(index.end(), kMark.begin(), kMark.end());
  // The index joins the last records in one write. size_ is not raised for it, so after this
  // Size() still tells the records alone while FileSize() tells the whole file.
  held_.insert(held_.end(), index.begin(), index.end());
  if (auto r = WriteHeld(); !r) return r;
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // pack with missing contents.
  if (::fdatasync(fd_.Get()) != 0) return base::Fail(base::ErrnoError("sync " + tmp));
  if (fd_.Close() != 0) return base::Fail(base::ErrnoError("close " + tmp));
  // Whatever took the pack's name meanwhile is not the pack: the index is told of it only once
  // the name holds it.
  if (auto r =
          PlaceFile({.path = dir_ + "/" + name_, .tmp = tmp, .existing = Existing::kRefuse});
      !r) {
    return r;
  }
  // Each earlier return leaves done_ false, so the destructor removes the temporary file.
  done_ = true;
  return {};
}

}  // namespace tarn::backup
