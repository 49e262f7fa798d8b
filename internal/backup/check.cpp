/*
 * Checks that a store's snapshots can be opened and that the chunks they name are there. Check
 * opens each snapshot's summary and manifest and gathers the chunk ids in a map, FindMissing asks
 * the store which of them it lacks, and ReadAll, on request, opens each chunk. Damage goes into
 * the report and the work goes on, while an ended context or a failed listing, query or chunk read
 * ends the check with an error.
 */
#include "internal/backup/check.h"

#include <algorithm>
#include <map>

#include "internal/backup/hash.h"
#include "internal/backup/snapshot.h"

namespace tarn::backup {
namespace {

// Limits the ids in one query: 10000 chunks are asked for as 4096, 4096 and 1808.
constexpr size_t kMissingBatch = 4096;

// The chunk ids of every readable snapshot, each with the snapshots that name it.
using ChunkUsers = std::map<std::string, std::vector<std::string>>;

void Record(CheckReport& out, std::string what, std::string reason,
            std::vector<std::string> snapshots = {}) {
  out.problems.push_back({std::move(what), std::move(reason), std::move(snapshots)});
}

base::Result<void> FindMissing(const base::Context& ctx, Store& store, const ChunkUsers& users,
                               CheckReport& out) {
  std::vector<std::string> batch;
  auto ask = [&]() -> base::Result<void> {
    auto missing = store.Missing(ctx, batch);
    if (!missing) return base::Fail(missing.error());
    for (const auto& id : *missing) {
      // at() throws for an id that is not in the map, so the store must answer with ids it was
      // asked about.
      Record(out, "chunk " + id, std::string(ErrNotFound.text), users.at(id));
    }
    batch.clear();
    return {};
  };
  for (const auto& [id, _] : users) {
    batch.push_back(id);
    if (batch.size() == kMissingBatch) {
      if (auto r = ask(); !r) return r;
    }
  }
  // The rest that did not fill a batch. With no chunks at all the store is not asked.
  if (!batch.empty()) return ask();
  return {};
}

// Fetches and opens every chunk; a damaged one is reported and, with a repair, removed.
base::Result<void> ReadAll(const base::Context& ctx, Store& store, const Cipher& cipher,
                           const ChunkUsers& users, const CheckOptions& o, CheckReport& out) {
  Progress progress{.phase = "checking", .files = static_cast<int64_t>(users.size())};
  RawBuffer blob;
  RawBuffer content;
  // Stays null without the repair option, or when the store cannot take chunks out; damage is then
  // reported and nothing is removed.
  auto* repairing = o.repair ? dynamic_cast<RepairingStore*>(&store) : nullptr;
  for (const auto& [id, snapshots] : users) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto size = store.GetChunkInto(ctx, id, blob);
    if (!size) {
      if (!base::Is(size.error(), ErrNotFound)) return base::Fail(size.error());
      continue;  // reported by FindMissing
    }
    ++out.read;
    // Opening decrypts in place: the copy is named before.
    const std::string digest = repairing != nullptr ? base::HexEncode(Sha256({blob.data(), *size}))
                                                    : std::string();
    std::optional<std::string> damage;
    if (auto plain = cipher.OpenInPlace({blob.data(), *size}, id, content); !plain) {
      // The chunk opened properly but holds other content than its id stands for, which decryption
      // alone need not show.
      damage = plain.error().Text();
    } else if (cipher.ID(*plain) != id) {
      damage = "chunk content does not match its name";
    }
    if (damage) {
      std::string reason = *damage;
      if (repairing != nullptr) {
        // The digest tells the store which bytes were found damaged. A failed removal is added to
        // the reason and does not stop the check.
        if (auto r = repairing->TakeOutDamaged(ctx, id, digest)) {
          ++out.removed;
          reason += "; taken out of the store, so that the next backup stores it again";
        } else {
          reason += "; it could not be taken out: " + r.error().Text();
        }
      }
      Record(out, "chunk " + id, std::move(reason), snapshots);
    }
    progress.done = out.read;
    // With 2500 chunks read, progress is reported at 1000 and 2000, not at the end. Missing chunks
    // are not counted.
    if (o.on_progress && out.read % 1000 == 0) o.on_progress(progress);
  }
  return {};
}

}  // namespace

base::Result<CheckReport> Check(const base::Context& ctx, Store& store, const Cipher& cipher,
                                const CheckOptions& o) {
  auto listed = store.Snapshots(ctx);
  if (!listed) return base::Fail(listed.error());
  CheckReport out;
  ChunkUsers users;
  for (const auto& blob : *listed) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    const std::string what = "snapshot " + blob.name;
    // The summary is opened just to test it. If that fails the manifest is skipped, so chunks
    // named by this snapshot alone are not checked.
    if (auto meta = OpenMeta(cipher, blob.name, blob.meta); !meta) {
      Record(out, what, "its summary: " + meta.error().Text());
      continue;
    }
    auto sealed = store.GetSnapshot(ctx, blob.name);
    // Unlike a failed listing, a manifest that cannot be fetched is a finding about one snapshot,
    // and the others are still checked.
    if (!sealed) {
      Record(out, what, "its manifest: " + sealed.error().Text());
      continue;
    }
    auto manifest = OpenManifest(cipher, blob.name, *sealed);
    if (!manifest) {
      Record(out, what, "its manifest: " + manifest.error().Text());
      continue;
    }
    ++out.snapshots;
    for (const auto& e : manifest->entries) {
      for (const Digest& id : e.chunks) {
        auto& names = users[base::HexEncode(id)];
        // Snapshots are handled one after another, so comparing with the last name is enough to
        // avoid repeats: a chunk used twice by the first snapshot and once by the second gets two
        // names.
        if (names.empty() || names.back() != blob.name) names.push_back(blob.name);
      }
    }
  }
  out.chunks = static_cast<int64_t>(users.size());
  // Runs before ReadAll, which passes over absent chunks without a word.
  if (auto r = FindMissing(ctx, store, users, out); !r) return base::Fail(r.error());
  if (o.read_data) {
    if (auto r = ReadAll(ctx, store, cipher, users, o, out); !r) return base::Fail(r.error());
  }
  return out;
}

}  // namespace tarn::backup
