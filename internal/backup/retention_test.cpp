#include "internal/backup/retention.h"

#include <gmock/gmock.h>

#include "internal/backup/dir_store.h"
#include "internal/backup/store_test.h"
#include "internal/backup/tree_test.h"

namespace tarn::backup {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// 2024-06-03T12:00:00Z, a Monday.
const base::Time kNow = base::Time(std::chrono::seconds(1717416000));

Snapshot At(base::Time t, std::string name, std::chrono::seconds offset = 0s) {
  return Snapshot{.name = std::move(name), .time = ZonedTime{t, offset}};
}

std::vector<std::string> Names(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

Alert Ransomware(std::string first) {
  return Alert{.level = "ransomware", .first = std::move(first)};
}

TEST(Retention, OneSnapshotIsAlwaysKept) {
  Snapshot old = At(kNow - 24h * 1000, "old");
  old.alert = Ransomware("old");
  const Kept k = Apply(Policy{}, {old}, kNow);
  EXPECT_THAT(Names(k.kept), ElementsAre("old"));
  EXPECT_TRUE(k.dropped.empty());
}

// Hourly snapshots for three days: all of the last 24 hours, then each day's newest.
TEST(Retention, HourlyForThreeDays) {
  std::vector<Snapshot> list;
  for (int h = 0; h < 72; ++h) list.push_back(At(kNow - std::chrono::hours(h), std::to_string(h)));
  const Kept k = Apply(Policy{}, list, kNow);
  std::vector<std::string> want;
  for (int h = 0; h <= 24; ++h) want.push_back(std::to_string(h));
  // kNow is noon: each older day's newest snapshot is its 23:00, 13 hours back and a day more.
  for (const char* h : {"37", "61"}) want.push_back(h);
  EXPECT_EQ(Names(k.kept), want);
  EXPECT_EQ(k.kept.size() + k.dropped.size(), 72u);
}

// A suspect snapshot takes no slot: the older one of its day keeps the day.
TEST(Retention, SuspectSnapshotsTakeNoSlots) {
  Snapshot newest = At(kNow, "newest");
  Snapshot suspect = At(kNow - 72h, "suspect");
  suspect.alert = Ransomware("suspect");
  Snapshot older = At(kNow - 73h, "older");
  Policy policy;
  const Kept k = Apply(policy, {older, newest, suspect}, kNow);
  EXPECT_THAT(Names(k.kept), ElementsAre("newest", "older"));
  EXPECT_THAT(Names(k.dropped), ElementsAre("suspect"));
  policy.acked = {"suspect"};
  EXPECT_THAT(Names(Apply(policy, {older, newest, suspect}, kNow).kept),
              ElementsAre("newest", "suspect"));
}

// Daily snapshots for two years: the last day's, 30 days, 12 ISO weeks, 12 months.
TEST(Retention, TwoYearsOfDailySnapshots) {
  std::vector<Snapshot> list;
  for (int d = 0; d < 730; ++d) list.push_back(At(kNow - 24h * d, std::to_string(d)));
  const Kept k = Apply(Policy{}, list, kNow);
  std::set<int> kept;
  for (const auto& s : k.kept) kept.insert(std::stoi(s.name));
  std::set<int> want;
  for (int d = 0; d < 30; ++d) want.insert(d);  // also the last 24 hours' and the first slots
  // Weeks start on Monday, and kNow is one: the newest of each earlier week is its Sunday.
  want.insert(0);
  for (int w = 0; w < 11; ++w) want.insert(1 + 7 * w);
  // Each month's newest is its last day (this month's: today).
  auto month_of = [](int d) {
    return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(kNow - 24h * d))
        .month();
  };
  for (int d = 0, months = 0; months < 12; ++d) {
    if (d == 0 || month_of(d) != month_of(d - 1)) {
      want.insert(d);
      ++months;
    }
  }
  EXPECT_EQ(kept, want);
}

// Days are those of the offset the snapshot was written in, not of the machine judging them.
TEST(Retention, DaysInTheWritersOffset) {
  // 23:30 UTC on the 1st is 01:30 on the 2nd at +02:00: a day of its own there.
  const base::Time day1 = base::Time(std::chrono::seconds(1717284600));  // 2024-06-01T23:30Z
  const Snapshot a = At(day1, "a", 2h);
  const Snapshot b = At(day1 - 1h, "b", 2h);  // 00:30 on the 2nd there
  const Snapshot c = At(day1 - 3h, "c", 2h);  // 22:30 on the 1st there
  const Kept k =
      Apply(Policy{.within = 0s, .daily = 5, .weekly = 0, .monthly = 0}, {a, b, c}, kNow);
  EXPECT_THAT(Names(k.kept), ElementsAre("a", "c"));
}

class HousekeepTest : public TreeTest {
 protected:
  // Commits a snapshot with one chunk of its own, written at `at`.
  std::string Put(Store& store, base::Time at, std::optional<Alert> alert = std::nullopt) {
    const auto nanos = static_cast<int64_t>(at.time_since_epoch().count());
    const std::string content = "chunk of " + std::to_string(nanos);
    const std::string id = cipher_.ID(base::AsBytes(content));
    EXPECT_TRUE(store.PutChunk(Background(), id, *cipher_.Seal(base::AsBytes(content), id)));
    Manifest m;
    m.name = std::to_string(nanos / 1000) + "-abcd";
    m.time = ZonedTime{at, 0s};
    m.alert = std::move(alert);
    m.entries = {{.path = "/x", .size = 1, .chunks = {*ParseChunkID(id)}}};
    EXPECT_TRUE(dynamic_cast<RefsStore&>(store).PutRefs(Background(), m.name, {*ParseChunkID(id)}));
    EXPECT_TRUE(
        store.PutSnapshot(Background(), m.name, *SealMeta(cipher_, m), *SealManifest(cipher_, m)));
    chunks_[m.name] = id;
    return m.name;
  }

