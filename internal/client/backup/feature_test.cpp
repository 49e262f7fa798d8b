// The backup feature against real folders and stores: runs into a local folder and into
// another device's store service (over loopback TCP standing in for the mesh), browsing and
// restore, the ransomware alert, and the checks of the settings.
#include "internal/client/backup/feature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/antivirus/engine.h"
#include "internal/backup/http_store.h"
#include "internal/base/armed_clock_test.h"
#include "internal/base/random.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/antivirus/testing.h"
#include "internal/client/backup/report.h"
#include "internal/client/backup/testing.h"
#include "internal/client/daemon.h"
#include "internal/client/test_support.h"
#include "internal/platform/account.h"

namespace tarn::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;

void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string RandomText(size_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(base::RandomBytes({reinterpret_cast<uint8_t*>(out.data()), out.size()}));
  return out;
}

// Whether any file below the folder holds the text.
bool AnyFileHolds(const fs::path& dir, std::string_view text) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && testing::ReadText(e.path()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One device: its State, its feature and its folders.
struct Device {
  Device(testing::LoopbackMesh& mesh, base::Clock& clock, const fs::path& dir, uint32_t id,
         std::string name, std::string ip)
      : host(mesh), ip(std::move(ip)) {
    cfg.state_dir = dir / name;
    fs::create_directories(cfg.state_dir);
    cfg.clock = &clock;
    cfg.log = log->Fn();
    State st;
    st.node_id = id;
    st.device_name = std::move(name);
    st.node_ip = this->ip;
    st.node_token = "token";
    host.Set(st);
    feature = std::make_unique<BackupFeature>(FeatureEnv{host, cfg}, nullptr);
  }
  ~Device() { feature->Stop(); }

  State St() { return *host.CurrentState(); }
  void Peers(std::vector<control::Node> peers) {
    ASSERT_TRUE(host.ChangeState([&](State& s) { s.peers = std::move(peers); }));
  }
  void MeshUp() { feature->StartServing(St(), *net::ParseAddr(ip)); }
  // Waits for an attempt after `previous` (its time differs) and gives it.
  BackupResult NextResult(const std::optional<BackupResult>& previous = std::nullopt) {
    std::optional<BackupResult> got;
    EXPECT_TRUE(Eventually([&] {
      got = St().last_backup;
      return got && (!previous || got->snapshot != previous->snapshot ||
                     got->error != previous->error || got->time != previous->time);
    })) << "no backup attempt";
    return got.value_or(BackupResult{});
  }
  RestoreView Restored() {
    std::optional<RestoreView> view;
    EXPECT_TRUE(Eventually([&] {
      view = feature->View().restore;
      return view && !view->running;
    }));
    return view.value_or(RestoreView{});
  }

  testing::MemoryHost host;
  std::string ip;
  Config cfg;
  std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::Make();
  std::unique_ptr<BackupFeature> feature;
};

class BackupFeatureTest : public ::testing::Test {
 protected:
  BackupFeatureTest() {
    Write(data_ / "notes.txt", marker_ + " in the notes");
    Write(data_ / "sub" / "deep.txt", marker_ + " deep down");
    Write(data_ / "large.bin", RandomText(300 << 10));
  }

  const base::Context ctx_ = base::Context::Background();
  base::TempDir dir_;
  const fs::path root_ = dir_.Path();
  const fs::path data_ = root_ / "data";
  const std::string marker_ = "plain text that never leaves this PC " + std::to_string(::getpid());
  base::testing::ArmedClock clock_{
      std::chrono::floor<std::chrono::seconds>(base::Time::clock::now())};
  testing::LoopbackMesh mesh_;
};

TEST_F(BackupFeatureTest, LocalFolderRunReuseBrowseAndRestore) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  const std::string dest = (root_ / "drive" / "backups").string();
  fs::create_directories(root_ / "drive");
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(
      ctx_, {.enabled = true, .local = dest + "/", .folders = {data_.string(), data_.string() + "/."}}));
  const State st = a.St();
  EXPECT_EQ(st.backup.folders, std::vector<std::string>{data_.string()});
  EXPECT_EQ(st.backup.local, dest);
  EXPECT_EQ(st.backup.every, "1h");
  EXPECT_EQ(st.backup.key.size(), 64u);

  // Switching on wakes the scheduler: a PC that never backed up is due at once.
  const BackupResult first = a.NextResult();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.files, 3);
  EXPECT_GT(first.new_bytes, 300 << 10);
  EXPECT_EQ(a.feature->View().next, first.time + 1h);

  clock_.Advance(1min);
  ASSERT_TRUE(a.feature->BackupNow());
  const BackupResult second = a.NextResult(first);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.new_bytes, 0);  // nothing changed, nothing sent again
  EXPECT_FALSE(AnyFileHolds(dest, marker_));

  auto snaps = a.feature->Snapshots(ctx_, 0);
  ASSERT_TRUE(snaps) << snaps.error().Text();
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].name, second.snapshot);  // newest first
  auto roots = a.feature->Browse(ctx_, 0, second.snapshot, "");
  ASSERT_TRUE(roots) << roots.error().Text();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].name, data_.string());
  auto inside = a.feature->Browse(ctx_, 0, second.snapshot, data_.string());
  ASSERT_TRUE(inside);
  std::vector<std::string> names;
  for (const EntryView& e : *inside) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "large.bin", "notes.txt"}));
  EXPECT_FALSE(a.feature->Browse(ctx_, 0, "not-a-name", "").has_value());

  // In place, and below a folder.
  fs::remove(data_ / "notes.txt");
  ASSERT_TRUE(a.feature->StartRestore(
      ctx_, {.snapshot = second.snapshot, .paths = {(data_ / "notes.txt").string()}}));
  RestoreView done = a.Restored();
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(testing::ReadText(data_ / "notes.txt"), marker_ + " in the notes");
  const fs::path restored = root_ / "restored";
  ASSERT_TRUE(a.feature->StartRestore(ctx_, {.snapshot = second.snapshot,
                                             .paths = {(data_ / "sub").string()},
                                             .dest = restored.string()}));
  done = a.Restored();
  EXPECT_EQ(done.error, "");
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->files, 1);
  EXPECT_TRUE(AnyFileHolds(restored, marker_ + " deep down"));

  // Into a folder that is already there, such as a shared one: its permissions stay.
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_TRUE(a.feature->StartRestore(ctx_, {.snapshot = second.snapshot,
                                             .paths = {(data_ / "notes.txt").string()},
                                             .dest = shared.string()}));
  EXPECT_EQ(a.Restored().error, "");
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(fs::exists(shared / "notes.txt"));
}

