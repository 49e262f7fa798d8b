/*
 * Maps chunk ids to places in packs through one array sorted by id, whose slots name their pack by
 * its position in packs_. Refresh compares the folder with the known packs, reads new indexes
 * without holding mu_, then applies losses and gains under one exclusive lock. Positions are never
 * reused: a dropped pack keeps its place with an empty name, so numbers handed out earlier cannot
 * come to mean another pack. Where both locks are needed, refresh_mu_ is taken before mu_.
 */
#include "internal/backup/pack_index.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "internal/backup/files.h"
#include "internal/base/clock.h"
#include "internal/base/system_error.h"

namespace tarn::backup {
namespace {

// A folder's modification time moves in the kernel's clock's steps; a change within the step
// after a reading may leave it as it was.
constexpr auto kTimeStep = std::chrono::seconds(1);

// Sorting and searching must share this order, or the binary search in Find would miss ids.
bool Less(const RawID& a, const RawID& b) { return std::memcmp(a.data(), b.data(), a.size()) < 0; }

}  // namespace

std::optional<PackIndex::Location> PackIndex::Find(const RawID& id) const {
  std::shared_lock lock(mu_);
  auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                             [](const Slot& s, const RawID& v) { return Less(s.id, v); });
  // The search stops at the first id not below the one asked for, which may be a larger one, hence
  // the comparison. If two packs hold the id, the one added first is found.
  if (it == slots_.end() || it->id != id) return std::nullopt;
  return Location{.pack = it->pack, .offset = it->offset, .length = it->length};
}

std::string PackIndex::PackName(uint32_t pack) const {
  std::shared_lock lock(mu_);
  return pack < packs_.size() ? packs_[pack].name : std::string();
}

base::Result<std::shared_ptr<const base::UniqueFd>> PackIndex::Reader(
    uint32_t pack, const std::string& dir) const {
  {
    std::shared_lock lock(mu_);
    if (pack < packs_.size() && packs_[pack].reader) return packs_[pack].reader;
  }
  // The shared lock cannot be upgraded, so another thread may have dropped or opened the pack in
  // between; both are checked again. A forgotten pack gives ENOENT, as a missing file would.
  std::unique_lock lock(mu_);
  if (pack >= packs_.size() || packs_[pack].name.empty()) {
    return base::Fail(base::ErrnoError("open pack", ENOENT));
  }
  Pack& p = packs_[pack];
  if (p.reader) return p.reader;
  auto fd = OpenPack(dir + "/" + p.name);
  if (!fd) return base::Fail(fd.error());
  // Room is made only after the open succeeded, so a failed open costs no other pack its reader.
  // The lowest-numbered open one goes.
  if (open_readers_ >= kOpenPacks) {
    // One other goes; a read under way keeps its descriptor until it ends.
    for (Pack& other : packs_) {
      if (other.reader) {
        other.reader.reset();
        --open_readers_;
        break;
      }
    }
  }
  p.reader = std::make_shared<const base::UniqueFd>(std::move(*fd));
  ++open_readers_;
  return p.reader;
}

PackIndex::Totals PackIndex::Count() const {
  std::shared_lock lock(mu_);
  Totals t{.chunks = static_cast<int64_t>(slots_.size())};
  for (const auto& p : packs_) {
    // A dropped pack keeps its size in packs_, so the empty name is what leaves it out of the sum.
    if (!p.name.empty()) t.bytes += static_cast<int64_t>(p.size);
  }
  return t;
}

void PackIndex::Add(const std::string& name, const std::vector<PackEntry>& entries,
                    uint64_t size) {
  std::unique_lock lock(mu_);
  AddLocked(name, entries, size);
}

// The caller holds mu_ exclusively. A name already known is ignored, since both Add and Refresh
// may bring the same pack.
void PackIndex::AddLocked(const std::string& name, const std::vector<PackEntry>& entries,
                          uint64_t size) {
  for (const auto& p : packs_) {
    if (p.name == name) return;  // known already
  }
  const auto number = static_cast<uint32_t>(packs_.size());
  packs_.push_back({.name = name, .size = size});
  const auto old_end = static_cast<std::ptrdiff_t>(slots_.size());
  // Grown by a quarter, not doubled: a million chunks stay within 55 MB, grown in place.
  if (const size_t need = slots_.size() + entries.size(); need > slots_.capacity()) {
    slots_.reserve(need + need / 4);
  }
  for (const auto& e : entries) {
    slots_.push_back({.id = e.id, .pack = number, .offset = e.offset, .length = e.length});
  }
  auto by_id = [](const Slot& a, const Slot& b) { return Less(a.id, b.id); };
  // Only the new slots are sorted, then merged with the old run: b, d followed by c, a becomes b,
  // d, a, c and then a, b, c, d. The merge is stable, so older slots stay ahead of new ones with
  // the same id.
  std::sort(slots_.begin() + old_end, slots_.end(), by_id);
  std::inplace_merge(slots_.begin(), slots_.begin() + old_end, slots_.end(), by_id);
}

