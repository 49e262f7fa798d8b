// Retention and housekeeping: after every successful run the backup job asks Housekeep which
// of this device's snapshots to forget. Apply keeps everything of the last day, then one
// snapshot per day, ISO week and month, newest first, judged in the UTC offset each snapshot
// recorded. Snapshots with an unacknowledged ransomware alert never fill a slot, and while the
// newest snapshot carries one nothing is forgotten. Snapshots the store still locks stay. Only
// a housekeeping that deleted a snapshot prunes the chunks nobody references any more (and
// with them the leftovers of failed runs).
//
// Policy and Apply are pure; Housekeep runs on its caller's thread and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/backup/cipher.h"
#include "internal/backup/snapshot.h"
#include "internal/backup/store.h"
#include "internal/base/context.h"

namespace tarn::backup {

struct Policy {
  base::Duration within = std::chrono::hours(24);  // every snapshot this young is kept
  int daily = 30;
  int weekly = 12;
  int monthly = 12;
  std::vector<std::string> acked;  // `first` of the ransomware alerts the user owned up to
};

struct HousekeepResult {
  int64_t dropped = 0;  // snapshots deleted (or gone already)
  int64_t chunks = 0;   // chunks the prune removed
  int64_t freed = 0;    // bytes the prune freed
  int64_t locked = 0;   // dropped by the policy but kept by the store's lock
  bool paused = false;  // nothing forgotten: the newest snapshot is suspect

  bool operator==(const HousekeepResult&) const = default;
};

struct Kept {
  std::vector<Snapshot> kept;     // newest first
  std::vector<Snapshot> dropped;  // newest first
};

// Whether the snapshot carries a ransomware alert the policy does not count as acknowledged.
bool Suspect(const Policy& policy, const Snapshot& snapshot);

// Which snapshots the policy keeps at `now`; the input is not changed.
Kept Apply(const Policy& policy, const std::vector<Snapshot>& snapshots, base::Time now);

// Forgets what the policy drops and prunes after a deletion. On an error the counts so far
// come with it (what was deleted is gone all the same).
struct Housekept {
  HousekeepResult result;
  std::optional<base::Error> err;
};
Housekept Housekeep(const base::Context& ctx, Store& store, const Cipher& cipher, base::Time now,
                    const Policy& policy);

}  // namespace tarn::backup