// Now and then, after a backup, every chunk of the store is read back: a damaged one is named in
// the result and taken out, and the next backup of its content stores it again.
TEST_F(BackupFeatureTest, TheStoreIsCheckedNowAndThen) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  const fs::path dest = root_ / "drive" / "backups";
  fs::create_directories(root_ / "drive");
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(
      ctx_, {.enabled = true, .local = dest.string(), .folders = {data_.string()}}));
  const BackupResult first = a.NextResult();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.store_check_due, first.time + kStoreCheckEvery);
  EXPECT_TRUE(base::IsZero(first.store_checked));

  // The large file's chunk: the largest file of the store.
  fs::path largest;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_regular_file() && e.path().string().find("/chunks/") != std::string::npos &&
        (largest.empty() || e.file_size() > fs::file_size(largest))) {
      largest = e.path();
    }
  }
  ASSERT_FALSE(largest.empty());
  std::string blob = testing::ReadText(largest);
  blob.back() ^= 1;
  Write(largest, blob);

  // A month on, the scheduler's next look finds a backup due, and the check after it.
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(kStoreCheckEvery);
  const BackupResult checked = a.NextResult(first);
  ASSERT_TRUE(checked.ok) << checked.error;
  EXPECT_GE(checked.store_checked, first.time + kStoreCheckEvery);
  EXPECT_EQ(checked.store_check_due, checked.store_checked + kStoreCheckEvery);
  ASSERT_EQ(checked.store_damage.size(), 1u);
  EXPECT_NE(checked.store_damage[0].find("taken out of the store"), std::string::npos)
      << checked.store_damage[0];
  EXPECT_EQ(a.feature->View().last->store_damage, checked.store_damage);

  // The content is read again once it changes; until the next check the finding stays shown.
  Write(data_ / "large.bin", RandomText(300 << 10));
  clock_.Advance(1min);
  ASSERT_TRUE(a.feature->BackupNow());
  const BackupResult after = a.NextResult(checked);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.store_checked, checked.store_checked);
  EXPECT_EQ(after.store_damage, checked.store_damage);
}