void PackIndex::Drop(const std::string& name) {
  std::unique_lock lock(mu_);
  for (uint32_t n = 0; n < packs_.size(); ++n) {
    if (packs_[n].name == name) DropLocked({n});
  }
}

// The caller holds mu_ exclusively and passes numbers that lie within packs_. Flagging them first
// lets one pass over the slots serve however many packs go.
void PackIndex::DropLocked(const std::vector<uint32_t>& packs) {
  if (packs.empty()) return;
  std::vector<bool> gone(packs_.size());
  for (uint32_t n : packs) {
    gone[n] = true;
    packs_[n].name.clear();
    if (packs_[n].reader) {
      packs_[n].reader.reset();
      --open_readers_;
    }
  }
  EraseIf(slots_, [&](const Slot& s) { return gone[s.pack]; });
}

base::Result<void> PackIndex::Refresh(const std::string& dir, bool force) {
  std::lock_guard refreshing(refresh_mu_);
  // Taken before the folder is looked at, so that listed_at never claims a later reading than was
  // made.
  const base::Time now = base::RealClock().Now();
  auto info = StatFile(dir);
  if (!info && !IsNotExist(info.error())) return base::Fail(info.error());
  // A folder changed at 10.0 s and read at 10.4 s is read again, as a second change might share
  // its time; read at 11.0 s or later, it is trusted. The inode tells a folder replaced by
  // another.
  if (info && !force && seen_ && seen_->inode == info->inode &&
      seen_->mod_time == info->mod_time && seen_->listed_at >= info->mod_time + kTimeStep) {
    return {};
  }
  // Known before the listing: a pack put in place and added meanwhile is not taken for gone.
  std::unordered_map<std::string, uint32_t> known;
  {
    std::shared_lock lock(mu_);
    for (uint32_t n = 0; n < packs_.size(); ++n) {
      if (!packs_[n].name.empty()) known.emplace(packs_[n].name, n);
    }
  }
  std::vector<DirEntry> listed;
  // A missing folder counts as an empty one, so every pack known at this point is forgotten below.
  if (info) {
    auto entries = ListDir(dir);
    if (!entries && !IsNotExist(entries.error())) return base::Fail(entries.error());
    if (entries) listed = std::move(*entries);
  }
  struct Found {
    std::string name;
    std::vector<PackEntry> entries;
    uint64_t size;
  };
  std::vector<Found> found;
  for (const auto& e : listed) {
    if (e.kind != FileKind::kFile || !IsPackName(e.name)) continue;
    // Erasing the names that are listed leaves in known just the packs that have vanished.
    if (known.erase(e.name) > 0 || bad_.contains(e.name)) continue;
    const std::string path = dir + "/" + e.name;
    auto entries = ReadPackIndex(path);
    if (!entries) {
      // Gone meanwhile (a prune replaced it) or unreadable for now: the next look tells.
      if (!IsDamagedPack(entries.error())) continue;
      bad_.insert(e.name);
      base::Logf(log_, "backup: {}; its chunks are missing until they are stored again",
                 entries.error());
      continue;
    }
    // A failed look at the size costs only the byte total; the chunks are still found.
    auto size = StatFile(path);
    found.push_back({e.name, std::move(*entries), size ? static_cast<uint64_t>(size->size) : 0});
  }
  std::unique_lock lock(mu_);
  std::vector<uint32_t> vanished;
  for (const auto& [name, n] : known) {
    // Drop may have cleared the name since known was filled.
    if (packs_[n].name == name) vanished.push_back(n);
  }
  // Losses and gains happen under the same lock, so a lookup never falls between a pruned pack's
  // removal and the arrival of its replacement.
  DropLocked(vanished);
  size_t more = 0;
  for (const auto& f : found) more += f.entries.size();
  slots_.reserve(slots_.size() + more);  // the whole store at a first look, in one go
  for (const auto& f : found) AddLocked(f.name, f.entries, f.size);
  if (info) {
    // Keeps the time read before the listing: a pack placed during it moves the folder's time on,
    // and the next call looks again.
    seen_ = Seen{.inode = info->inode, .mod_time = info->mod_time, .listed_at = now};
  } else {
    seen_.reset();
  }
  return {};
}

}  // namespace tarn::backup
