#include "internal/backup/retention.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace tarn::backup {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// The calendar day of a snapshot in the offset it was written in.
sys_days DayOf(const ZonedTime& t) { return std::chrono::floor<days>(t.at + t.offset); }

// A day, ISO week or month as one number, comparable for equality.
int64_t DayKey(const ZonedTime& t) { return DayOf(t).time_since_epoch().count(); }

int64_t WeekKey(const ZonedTime& t) {
  const sys_days d = DayOf(t);
  const unsigned iso_weekday = std::chrono::weekday(d).iso_encoding();  // Monday 1 .. Sunday 7
  // The week belongs to the year of its Thursday.
  const sys_days thursday = d - days(iso_weekday - 1) + days(3);
  const std::chrono::year year = year_month_day(thursday).year();
  const sys_days first = sys_days(year / std::chrono::January / 1);
  const int64_t week = (thursday - first).count() / 7 + 1;
  return static_cast<int64_t>(static_cast<int>(year)) * 100 + week;
}

int64_t MonthKey(const ZonedTime& t) {
  const year_month_day ymd(DayOf(t));
  return static_cast<int64_t>(static_cast<int>(ymd.year())) * 100 +
         static_cast<unsigned>(ymd.month());
}

// One slot rule: takes up to `slots` snapshots whose period differs from the period of the
// last one it took, passing over suspect ones.
void TakeSlots(const Policy& policy, const std::vector<const Snapshot*>& sorted, int slots,
               int64_t (*period)(const ZonedTime&), std::vector<bool>& keep) {
  int taken = 0;
  std::optional<int64_t> last;
  for (size_t i = 0; i < sorted.size() && taken < slots; ++i) {
    const int64_t p = period(sorted[i]->time);
    if ((last && *last == p) || Suspect(policy, *sorted[i])) continue;
    keep[i] = true;
    last = p;
    ++taken;
  }
}

}  // namespace

bool Suspect(const Policy& policy, const Snapshot& s) {
  return s.alert && s.alert->Ransomware() &&
         std::find(policy.acked.begin(), policy.acked.end(), s.alert->first) == policy.acked.end();
}

Kept Apply(const Policy& policy, const std::vector<Snapshot>& snapshots, base::Time now) {
  std::vector<const Snapshot*> sorted;
  for (const auto& s : snapshots) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Snapshot* a, const Snapshot* b) { return a->time.at > b->time.at; });
  std::vector<bool> keep(sorted.size());
  if (!keep.empty()) keep[0] = true;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (now - sorted[i]->time.at <= policy.within) keep[i] = true;
  }
  TakeSlots(policy, sorted, policy.daily, DayKey, keep);
  TakeSlots(policy, sorted, policy.weekly, WeekKey, keep);
  TakeSlots(policy, sorted, policy.monthly, MonthKey, keep);
  Kept out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    (keep[i] ? out.kept : out.dropped).push_back(*sorted[i]);
  }
  return out;
}

Housekept Housekeep(const base::Context& ctx, Store& store, const Cipher& cipher, base::Time now,
                    const Policy& policy) {
  Housekept out;
  auto fail = [&](base::Error err) {
    out.err = std::move(err);
    return out;
  };
  auto listed = store.Snapshots(ctx);
  if (!listed) return fail(listed.error());
  std::vector<Snapshot> summaries;
  for (const auto& blob : *listed) {
    auto s = OpenMeta(cipher, blob.name, blob.meta);
    if (!s) return fail(base::Error("the store holds snapshots made with another key"));
    summaries.push_back(std::move(*s));
  }
  if (summaries.empty()) return out;
  const Snapshot* newest = &summaries.front();
  for (const auto& s : summaries) {
    if (s.time.at > newest->time.at) newest = &s;
  }
  if (Suspect(policy, *newest)) {
    out.result.paused = true;
    return out;
  }
  Kept decided = Apply(policy, summaries, now);
  for (const auto& s : decided.dropped) {
    auto r = store.DeleteSnapshot(ctx, s.name);
    if (r || base::Is(r.error(), ErrNotFound)) {
      ++out.result.dropped;
    } else if (base::Is(r.error(), ErrLocked)) {
      ++out.result.locked;
      decided.kept.push_back(s);
    } else {
      return fail(r.error());
    }
  }
  // The prune runs even when nothing was dropped: the chunks of a run that failed or was
  // killed, or of a prune that ended between snapshots and chunks, are freed all the same.
  std::unordered_set<std::string> keep;
  for (const auto& s : decided.kept) {
    auto blob = store.GetSnapshot(ctx, s.name);
    if (!blob) return fail(blob.error());
    auto manifest = OpenManifest(cipher, s.name, *blob);
    if (!manifest) return fail(manifest.error());
    for (const auto& e : manifest->entries) {
      for (const Digest& id : e.chunks) keep.insert(base::HexEncode(id));
    }
  }
  const Pruned pruned = store.Prune(ctx, std::vector<std::string>(keep.begin(), keep.end()));
  out.result.chunks = pruned.removed;
  out.result.freed = pruned.freed;
  if (pruned.err && !base::Is(*pruned.err, ErrLocked)) out.err = pruned.err;
  return out;
}

}  // namespace tarn::backup