TEST_F(BackupFeatureTest, SettingsAreCheckedBeforeAnythingIsStored) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  a.Peers({{.id = 2, .name = "beta", .ip = "100.64.0.2"},
           {.id = 3, .name = "gamma", .ip = "100.64.0.3", .backup_store = true}});
  Write(root_ / "a-file", "x");
  const std::string data = data_.string();
  struct Case {
    BackupRequest request;
    std::string error;
  } cases[] = {
      {{.enabled = true, .target = 3, .folders = {data}, .every = "5m"},
       "choose how often to back up: 15m, 1h, 6h or 24h"},
      {{.enabled = false, .folders = {data}, .every = "often"},
       "choose how often to back up: 15m, 1h, 6h or 24h"},
      {{.enabled = true, .target = 3, .folders = {" ", "."}}, "choose at least one folder to back up"},
      {{.enabled = true, .target = 3, .folders = {"relative/dir"}}, "relative/dir is not a full path"},
      {{.enabled = true, .target = 3, .folders = {data + "/gone"}}, "folder not found: " + data + "/gone"},
      {{.enabled = true, .local = "backups", .folders = {data}},
       "the backup folder must be a full path, such as E:\\NEXLOR Tarn Backups"},
      {{.enabled = true, .local = data, .folders = {data + "/sub"}},
       data + "/sub is inside the backup folder; choose another place for the copies"},
      {{.enabled = true, .local = (root_ / "a-file").string(), .folders = {data}},
       (root_ / "a-file").string() + " is a file, not a folder"},
      {{.enabled = true, .local = (root_ / "no-drive" / "b").string(), .folders = {data}},
       (root_ / "no-drive").string() + " is not there: connect the backup drive"},
      {{.enabled = true, .folders = {data}}, "choose the device or the folder that will keep the backups"},
      {{.enabled = true, .target = 1, .folders = {data}},
       "to keep the copies on this PC, choose a folder or an external drive here"},
      {{.enabled = true, .target = 9, .folders = {data}}, "that device is not on your network"},
      {{.enabled = true, .target = 2, .folders = {data}},
       "beta does not keep backups yet: open NEXLOR Tarn there and switch on \"Keep other "
       "devices' backups on this PC\""},
  };
  for (const Case& c : cases) {
    auto r = a.feature->SetBackup(ctx_, c.request);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(a.St().backup.key, "") << "a failed check stored something: " << c.error;
  }
  // Switched off, the choice is stored as given and a key is made all the same.
  ASSERT_TRUE(a.feature->SetBackup(ctx_, {.target = 9, .folders = {"relative"}}));
  EXPECT_EQ(a.St().backup.target, 9u);
  EXPECT_EQ(a.St().backup.key.size(), 64u);
  EXPECT_EQ(a.feature->BackupNow().error().Text(), "backup is not set up yet");

  ASSERT_TRUE(a.host.ChangeState([](State& s) { s.anonymous = true; }));
  auto anon = a.feature->SetBackup(ctx_, {.enabled = true, .target = 3, .folders = {data}});
  ASSERT_FALSE(anon);
  EXPECT_TRUE(anon.error().Text().starts_with("log in to NEXLOR Tarn to use this;"));
  a.host.Set(std::nullopt);
  EXPECT_TRUE(base::Is(a.feature->SetBackup(ctx_, {}).error(), ErrNotLoggedIn));
  const BackupView empty = a.feature->View();
  EXPECT_EQ(empty.every, "1h");
  EXPECT_EQ(empty.store.lock, 14);
  EXPECT_FALSE(empty.last || empty.running || empty.restore || empty.alert);
}

TEST_F(BackupFeatureTest, ARansomwareChangeRaisesTheAlertUntilItIsAcknowledged) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  for (int i = 0; i < 40; ++i) {
    Write(data_ / "docs" / ("letter" + std::to_string(i) + ".txt"),
          std::string(4000, static_cast<char>('a' + i % 26)) + " plain words");
  }
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(
      ctx_, {.enabled = true, .local = (root_ / "backups").string(), .folders = {data_.string()}}));
  const BackupResult clean = a.NextResult();
  ASSERT_TRUE(clean.ok) << clean.error;
  EXPECT_FALSE(clean.alert);

  for (int i = 0; i < 40; ++i) {
    const fs::path old = data_ / "docs" / ("letter" + std::to_string(i) + ".txt");
    fs::remove(old);
    Write(old.string() + ".locked", RandomText(8000));
  }
  clock_.Advance(1min);
  ASSERT_TRUE(a.feature->BackupNow());
  const BackupResult hit = a.NextResult(clean);
  ASSERT_TRUE(hit.ok) << hit.error;
  ASSERT_TRUE(hit.alert);
  EXPECT_EQ(hit.alert->level, "ransomware");
  ASSERT_NE(OpenAlert(a.St()), nullptr);
  ASSERT_TRUE(a.feature->View().alert);
  EXPECT_TRUE(BackupReportOf(a.St())->alert == "ransomware");

  ASSERT_TRUE(a.feature->AckAlert());
  EXPECT_EQ(a.St().backup.acked, std::vector<std::string>{hit.alert->first});
  EXPECT_EQ(a.feature->AckAlert().error().Text(), "there is no backup alert to clear");
  EXPECT_EQ(a.log->Count("backup: the alert of "), 1u);

  // The next snapshot no longer inherits the acknowledged alert.
  clock_.Advance(1min);
  ASSERT_TRUE(a.feature->BackupNow());
  const BackupResult after = a.NextResult(hit);
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_FALSE(after.alert && after.alert->Ransomware());
  EXPECT_EQ(a.feature->View().alert, std::nullopt);
}