  const Cipher cipher_ = Key().Cipher();
  std::map<std::string, std::string> chunks_;
};

TEST_F(HousekeepTest, DropsAndPrunes) {
  DirStore store({.root = Path("store")});
  const std::string kept = Put(store, kNow - 1h);
  const std::string dropped = Put(store, kNow - 2h * 24 - 1h);
  const std::string also_dropped = Put(store, kNow - 2h * 24 - 2h);
  AgeFiles("store/chunks", 1min);
  const Housekept r = Housekeep(Background(), store, cipher_, kNow,
                                Policy{.within = 24h, .daily = 1, .weekly = 0, .monthly = 0});
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.result, (HousekeepResult{.dropped = 2, .chunks = 2, .freed = r.result.freed}));
  EXPECT_GT(r.result.freed, 0);
  EXPECT_EQ(store.Snapshots(Background())->size(), 1u);
  EXPECT_TRUE(store.GetChunk(Background(), chunks_[kept]));
  EXPECT_FALSE(store.GetChunk(Background(), chunks_[dropped]));
}

TEST_F(HousekeepTest, PausedWhileTheNewestIsSuspect) {
  DirStore store({.root = Path("store")});
  Put(store, kNow - 24h * 400);
  Put(store, kNow - 1h, Ransomware("x"));
  const Housekept r = Housekeep(Background(), store, cipher_, kNow, Policy{});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.result, (HousekeepResult{.paused = true}));
  EXPECT_EQ(store.Snapshots(Background())->size(), 2u);
}

// A snapshot the store still locks stays, and so do its chunks.
TEST_F(HousekeepTest, LockedSnapshotsAndTheirChunksStay) {
  HookedStore store(Path("store"));
  Put(store, kNow - 1h);
  const std::string locked = Put(store, kNow - 24h * 100);
  std::vector<std::string> calls;
  store.before = [&](std::string_view op) -> std::optional<base::Error> {
    calls.emplace_back(op);
    if (op == "DeleteSnapshot") return base::Error(ErrLocked);
    return std::nullopt;
  };
  const Housekept r =
      Housekeep(Background(), store, cipher_, kNow, Policy{.daily = 1, .weekly = 0, .monthly = 0});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.result, (HousekeepResult{.locked = 1}));
  EXPECT_THAT(calls,
              ElementsAre("Snapshots", "DeleteSnapshot", "GetSnapshot", "GetSnapshot", "Prune"));
  EXPECT_TRUE(store.Inner().GetChunk(Background(), chunks_[locked]));
}

// What a failed or killed run stored is freed by the next housekeeping, though it forgets no
// snapshot.
TEST_F(HousekeepTest, LeftoversGoWithNothingDropped) {
  DirStore store({.root = Path("store")});
  const std::string kept = Put(store, kNow - 1h);
  const std::string left = cipher_.ID(base::AsBytes(std::string_view("left over")));
  ASSERT_TRUE(store.PutChunk(Background(), left,
                             *cipher_.Seal(base::AsBytes(std::string_view("left over")), left)));
  AgeFiles("store/chunks", 1min);
  const Housekept r = Housekeep(Background(), store, cipher_, kNow, Policy{});
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.result.dropped, 0);
  EXPECT_EQ(r.result.chunks, 1);
  EXPECT_TRUE(store.GetChunk(Background(), chunks_[kept]));
  EXPECT_FALSE(store.GetChunk(Background(), left));
}

TEST_F(HousekeepTest, AnotherKeyStopsEverything) {
  DirStore store({.root = Path("store")});
  Put(store, kNow - 24h * 100);
  const Cipher other = Key(KeyBytes{1}).Cipher();
  const Housekept r = Housekeep(Background(), store, other, kNow, Policy{});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Text(), "the store holds snapshots made with another key");
  EXPECT_EQ(store.Snapshots(Background())->size(), 1u);
}

}  // namespace
}  // namespace tarn::backup
