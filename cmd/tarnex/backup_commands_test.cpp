/*
 * Compares the backup command's texts, restore requests and errors with exact expected values. The
 * text tests fill views by hand, mostly from ToDevice and Last, change a few fields per case and
 * pass them to BackupLine, BackupText or SnapshotTable with the fixed time kNow. The restore test
 * calls RestoreRequestOf directly, and the last two run Backup itself against a local address with
 * no service behind it. A change of wording, spacing or number format in the printed texts
 * therefore has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cmd/tarnex/backup_line.h"
#include "cmd/tarnex/backup_text.h"
#include "cmd/tarnex/command.h"
#include "cmd/tarnex/commands.h"
#include "cmd/tarnex/flags.h"
#include "cmd/tarnex/text_now_test.h"

namespace tarn::cli {
namespace {

using namespace std::chrono_literals;

// The expected strings hold clock times such as 17:04, and the code prints local time, so tests
// that compare them must use this fixture. It sets the zone for the whole process and does not put
// the old one back.
class BackupTexts : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the TZ value just set.
    tzset();
  }
};

// A view of backups going to device 9, with no run yet. Id 9 is listed twice on purpose: the
// expected "home server" shows that the later entry wins over "old name".
client::BackupView ToDevice() {
  client::BackupView v;
  v.enabled = true;
  v.target = 9;
  v.targets = std::vector<client::TargetView>{
      {.id = 4, .name = "laptop"}, {.id = 9, .name = "old name"}, {.id = 9, .name = "home server"}};
  v.folders = std::vector<std::string>{"/home/ann/Documents", "/home/ann/Photos"};
  v.every = "6h";
  // kNow is 15:04 in UTC, so the next run is due at 17:04 the same day.
  v.next = kNow + 2h;
  return v;
}

// A finished run, 90 minutes and 30 seconds old; the expected "1h30m0s ago" shows that the odd
// seconds are dropped. The size is 1572864 bytes, printed as 1.5 MB. A failed run keeps the same
// counts, but its line is expected to show the error in their place.
client::BackupResult Last(bool ok) {
  return {.time = kNow - 90min - 30s,
          .ok = ok,
          .error = ok ? "" : "home server is offline",
          .files = 120,
          .bytes = 3 * 1024 * 1024 / 2,
          .skipped = 2};
}

// The first state that applies wins; the place is the folder, the last target
// that matches, or the bare id.
TEST_F(BackupTexts, LineSaysWhereAndHowItGoes) {
  client::BackupView off;
  client::BackupView waiting = ToDevice();
  client::BackupView ok = ToDevice();
  ok.last = Last(true);
  client::BackupView failed = ToDevice();
  failed.last = Last(false);
  // Carries a good last run and a folder error as well, so the expected line proves that a running
  // job outranks both.
  client::BackupView running = ok;
  running.running = client::JobView{.progress = {.phase = "scanning"}};
  running.local_error = "the drive is not plugged in";
  // Still has target 9 and a good last run. The folder must replace the device as the place, and
  // its error must replace the last result.
  client::BackupView folder = ok;
  folder.local = "/media/usb/Backups";
  folder.local_error = "the drive is not plugged in";
  // No target in the list has id 12, so the line falls back to "device 12".
  client::BackupView unknown = waiting;
  unknown.target = 12;
  client::BackupView tomorrow = ok;
  tomorrow.next = kNow + 10h;  // 01:04 of the next day
  struct Case {
    const char* name;
    client::BackupView view;
    std::string line;
  };
  const Case cases[] = {
      {"off", off, "backup: off"},
      {"waiting", waiting, "backup: to home server — waiting for the first run"},
      {"ok", ok,
       "backup: to home server — ok 1h30m0s ago, 120 files, 1.5 MB, 2 skipped; "
       "next 17:04"},
      {"failed", failed,
       "backup: to home server — failed 1h30m0s ago: home server is offline "
       "(retrying 17:04)"},
      {"running", running, "backup: to home server — running (scanning)"},
      {"folder", folder, "backup: to /media/usb/Backups — waiting: the drive is not plugged in"},
      {"unknown target", unknown, "backup: to device 12 — waiting for the first run"},
      {"due tomorrow", tomorrow,
       "backup: to home server — ok 1h30m0s ago, 120 files, 1.5 MB, 2 skipped; "
       "next tomorrow 01:04"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(BackupLine(c.view, kNow), c.line) << c.name;
}

// One view is changed step by step, so each block builds on the state the block before it left
// behind.
TEST_F(BackupTexts, ShowAddsFoldersStoreAndProgress) {
  client::BackupView off;
  off.store = {.enabled = true, .path = "/srv/backups", .listening = true, .sources = 3};
  EXPECT_EQ(BackupText(off, kNow),
            "backup: off\n"
            "keeping other devices' backups in "
            "/srv/backups (listening, 3 devices)\n");

  client::BackupView v = ToDevice();
  // Read, total and sent sizes all differ, so swapped arguments would show in the text. 512 stays
  // below 1024 and is printed in bytes.
  v.running = client::JobView{
      .progress = {.phase = "sending", .files = 40, .bytes = 2048, .done = 1024, .sent = 512}};
  // Not listening and with an error, so the error text takes the place of the state. sources is
  // left at zero, which is worded "0 devices".
  v.store = {.enabled = true, .path = "/srv/backups", .error = "address in use"};
  EXPECT_EQ(BackupText(v, kNow),
            "backup: to home server — running (sending)\n"
            "folders: /home/ann/Documents; /home/ann/Photos\n"
            "every: 6h\n"
            "keeping other devices' backups in /srv/backups (address in use, 0 "
            "devices)\n"
            "running: sending 40 files, 1.0 KB of 2.0 KB read, 512 B sent\n");

  // With the job gone and no last run, the first line returns to waiting for the first run. With
  // the error gone too, the store is said to wait for the network.
  v.running.reset();
  v.store.error.clear();
  EXPECT_EQ(BackupText(v, kNow),
            "backup: to home server — waiting for the first run\n"
            "folders: /home/ann/Documents; /home/ann/Photos\n"
            "every: 6h\n"
            "keeping other devices' backups in /srv/backups (waiting for the "
            "network, 0 devices)\n");

  // The store's own line must disappear while the damage found by its check stays, since that
  // belongs to the last run. Of the two problems one is quoted, and the check an hour before kNow
  // reads 14:04.
  v.store.enabled = false;
  v.last = Last(true);
  v.last->store_checked = kNow - 1h;
  v.last->store_damage = {"chunk 0a1b: cannot decrypt", "chunk 2c3d: not found"};
  EXPECT_EQ(BackupText(v, kNow),
            "backup: to home server — ok 1h30m0s ago, 120 files, 1.5 MB, 2 skipped; next 17:04\n"
            "folders: /home/ann/Documents; /home/ann/Photos\n"
            "every: 6h\n"
            "the store's check on 2026-01-02 14:04"
            " found 2 problems: chunk 0a1b: cannot decrypt\n");
}

// A restore shows while it runs and after it has ended, until the next one.
TEST_F(BackupTexts, ShowTellsHowTheRestoreGoes) {
  const backup::Progress restoring{.phase = "restoring", .files = 40, .bytes = 2048, .done = 1024};
  backup::RestoreResult whole;
  whole.files = 1;
  whole.bytes = 1536;
  // Has every optional part of the line at once: scanned, held back and not written. The second
  // held file must be counted but not quoted, hence its bare "x".
  backup::RestoreResult partly;
  partly.files = 3;
  partly.bytes = 10;
  partly.scanned = true;
  partly.held = {{"/srv/out/a.exe", "Defender found EICAR"}, {"/srv/out/b.exe", "x"}};
  partly.errors = {{"/srv/out/c.txt", "permission denied"}};
  struct Case {
    const char* name;
    client::RestoreView restore;
    std::string scanner;
    std::string line;
  };
  // A running restore is worded by its phase, an ended one by its error or result. The failed case
  // sets a destination that its line must leave out, and the last case has no scanner name, so
  // "the antivirus" has to appear.
  const Case cases[] = {
      {"restoring", {.running = true, .progress = restoring, .dest = "/srv/out"}, "",
       "restore: restoring 40 files into /srv/out, 1.0 KB of 2.0 KB written"},
      {"restoring in place", {.running = true, .progress = restoring}, "",
       "restore: restoring 40 files to their original places, 1.0 KB of 2.0 KB written"},
      {"checking",
       {.running = true, .progress = {.phase = "checking", .files = 3}, .dest = "/srv/out"},
       "Microsoft Defender",
       "restore: Microsoft Defender is checking the 3 restored files before they are put back"},
      {"failed", {.error = "cancelled", .dest = "/srv/out"}, "", "last restore: failed: cancelled"},
      {"done", {.result = whole}, "", "last restore: 1 file (1.5 KB) to their original places"},
      {"done with files left out", {.result = partly, .dest = "/srv/out"}, "",
       "last restore: 3 files (10 B) into /srv/out, checked by the antivirus; 2 held back "
       "(first: /srv/out/a.exe — Defender found EICAR); 1 could not be written (first: "
       "/srv/out/c.txt — permission denied)"},
  };
  // The rest of the view stays at its defaults, so the text starts with "backup: off". That also
  // proves a restore is shown while backups are disabled.
  for (const Case& c : cases) {
    client::BackupView v;
    v.restore = c.restore;
    v.scanner = c.scanner;
    EXPECT_EQ(BackupText(v, kNow), "backup: off\n" + c.line + "\n") << c.name;
  }
}

TEST_F(BackupTexts, SnapshotTableKeepsTheOrderGiven) {
  // The header stays when there are no rows, and the longer "(no snapshots yet)" must not widen
  // the first column.
  EXPECT_EQ(SnapshotTable({}),
            "SNAPSHOT  TIME  FILES  SIZE  NEW  SKIPPED\n"
            "(no snapshots yet)\n");
  backup::Snapshot newer{.name = "2026-01-02T150405",
                         .time = {.at = kNow},
                         .files = 1200,
                         .bytes = 5 * 1024 * 1024,
                         .skipped = 1,
                         .new_bytes = 100};
  // Thirty hours before kNow is 09:04 on the day before. The name says 090000, which shows that
  // the TIME column comes from the time field and not from the name.
  backup::Snapshot older{.name = "2026-01-01T090000",
                         .time = {.at = kNow - 30h},
                         .files = 7,
                         .bytes = 10,
                         .new_bytes = 10};
  EXPECT_EQ(SnapshotTable({newer, older}),
            "SNAPSHOT           TIME              FILES  SIZE    NEW    SKIPPED\n"
            "2026-01-02T150405  2026-01-02 15:04  1200   5.0 MB  100 B  1\n"
            "2026-01-01T090000  2026-01-01 09:04  7      10 B    10 B   0\n");
}

// The lists hold what follows "restore" on the command line: the snapshot first, then paths and a
// possible --to. The third argument is the folder from a --to placed before "restore".
TEST(BackupRestore, WordsMakeTheRequest) {
  auto whole = RestoreRequestOf({"snap-1"}, 0, "");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->snapshot, "snap-1");
  EXPECT_TRUE(whole->paths.empty());
  EXPECT_EQ(whole->dest, "");
  EXPECT_FALSE(whole->scan);

  // Paths and a relative destination go as typed: the service judges them.
  auto some = RestoreRequestOf({"snap-1", "Documents", "/home/ann/a b.txt"}, 7, "restored");
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(some->source, 7u);
  EXPECT_EQ(some->paths, (std::vector<std::string>{"Documents", "/home/ann/a b.txt"}));
  EXPECT_EQ(some->dest, "restored");

  // The usage line puts --to after the paths: there it wins over the one before
  // "restore".
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"snap-1", "Documents", "--to", "/srv/out"},
        {"snap-1", "--to=/srv/out", "Documents"},
        {"snap-1", "Documents", "-to", "/srv/out"}}) {
    auto after = RestoreRequestOf(words, 0, "/tmp/ignored");
    ASSERT_TRUE(after.has_value()) << words[1];
    // Exactly one path may remain: the folder after --to must not count as one, and a --to= in the
    // middle must not end the list of paths.
    EXPECT_EQ(after->paths, std::vector<std::string>{"Documents"}) << words[1];
    EXPECT_EQ(after->dest, "/srv/out") << words[1];
  }
}

// Words that are checked before any request: the service's address answers
// nothing, so a request would fail with the client's text instead. A bad option
// value and a word the command does not take both end with exit status 2.
TEST(BackupCommand, BadWordsFailBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // The restore cases cover no snapshot, a destination alone, an empty name and a --to without its
  // folder. The two ids lie just outside the range of 32 bits, at -1 and 4294967296.
  const Case cases[] = {
      {{"restore"}, "usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]"},
      {{"--to", "/tmp/x", "restore"}, "usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]"},
      {{"restore", ""}, "usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]"},
      {{"restore", "snap-1", "Documents", "--to"},
       "usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]"},
      {{"Now"}, "unknown backup command \"Now\" (use now, snapshots or restore)"},
      {{"list"}, "unknown backup command \"list\" (use now, snapshots or restore)"},
      {{"--source", "-1", "snapshots"},
       "invalid value \"-1\" for option --source: not a device id"},
      {{"--source", "4294967296", "snapshots"},
       "invalid value \"4294967296\" for option --source: not a device id"},
      {{"snapshots", "extra"}, "unexpected argument: extra"},
  };
  for (const Case& c : cases) {
    // The address option goes in front because options are read before the command's words; after
    // "restore" it would be taken for one of them.
    std::vector<std::string> args{"--local-api", "127.0.0.1:1"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = Backup(args);
    // Has to stop the test, since the next lines read the error.
    ASSERT_FALSE(r.has_value()) << c.words.back();
    EXPECT_EQ(r.error().Text(), c.error);
    // An error without an ExitRequest counts as status 1 here, so a missing detail fails the
    // comparison with 2 instead of dereferencing null.
    const auto* exit = r.error().Detail<ExitRequest>();
    EXPECT_EQ(exit ? exit->status : 1, 2) << c.error;
  }
}

// Show wraps a failed read in the not-running error; the actions keep the
// client's text.
TEST(BackupCommand, ShowOfAServiceThatIsNotThere) {
  auto r = Backup(std::vector<std::string>{"--local-api", "127.0.0.1:1"});
  ASSERT_FALSE(r.has_value());
  // Just the start is compared, because the client's own error text follows in the brackets.
  EXPECT_TRUE(r.error().Text().starts_with("NEXLOR Tarn is not running (")) << r.error().Text();
  // The same dead address with an action: the error must come back without the wrapping that the
  // plain show adds.
  auto now = Backup(std::vector<std::string>{"--local-api", "127.0.0.1:1", "now"});
  ASSERT_FALSE(now.has_value());
  EXPECT_FALSE(now.error().Text().starts_with("NEXLOR Tarn is not running")) << now.error().Text();
}

}  // namespace
}  // namespace tarn::cli