TEST_F(BackupFeatureTest, AnotherDevicesStoreKeepsOnlySealedBlobsForItsPeers) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  Device b(mesh_, clock_, root_, 2, "beta", "100.64.0.2");
  const fs::path store = root_ / "beta-store";
  // Loopback callers come from 127.0.0.1: that is alpha's address for beta.
  b.Peers({{.id = 1, .name = "alpha", .ip = "127.0.0.1"}});
  ASSERT_TRUE(b.feature->SetStore({.enabled = true, .path = store.string(), .lock_days = 400}));
  EXPECT_EQ(b.St().backup_store.lock_days, 365);
  EXPECT_FALSE(b.feature->View().store.listening);  // the network is down
  b.MeshUp();
  ASSERT_TRUE(Eventually([&] { return b.feature->View().store.listening; }));
  EXPECT_EQ(b.feature->View().store.lock, 365);

  a.Peers({{.id = 2, .name = "beta", .ip = "100.64.0.2", .backup_store = true}});
  a.MeshUp();
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(ctx_, {.enabled = true, .target = 2, .folders = {data_.string()}}));
  const BackupResult first = a.NextResult();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.lock_days, 365);
  EXPECT_FALSE(AnyFileHolds(store, marker_));
  EXPECT_EQ(b.feature->View().store.sources, 1);

  auto sources = a.feature->Sources(ctx_);
  ASSERT_TRUE(sources) << sources.error().Text();
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_TRUE((*sources)[0].this_pc && (*sources)[0].has_key);
  EXPECT_EQ((*sources)[0].name, "alpha");
  fs::remove(data_ / "sub" / "deep.txt");
  ASSERT_TRUE(a.feature->StartRestore(ctx_, {.snapshot = first.snapshot}));
  EXPECT_EQ(a.Restored().error, "");
  EXPECT_EQ(testing::ReadText(data_ / "sub" / "deep.txt"), marker_ + " deep down");

  // Any device of the network reads every source; only the device itself writes to its own.
  auto client = std::make_shared<backup::HTTPClient>(
      [&](const base::Context& c, std::string_view ip, uint16_t port) {
        return mesh_.Dial(c, ip, port);
      });
  backup::HTTPStore as_other(TargetBase({.ip = "100.64.0.2"}), 7, client);
  EXPECT_TRUE(as_other.Snapshots(ctx_) || base::Is(as_other.Snapshots(ctx_).error(), backup::ErrNotFound));
  auto write = as_other.PutChunk(ctx_, std::string(64, 'a'), base::ByteView());
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().Text().find("this address does not belong to that device"), std::string::npos)
      << write.error().Text();

  // A device that is not among beta's peers is refused, and the attempt says so.
  b.Peers({});
  clock_.Advance(1min);
  ASSERT_TRUE(a.feature->BackupNow());
  const BackupResult refused = a.NextResult(first);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("not a device of this network"), std::string::npos) << refused.error;

  // Switching the store off closes the listener; what it keeps stays.
  ASSERT_TRUE(b.feature->SetStore({.enabled = false, .path = store.string()}));
  EXPECT_FALSE(b.feature->View().store.listening);
  EXPECT_TRUE(fs::exists(store));
}

TEST_F(BackupFeatureTest, AStopDuringARunKeepsTheCommittedSnapshots) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  const std::string dest = (root_ / "backups").string();
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(ctx_, {.enabled = true, .local = dest, .folders = {data_.string()}}));
  const BackupResult first = a.NextResult();
  ASSERT_TRUE(first.ok) << first.error;

  for (int i = 0; i < 64; ++i) Write(data_ / "big" / std::to_string(i), RandomText(1 << 20));
  clock_.Advance(1min);
  ASSERT_TRUE(a.feature->BackupNow());
  ASSERT_TRUE(Eventually([&] { return a.feature->View().running.has_value(); }));
  a.feature->Stop();  // the service stops mid-run
  EXPECT_FALSE(a.feature->Busy());

  // The next start finds the committed snapshot and builds on it.
  a.feature = std::make_unique<BackupFeature>(FeatureEnv{a.host, a.cfg}, nullptr);
  a.feature->Start(ctx_);
  auto snaps = a.feature->Snapshots(ctx_, 0);
  ASSERT_TRUE(snaps) << snaps.error().Text();
  ASSERT_FALSE(snaps->empty());
  EXPECT_EQ(snaps->back().name, first.snapshot);
  clock_.Advance(1min);
  ASSERT_TRUE(a.feature->BackupNow());
  const BackupResult next = a.NextResult(a.St().last_backup);
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.files, 3 + 64);
}

// A store PC gone to sleep with its connections open: it takes every connection and answers
// the question whether it keeps backups, then never answers anything else.
class SleepingStore {
 public:
  SleepingStore(testing::LoopbackMesh& mesh, std::string_view ip)
      : listener_(*mesh.Listen(ip, backup::kStorePort)) {
    accepting_ = base::StartTask("sleeping store", [this] { Accept(); });
  }
  ~SleepingStore() {
    listener_->Close();
    accepting_.Wait();
    std::lock_guard lock(mu_);
    for (auto& conn : conns_) conn->Close();
    for (auto& t : serving_) t.Wait();
  }
  // The requests that it holds without an answer.
  int Held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void Accept() {
    while (auto conn = listener_->Accept(base::Context::Background())) {
      std::lock_guard lock(mu_);
      conns_.push_back(*conn);
      serving_.push_back(base::StartTask("sleeping store conn", [this, c = *conn] { Serve(c); }));
    }
  }
  void Serve(const std::shared_ptr<base::Stream>& conn) {
    std::string got;
    uint8_t buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = conn->Read(buf);
      if (!n || *n == 0) return;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (got.starts_with("GET / ")) {
      const std::string info = R"({"ok":true,"protocol":2,"lock_days":14})";
      (void)conn->Write(base::AsBytes(fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n{}",
          info.size(), info)));
      conn->Close();
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    while (auto n = conn->Read(buf)) {  // until the caller gives up
      if (*n == 0) break;
    }
  }

  std::shared_ptr<MeshListener> listener_;
  base::Task accepting_;
  std::mutex mu_;  // guards the three below
  std::vector<std::shared_ptr<base::Stream>> conns_;
  std::vector<base::Task> serving_;
  int held_ = 0;
};

// A store that stops answering fails the run at the time limit, naming the store, and the
// scheduler goes on: the next attempt comes when a failed one is retried.
TEST_F(BackupFeatureTest, AStoreThatStopsAnsweringFailsTheRunAndTheNextOneFollows) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  SleepingStore asleep(mesh_, "100.64.0.3");
  a.Peers({{.id = 3, .name = "gamma", .ip = "100.64.0.3", .backup_store = true}});
  a.MeshUp();
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(ctx_, {.enabled = true, .target = 3, .folders = {data_.string()}}));
  ASSERT_TRUE(Eventually([&] { return asleep.Held() == 1; }));
  EXPECT_TRUE(a.feature->View().running.has_value());
  // The scheduler's ticks so far: it arms the next once the run has ended.
  size_t ticks = clock_.Armed(kBackupTick);

  std::optional<BackupResult> failed;
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(10s);  // the store's silence, in steps, until the limit is passed
    failed = a.St().last_backup;
    return failed.has_value();
  }));
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error,
            "gamma stopped answering during the backup: backup store: no answer for 2m0s");
  EXPECT_TRUE(clock_.Now() - failed->time >= 2min);
  EXPECT_FALSE(a.feature->View().running.has_value());

  // One tick at a time, each once the scheduler has armed it (after the failed run has
  // ended, which may be after the failure is recorded, and after each tick that started
  // nothing), until the retry has started: it comes with the first tick that is due.
  ASSERT_TRUE(clock_.AwaitArmed(kBackupTick, ticks + 1));
  for (int i = 0; i < 90 && asleep.Held() < 2; ++i) {
    ticks = clock_.Armed(kBackupTick);
    clock_.Advance(kBackupTick);
    ASSERT_TRUE(Eventually([&] { return asleep.Held() == 2 || clock_.Armed(kBackupTick) > ticks; }));
  }
  ASSERT_EQ(asleep.Held(), 2) << "no attempt after the failed one";
  const base::Duration after = clock_.Now() - failed->time;
  EXPECT_TRUE(after >= kBackupRetry) << "the retry came early: " << base::FormatDuration(after);
  EXPECT_TRUE(after < kBackupRetry + kBackupTick)
      << "the retry came late: " << base::FormatDuration(after);
}

// Backups that a user other than the administrator set up and restores such a user asks for:
// the file work is that user's (the account nobody here), so the kernel keeps out what the user
// may not read or write, and what the user makes is the user's.
class BackupAsUserTest : public BackupFeatureTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const fs::path& p : fs::recursive_directory_iterator(data_)) {
      fs::permissions(p, fs::is_directory(p) ? fs::perms(0755) : fs::perms(0644));
    }
    fs::permissions(data_, fs::perms(0755));
    Write(data_ / "secret.txt", marker_ + " only root may read");
    fs::permissions(data_ / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    for (const char* name : {"users-drive", "open"}) {
      fs::create_directories(root_ / name);
      fs::permissions(root_ / name, fs::perms(0777));
    }
    fs::create_directories(root_ / "root-only");
    fs::permissions(root_ / "root-only", fs::perms::owner_all);
  }
  static uid_t Owner(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  }
  // Whether every file and folder below `dir` is the user's.
  bool AllTheUsers(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (Owner(e.path()) != user_.id) return false;
    }
    return Owner(dir) == user_.id;
  }

  const platform::Account user_ = platform::FindAccount("nobody").value();
};

TEST_F(BackupAsUserTest, ItBacksUpOnlyWhatTheUserMayReadAndKeepsTheUsersCopies) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  a.feature->Start(ctx_);
  auto refused = a.feature->SetBackup(
      ctx_,
      {.enabled = true, .local = (root_ / "root-only" / "b").string(), .folders = {data_.string()}},
      user_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("Permission denied"), std::string::npos)
      << refused.error().Text();
  EXPECT_FALSE(fs::exists(root_ / "root-only" / "b"));

  const fs::path place = root_ / "users-drive" / "backups";
  ASSERT_TRUE(a.feature->SetBackup(
      ctx_, {.enabled = true, .local = place.string(), .folders = {data_.string()}}, user_));
  EXPECT_EQ(a.St().backup.chosen_by, (LocalUser{.uid = user_.id, .name = "nobody"}));
  const BackupResult run = a.NextResult();
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files, 3);
  ASSERT_EQ(run.skips.size(), 1u);
  EXPECT_EQ(run.skips[0].path, (data_ / "secret.txt").string());
  EXPECT_TRUE(AllTheUsers(place));

  // A restore of the user's into a folder only root may write gets nowhere; into one the
  // user may write, the files are the user's.
  auto closed = a.feature->StartRestore(
      ctx_, {.snapshot = run.snapshot, .dest = (root_ / "root-only" / "r").string()}, user_);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Text().find("Permission denied"), std::string::npos);
  const fs::path dest = root_ / "open" / "restored";
  ASSERT_TRUE(a.feature->StartRestore(ctx_, {.snapshot = run.snapshot, .dest = dest.string()},
                                      user_));
  EXPECT_EQ(a.Restored().error, "");
  EXPECT_TRUE(AnyFileHolds(dest, marker_ + " deep down"));
  EXPECT_FALSE(AnyFileHolds(dest, marker_ + " only root may read"));
  EXPECT_TRUE(AllTheUsers(dest));

  // The same settings stored by the administrator are the service's again.
  ASSERT_TRUE(a.feature->SetBackup(
      ctx_, {.enabled = true, .local = place.string(), .folders = {data_.string()}}));
  EXPECT_EQ(a.St().backup.chosen_by, std::nullopt);
}

// The administrator's backups in a folder only root may read: a restore for the user reads
// that place as the service and writes as the user.
TEST_F(BackupAsUserTest, ARestoreReadsThePlaceAsItsChooserAndWritesAsTheUser) {
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(
      ctx_, {.enabled = true, .local = (root_ / "root-only" / "backups").string(),
             .folders = {(data_ / "sub").string()}}));
  const BackupResult run = a.NextResult();
  ASSERT_TRUE(run.ok) << run.error;
  const fs::path dest = root_ / "open" / "for-the-user";
  ASSERT_TRUE(a.feature->StartRestore(ctx_, {.snapshot = run.snapshot, .dest = dest.string()},
                                      user_));
  const RestoreView done = a.Restored();
  EXPECT_EQ(done.error, "");
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->files, 1);
  EXPECT_TRUE(AllTheUsers(dest));
}

// The administrator's backup of an open folder inside a root-only one: the user, who could
// not reach it, neither sees it when browsing nor gets it in a restore, while what lies in an
// open place is shown and restored to the user as to the administrator.
TEST_F(BackupAsUserTest, BelowARootOnlyFolderTheUserSeesAndGetsNothing) {
  const fs::path open = root_ / "root-only" / "open";
  Write(open / "notes.txt", marker_ + " behind a closed folder");
  fs::permissions(open, fs::perms(0755));
  fs::permissions(open / "notes.txt", fs::perms(0644));
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  a.feature->Start(ctx_);
  ASSERT_TRUE(a.feature->SetBackup(
      ctx_, {.enabled = true, .local = (root_ / "root-only" / "backups").string(),
             .folders = {open.string(), (data_ / "sub").string()}}));
  const BackupResult run = a.NextResult();
  ASSERT_TRUE(run.ok) << run.error;

  auto names = [&](const std::string& dir, const std::optional<platform::Account>& as) {
    auto list = a.feature->Browse(ctx_, 0, run.snapshot, dir, as);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> out;
    for (const EntryView& e : list.value_or(std::vector<EntryView>{})) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names("", std::nullopt),
            (std::vector<std::string>{open.string(), (data_ / "sub").string()}));
  EXPECT_EQ(names(open.string(), std::nullopt), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(names("", user_), std::vector<std::string>{(data_ / "sub").string()});
  EXPECT_EQ(names(open.string(), user_), std::vector<std::string>{});
  EXPECT_EQ(names((data_ / "sub").string(), user_), std::vector<std::string>{"deep.txt"});

  const fs::path dest = root_ / "open" / "for-the-user";
  ASSERT_TRUE(a.feature->StartRestore(ctx_, {.snapshot = run.snapshot, .dest = dest.string()},
                                      user_));
  const RestoreView done = a.Restored();
  EXPECT_EQ(done.error, "");
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->files, 1);
  ASSERT_EQ(done.result->errors.size(), 1u);
  EXPECT_EQ(done.result->errors[0].path, (open / "notes.txt").string());
  EXPECT_EQ(done.result->errors[0].reason, backup::kNotYours);
  EXPECT_TRUE(AnyFileHolds(dest, marker_ + " deep down"));
  EXPECT_FALSE(AnyFileHolds(dest, marker_ + " behind a closed folder"));
}

TEST_F(BackupAsUserTest, AStoreFolderTheUserNamesIsTheUsers) {
  Device b(mesh_, clock_, root_, 2, "beta", "100.64.0.2");
  auto refused = b.feature->SetStore(
      {.enabled = true, .path = (root_ / "root-only" / "store").string()}, user_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("Permission denied"), std::string::npos);
  const fs::path store = root_ / "users-drive" / "store";
  ASSERT_TRUE(b.feature->SetStore({.enabled = true, .path = store.string()}, user_));
  EXPECT_EQ(b.St().backup_store.chosen_by, (LocalUser{.uid = user_.id, .name = "nobody"}));
  EXPECT_EQ(Owner(store), user_.id);
  // The default folder, in the service's own folder, stays the service's.
  ASSERT_TRUE(b.feature->SetStore({.enabled = true}, user_));
  EXPECT_EQ(b.St().backup_store.chosen_by, std::nullopt);
}

// The PC's scanner as a checked restore uses it: the antivirus engine over the PowerShell
// stand-in, which scans for real.
class StandInScanner : public BackupAntivirus {
 public:
  StandInScanner(const std::string& dir, base::Clock& clock)
      : engine_(antivirus::Default(dir)), clock_(clock) {}
  bool CanScanFolders() override { return true; }
  std::string ScannerName() override { return "Microsoft Defender"; }
  base::Result<std::vector<HeldBack>> CheckRestored(
      const base::Context& ctx, const std::vector<std::string>& folders) override {
    return client::CheckRestored(ctx, *engine_, clock_, folders);
  }
  std::shared_ptr<const control::AVReport> Report() override { return nullptr; }

 private:
  std::shared_ptr<antivirus::Engine> engine_;
  base::Clock& clock_;
};

// In place, a checked restore holds the files at the root of the file system, where the user
// may not make a folder: the service makes it for the user, and takes it away at the end.
TEST_F(BackupAsUserTest, ACheckedRestoreInPlaceHoldsTheUsersFilesInAFolderGivenToTheUser) {
  const std::string standin_dir = (root_ / "standin").string();
  testing::StandIn standin(standin_dir);
  standin.Write(testing::Healthy(clock_.Now()));
  Device a(mesh_, clock_, root_, 1, "alpha", "100.64.0.1");
  a.feature = std::make_unique<BackupFeature>(FeatureEnv{a.host, a.cfg},
                                              std::make_shared<StandInScanner>(standin_dir, clock_));
  a.feature->Start(ctx_);
  const fs::path mine = root_ / "users-drive" / "mine";
  Write(mine / "notes.txt", marker_ + " of the user's");
  for (const fs::path& p : {mine, mine / "notes.txt"}) {
    ASSERT_EQ(::chown(p.c_str(), user_.id, user_.group), 0);
  }
  ASSERT_TRUE(a.feature->SetBackup(ctx_,
                                   {.enabled = true,
                                    .local = (root_ / "users-drive" / "backups").string(),
                                    .folders = {mine.string()}},
                                   user_));
  const BackupResult run = a.NextResult();
  ASSERT_TRUE(run.ok) << run.error;

  fs::remove(mine / "notes.txt");
  ASSERT_TRUE(a.feature->StartRestore(
      ctx_, {.snapshot = run.snapshot, .paths = {(mine / "notes.txt").string()}, .scan = true},
      user_));
  const RestoreView done = a.Restored();
  EXPECT_EQ(done.error, "");
  ASSERT_TRUE(done.result);
  EXPECT_TRUE(done.result->scanned);
  EXPECT_EQ(done.result->files, 1);
  EXPECT_EQ(testing::ReadText(mine / "notes.txt"), marker_ + " of the user's");
  EXPECT_EQ(Owner(mine / "notes.txt"), user_.id);
  EXPECT_EQ(standin.Runs("scan"), 1u);
  for (const auto& e : fs::directory_iterator("/")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarnex-hold-")) << e.path();
  }
}

TEST(BackupSchedule, NextDueTime) {
  const base::Time at = base::Time{} + std::chrono::hours(24 * 365 * 56 + 8);
  struct Case {
    std::optional<BackupResult> last;
    std::string every;
    base::Time due;
  } cases[] = {
      {std::nullopt, "6h", base::Time{}},
      {BackupResult{.time = at, .ok = true}, "6h", at + 6h},
      {BackupResult{.time = at, .ok = false}, "6h", at + 10min},
      {BackupResult{.time = at, .ok = true}, "5m", at + 1h},
      {BackupResult{.time = at, .ok = true}, "nonsense", at + 1h},
      {BackupResult{.time = at, .ok = true}, "1h30m", at + 90min},
  };
  for (const Case& c : cases) {
    State st;
    st.backup.every = c.every;
    st.last_backup = c.last;
    EXPECT_EQ(NextBackup(st), c.due) << c.every;
  }
  EXPECT_EQ(StoreLockDays(-1), 0);
  EXPECT_EQ(StoreLockDays(0), 14);
  EXPECT_EQ(StoreLockDays(30), 30);
  EXPECT_EQ(WholeSeconds(45s + 300ms), "45s");
  EXPECT_EQ(WholeSeconds(65s), "1m5s");
  EXPECT_EQ(WholeSeconds(2h + 3s), "2h0m3s");
}

TEST(BackupPlaces, PathsAndAddresses) {
  EXPECT_EQ(CleanFolders({" /home/ann/ ", "/home/ann", "/home/./bob/..", "", ".", "/srv"}),
            (std::vector<std::string>{"/home/ann", "/home", "/srv"}));
  struct Inside {
    std::string path, root;
    bool inside;
  } cases[] = {
      {"/home/ann", "/home/ann", true},   {"/home/ann/x", "/home/ann/", true},
      {"/home/anna", "/home/ann", false}, {"/home", "/home/ann", false},
      {"C:\\Users\\Ann\\x", "c:\\users\\ann", true},
  };
  for (const Inside& c : cases) EXPECT_EQ(InsidePath(c.path, c.root), c.inside) << c.path;
  EXPECT_EQ(TargetBase({.ip = "100.64.0.7"}), "http://100.64.0.7:41822");
  EXPECT_EQ(TargetBase({.ip = "fd7a::7"}), "http://[fd7a::7]:41822");
}

TEST(BackupPlaces, MakeFolderGivesTheModeOnlyToWhatItMakes) {
  base::TempDir dir;
  const fs::path root = dir.Path();
  const fs::path made = root / "new" / "backups";
  ASSERT_TRUE(MakeFolder(made.string(), 0700));
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
  const fs::path existing = root / "existing";
  fs::create_directories(existing);
  fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(MakeFolder(existing.string(), 0700));
  EXPECT_EQ(fs::status(existing).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  Write(root / "file", "x");
  EXPECT_FALSE(MakeFolder((root / "file").string(), 0700));
}

}  // namespace
}  // namespace tarn::client
