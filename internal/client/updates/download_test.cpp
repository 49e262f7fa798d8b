/*
 * Runs DownloadUpdate against a feed server on the loopback address and checks the path it
 * returns, the requests the server saw, the notes and log lines, and the files left in the
 * "update" folder. The download runs on a thread of its own while the test thread moves a fake
 * clock, so pauses, stalls and the two-hour limit pass in moments. Tests that need time wait until
 * the download has its timers set and only then advance the clock; one that moved it too early
 * would leave the download waiting. The counter of bytes and the list of notes are shared between
 * the two threads.
 */
#include "internal/client/updates/download.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/loopback_test.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/updates/feed.h"
#include "internal/client/updates/testing.h"
#include "internal/version/version.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FeedServer;
using testing::Pattern;

constexpr std::string_view kInstaller = "NexlorTarn-Setup.exe";
// The path under which the server records requests for the installer; Seen() and the faults by
// path use it, so it must end in the name that is published.
const std::string kDownloadPath = "/download/NexlorTarn-Setup.exe";

TEST(UpdateDownloadRules, Names) {
  // The test is on the last element only, and both kinds of slash end an element: "dir\Tool.exe"
  // gives "Tool.exe", while "dir/" has an empty last element and falls back to the default. So a
  // feed's name cannot lead out of the folder.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"setup.msi", kDefaultInstallerName},
      {"../x/Setup.EXE", "Setup.EXE"},
      {"", kDefaultInstallerName},
      {".", kDefaultInstallerName},
      {"dir\\Tool.exe", "Tool.exe"},
      {"dir/", kDefaultInstallerName},
      {"NexlorTarn-Setup-2.0.exe", "NexlorTarn-Setup-2.0.exe"},
  };
  for (const auto& [feed, want] : names) EXPECT_EQ(InstallerFileName(feed), want) << feed;

  // The first tag has 22 characters, all hexadecimal: in lower case, its first 16 are
  // "abcdef0123456789". Other characters are dropped before the cut, so "a-b:c" becomes "abc", and
  // "xyz" has nothing left.
  const std::pair<std::string_view, std::string_view> tags[] = {
      {"ABCDEF0123456789abcdef", "abcdef0123456789"},
      {"a-b:c", "abc"},
      {"xyz", "download"},
      {"", "download"},
  };
  for (const auto& [sha, want] : tags) EXPECT_EQ(PartTag(sha), want) << sha;

  const std::pair<std::string_view, int64_t> ranges[] = {
      {"bytes 3145728-4194303/4194304", 3145728},
      {"  bytes  7 -9/10 ", 7},
      {"bytes */10", -1},
      {"items 0-1/2", -1},
      {"bytes=0-1/2", -1},
      {"bytes 12", -1},
      {"", -1},
  };
  for (const auto& [header, want] : ranges) EXPECT_EQ(RangeStart(header), want) << header;

  // A megabyte here is 1024 * 1024 bytes: 1572864 / 1048576 = 1.5.
  EXPECT_EQ(Megabytes(3145728), "3.0 MB");
  EXPECT_EQ(Megabytes(1572864), "1.5 MB");
  EXPECT_EQ(Megabytes(0), "0.0 MB");
}

// Gives each test a server, a state folder, a clock and recorders of its own, and the helpers that
// start a download and look at what it left.
class UpdateDownload : public ::testing::Test {
 protected:
  // Built anew for each download, so a test that swaps log_ must do so before Start. The free
  // space and the largest size stay at their defaults: the system's answer and kMaxInstallerSize.
  // The note callback holds the list by shared pointer and locks it, since it runs on the
  // download's thread.
  DownloadEnv Env() {
    return DownloadEnv{.clock = clock_,
                       .log = log_->Fn(),
                       .http = http_,
                       .state_dir = state_.String(),
                       .default_server_url = feed_.URL() + "/",
                       .got = got_,
                       .note = [notes = notes_](std::string n) {
                         std::lock_guard lock(notes->mu);
                         notes->lines.push_back(std::move(n));
                       }};
  }

  std::future<base::Result<std::string>> Start(const control::UpdateFile& file) {
    return Start(file, Env());
  }
  // A real thread is needed because DownloadUpdate blocks on the fake clock, which the test has to
  // advance meanwhile. The file and the environment are copied into the task, but the clock is
  // only referred to; the future of std::async waits for the task when it goes, so the download
  // ends before the fixture does.
  std::future<base::Result<std::string>> Start(const control::UpdateFile& file, DownloadEnv env) {
    return std::async(std::launch::async, [file, env = std::move(env)] {
      return DownloadUpdate(base::Context::Background(), env, file);
    });
  }

  // Returns a copy made under the lock, because the download may add a line at any moment.
  std::vector<std::string> Notes() {
    std::lock_guard lock(notes_->mu);
    return notes_->lines;
  }

  // Waits for the pause before attempt n (the download's deadline and the pause are the
  // clock's only timers then) and ends it.
  void EndPause(int n) {
    // Before attempt n there have been n - 1 failures, each with a note, and the pause is n - 1
    // times 5 s: 5 s before attempt 2, 25 s before attempt 6. The note alone does not prove that
    // the pause's timer is set, so the wait for two timers comes before the advance.
    ASSERT_TRUE(Eventually([&] { return Notes().size() >= static_cast<size_t>(n - 1); }));
    ASSERT_TRUE(clock_.AwaitPending(2));
    clock_.Advance((n - 1) * kAttemptPause);
  }

  std::string UpdateFolder() const { return state_ / "update"; }
  // Must give the same name as the download does, "<installer>.<tag>.part": tests put a file here
  // to stand for what an earlier run left. The tag comes from the checksum, so the package has to
  // be published first.
  std::string PartPath(const control::UpdateFile& f) const {
    return UpdateFolder() + "/" + InstallerFileName(f.file) + "." + PartTag(f.sha256) + ".part";
  }
  std::vector<std::string> FolderFiles() const {
    std::vector<std::string> names;
    // With the error code a folder that does not exist reads as an empty list instead of throwing;
    // a refused download may never have made it.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(UpdateFolder(), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // The Range headers of all requests since the server started, oldest first, with "" for a
  // request without one. The list grows over the cases of a test, so loops have to leave out the
  // earlier entries.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& r : feed_.Seen(kDownloadPath)) out.push_back(r.range);
    return out;
  }

  // Lives on the heap, apart from the fixture, so that the callback in DownloadEnv can share it.
  struct NoteLines {
    std::mutex mu;
    std::vector<std::string> lines;
  };

  FeedServer feed_;
  base::TempDir state_;
  base::FakeClock clock_;
  std::shared_ptr<testing::LogRecorder> log_ = testing::LogRecorder::Make();
  std::shared_ptr<const control::HttpClient> http_ =
      std::make_shared<control::HttpClient>(UpdateHttpOptions());
  // The same counter the download writes to; tests read it to learn when data has arrived.
  std::shared_ptr<std::atomic<int64_t>> got_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<NoteLines> notes_ = std::make_shared<NoteLines>();
};

// How a download carries on from what an earlier attempt or run left.
TEST_F(UpdateDownload, ResumesFromThePartialFile) {
  constexpr size_t kSize = 4 << 20;
  constexpr size_t kHalf = kSize / 2;
  constexpr size_t kThreeMiB = 3 << 20;
  const std::string bytes = Pattern(kSize);
  struct Case {
    const char* name;
    std::string left;  // the partial file before the download
    std::optional<controlserver::TestDownload> fault;
    std::vector<std::string> ranges;  // the Range header of each request, in order
    std::string_view log;             // a line the download logs
  };
  // The cut transfer takes two requests: the first stops after 2097152 bytes and the second asks
  // from there. A server that ignores the range sends the file from its first byte, and the
  // download must start over within that same request, hence one entry. A partial file five bytes
  // too long is dropped and fetched without a range; one of exactly 4 MiB needs no request at all.
  const Case cases[] = {
      {"cut half-way, then carried on",
       "",
       controlserver::TestDownload{.file = std::string(kInstaller), .cut_after = kHalf},
       {"", "bytes=2097152-"},
       "update: carrying on from 2.0 MB"},
      {"3 MiB left by an earlier run",
       bytes.substr(0, kThreeMiB),
       std::nullopt,
       {"bytes=3145728-"},
       "update: carrying on from 3.0 MB"},
      {"a server that ignores the range starts over",
       bytes.substr(0, kThreeMiB),
       controlserver::TestDownload{.file = std::string(kInstaller), .ignore_range = true},
       {"bytes=3145728-"},
       "update: carrying on from 3.0 MB"},
      {"a partial file larger than the package goes", bytes + "extra", std::nullopt, {""}, ""},
      {"a whole partial file is only checked", bytes, std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder, an empty list and no folder keep one case from seeing the lines or the
    // installer of the one before.
    log_ = testing::LogRecorder::Make();
    notes_->lines.clear();
    std::error_code ec;
    std::filesystem::remove_all(UpdateFolder(), ec);
    const control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), bytes);
    const size_t before = feed_.Seen(kDownloadPath).size();
    if (!c.left.empty()) {
      std::filesystem::create_directories(UpdateFolder());
      testing::WriteText(PartPath(file), c.left, 0700);
    }
    if (c.fault) feed_.Fault(*c.fault);

    auto done = Start(file);
    // Two expected requests mean a retry, and only then is there a pause to end; without the
    // advance done.get() would wait for good.
    if (c.ranges.size() == 2) EndPause(2);
    auto path = done.get();
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    EXPECT_EQ(*path, UpdateFolder() + "/NexlorTarn-Setup.exe");
    EXPECT_EQ(testing::ReadText(*path), bytes);
    std::vector<std::string> ranges = Ranges();
    // Drops the requests of earlier cases, which the server still has on record.
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<long>(before));
    EXPECT_EQ(ranges, c.ranges);
    if (!c.log.empty()) {
      EXPECT_EQ(log_->Count(c.log), 1u);
    }
    // The partial file has taken the installer's name, so nothing else may be left beside it.
    EXPECT_EQ(FolderFiles(), std::vector<std::string>{"NexlorTarn-Setup.exe"});
    // Holds also for the cases where the test made the folder itself with default permissions: the
    // download narrows them to the owner.
    EXPECT_EQ(testing::ModeOf(UpdateFolder()), 0700u);
  }
}

TEST_F(UpdateDownload, PartialFilesOfOtherDownloadsGo) {
  const std::string bytes = Pattern(100000);
  const control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), bytes);
  std::filesystem::create_directories(UpdateFolder());
  // Three kinds of leftovers: the same installer with another checksum's tag, another installer,
  // and a temporary file. The empty range below shows that the first was not taken for a start of
  // this download.
  testing::WriteText(UpdateFolder() + "/NexlorTarn-Setup.exe.0123456789abcdef.part", "old", 0700);
  testing::WriteText(UpdateFolder() + "/Other.exe.download.part", "old", 0700);
  testing::WriteText(UpdateFolder() + "/NexlorTarn-Setup.exe.tmp", "old", 0700);
  auto path = Start(file).get();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(FolderFiles(), std::vector<std::string>{"NexlorTarn-Setup.exe"});
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
}

// The installer, which runs as the administrator, is written only into a folder of the
// service's own: another account's link in its place leads nowhere.
TEST_F(UpdateDownload, TheFolderIsTheServicesOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), Pattern(1000));
  const std::string elsewhere = state_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_symlink(elsewhere, UpdateFolder());
  // lchown changes the owner of the link itself, not of the folder it points to; the owner of the
  // link is what the download has to object to.
  ASSERT_EQ(::lchown(UpdateFolder().c_str(), 65534, 65534), 0);
  auto path = Start(file).get();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Text().contains("is a link that another account")) << path.error().Text();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // The folder is checked before anything is fetched, so the server sees no request.
  EXPECT_TRUE(feed_.Seen(kDownloadPath).empty());
}

// A file that does not match the feed never takes the installer's name.
TEST_F(UpdateDownload, ChecksDeleteAFileThatDoesNotMatch) {
  const std::string bytes = Pattern(300000);
  struct Case {
    const char* name;
    bool wrong_bytes;
    int64_t size_change;
    bool no_checksum;
    std::string_view error;
  };
  // The second case announces 300001 bytes while the server sends 300000. The third shows that a
  // missing checksum counts as a mismatch and does not skip the check.
  const Case cases[] = {
      {"other bytes", true, 0, false,
       "the downloaded installer does not match the published checksum; not installed"},
      {"another size", false, 1, false, "the download was incomplete; not installed"},
      {"no checksum published", false, 0, true,
       "the downloaded installer does not match the published checksum; not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), bytes);
    file.size += c.size_change;
    if (c.no_checksum) file.sha256.clear();
    if (c.wrong_bytes) {
      feed_.Fault(controlserver::TestDownload{.file = std::string(kInstaller), .wrong = true});
    }
    // Nothing advances the clock here, so get() returns only because a failed check ends the
    // download without a pause and another attempt.
    auto path = Start(file).get();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().Text(), c.error);
    EXPECT_TRUE(FolderFiles().empty());
  }
}

TEST_F(UpdateDownload, AStalledTransferLeavesTheStacksAndIsTriedAgain) {
  constexpr size_t kSize = 1 << 20;
  constexpr int64_t kBefore = 512 << 10;
  const std::string bytes = Pattern(kSize);
  const control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), bytes);
  feed_.Fault(controlserver::TestDownload{
      .file = std::string(kInstaller), .pause_after = kBefore, .pause_ms = 600000});
  // Taken before the download starts: the time in the stall file is worked out from it below.
  const base::Time start = clock_.Now();
  auto done = Start(file);

  // The data must be in before the clock first moves, or the count of ticks would depend on how
  // fast it came.
  ASSERT_TRUE(Eventually([&] { return got_->load() == kBefore; }));
  const std::string stall_file = state_ / "update-stall.txt";
  int ticks = 0;
  while (!testing::Exists(stall_file) && ticks < 10) {
    ASSERT_TRUE(clock_.AwaitPending(2));  // the deadline, and the watchdog's tick or the wait
    // The file may appear while the timers are awaited. Another advance would then count a tick
    // too many and run into the wait or the pause that follows the stall.
    if (testing::Exists(stall_file)) break;
    clock_.Advance(kStallTick);
    ++ticks;
    ASSERT_TRUE(clock_.AwaitPending(2));
  }
  // The first tick saw the data come in; five more without any make the 45 s.
  EXPECT_EQ(ticks, 6);
  EndPause(2);
  auto path = done.get();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(testing::ReadText(*path), bytes);
  // The 512 KiB that came before the stall are kept: 524288 is where the second request begins.
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=524288-"}));
  EXPECT_EQ(Notes(), std::vector<std::string>{
                         "The download stopped (no data for 45s after 0.5 MB). Trying again, 2 "
                         "of 6."});

  const std::string stall = testing::ReadText(stall_file);
  // The time is that of the tick that found the stall, 6 * 9 s = 54 s after the start, although
  // the text says 45 s. What follows the empty line is the dump, which differs from run to run, so
  // only the head is compared in full.
  const std::string head = fmt::format(
      "NEXLOR Tarn {} on linux, {}\nThe update download stopped: no data for 45s after 0.5 MB."
      "\n\n",
      ProgramVersion(),
      base::FormatTime(std::chrono::floor<std::chrono::seconds>(start + 6 * kStallTick)));
  EXPECT_EQ(stall.substr(0, head.size()), head);
  EXPECT_NE(stall.find("\nthread "), std::string::npos);
  EXPECT_EQ(testing::ModeOf(stall_file), 0600u);
  EXPECT_EQ(log_->Count("update: the stacks were saved to " + stall_file), 1u);
}

TEST_F(UpdateDownload, PausesGrowAndTheLastErrorIsNamed) {
  const control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), "x");
  // With a count of -1 the fault stays for every request, so all six attempts fail.
  feed_.Fault(controlserver::TestFault{.path = kDownloadPath, .status = 500, .count = -1});
  auto done = Start(file);
  for (int n = 2; n <= kDownloadAttempts; ++n) {
    ASSERT_TRUE(Eventually([&] { return Notes().size() >= static_cast<size_t>(n - 1); }));
    ASSERT_TRUE(clock_.AwaitPending(2));
    // Stops 1 ms short of the pause's end: both timers must still be pending, which proves the
    // length of each pause, from 5 s to 25 s. The last millisecond then lets the next attempt
    // begin.
    clock_.Advance((n - 1) * kAttemptPause - 1ms);
    EXPECT_EQ(clock_.Pending(), 2u) << "the pause before attempt " << n << " ended early";
    clock_.Advance(1ms);
  }
  auto path = done.get();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(),
            "the download did not finish (the server answered 500). Update now carries on where "
            "it stopped");
  EXPECT_EQ(feed_.Seen(kDownloadPath).size(), 6u);
  // The sixth failure ends the download and gives no note of its own, so the last note is the one
  // that announced attempt 6.
  EXPECT_EQ(Notes().back(),
            "The download stopped (the server answered 500). Trying again, 6 of 6.");
  // The log keeps the error's leading "download: ", which the note to the user leaves out.
  EXPECT_EQ(log_->Count("update: download: the server answered 500; trying again (6 of 6)"), 1u);
}

TEST_F(UpdateDownload, TwoHoursEndTheAttempts) {
  const control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), "x");
  feed_.Fault(controlserver::TestFault{.path = kDownloadPath, .status = 503, .count = -1});
  auto done = Start(file);
  // The first note shows that attempt 1 has failed. The advance then passes both the 5 s pause and
  // the deadline, and the error must name the time limit, not the 503.
  ASSERT_TRUE(Eventually([&] { return !Notes().empty(); }));
  ASSERT_TRUE(clock_.AwaitPending(2));
  clock_.Advance(kDownloadLimit);
  auto path = done.get();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(),
            "the download did not finish (it took longer than 2h0m0s). Update now carries on "
            "where it stopped");
}

// A server that sends far more than the feed announces (1.5 GB for 1,000 bytes) fills
// neither the disk nor the memory: the transfer ends at the announced size and the checksum
// decides, with no further attempt.
TEST_F(UpdateDownload, AServerThatSendsMoreStopsAtTheAnnouncedSize) {
  constexpr int64_t kAnnounced = 1000;
  const std::string start = Pattern(kAnnounced);
  const std::string big = feed_.Folder() + "/" + std::string(kInstaller);
  testing::WriteText(big, start + "and then some", 0644);
  // Lengthens the file with zeros, so the announced 1000 bytes are followed by about 1.5 GB that
  // must not be read.
  std::filesystem::resize_file(big, 1500ull << 20);  // sparse: no real disk used
  struct Case {
    const char* name;
    std::string left;  // the partial file before the download
    std::string sha256;
    std::optional<std::string_view> error;
    std::string range;
  };
  // With 400 bytes on disk the request asks from 400 and only 600 more are taken. In the last case
  // the length is right and the checksum is not: the file goes and no second request is made.
  const Case cases[] = {
      {"its first bytes are the installer", "", testing::Sha256Hex(start), std::nullopt, ""},
      {"carried on from a partial file", start.substr(0, 400), testing::Sha256Hex(start),
       std::nullopt, "bytes=400-"},
      {"they are not", "", testing::Sha256Hex("another installer"),
       "the downloaded installer does not match the published checksum; not installed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = testing::LogRecorder::Make();
    std::error_code ec;
    std::filesystem::remove_all(UpdateFolder(), ec);
    // Built by hand, since publishing the big file would announce its real size. It has no
    // address, so the download goes to the default server.
    const control::UpdateFile file{
        .file = std::string(kInstaller), .sha256 = c.sha256, .size = kAnnounced};
    if (!c.left.empty()) {
      std::filesystem::create_directories(UpdateFolder());
      testing::WriteText(PartPath(file), c.left, 0700);
    }
    const size_t before = feed_.Seen(kDownloadPath).size();
    auto path = Start(file).get();
    if (c.error) {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error().Text(), *c.error);
      EXPECT_TRUE(FolderFiles().empty());
    } else {
      ASSERT_TRUE(path.has_value()) << path.error().Text();
      EXPECT_EQ(testing::ReadText(*path), start);
    }
    // The counter stops at the announced size exactly, and includes the 400 bytes that were there
    // before.
    EXPECT_EQ(got_->load(), kAnnounced);
    EXPECT_EQ(feed_.Seen(kDownloadPath).size(), before + 1);
    EXPECT_EQ(feed_.Seen(kDownloadPath).back().range, c.range);
    EXPECT_TRUE(Notes().empty());
    EXPECT_EQ(log_->Count("update: the server sends more than the 1000 bytes announced; the rest "
                          "is not read"),
              1u);
  }
}

// A server that cannot carry on makes the next attempt start from the beginning.
TEST_F(UpdateDownload, AServerThatCannotCarryOnStartsOver) {
  const std::string bytes = Pattern(200000);
  struct Case {
    const char* name;
    std::string left;
    bool size_known;
    std::optional<controlserver::TestFault> fault;
    std::string note;
  };
  // The notes round to one decimal: 150000 bytes are 0.14 MB, shown as 0.1, and 200004 are 0.19,
  // shown as 0.2.
  const Case cases[] = {
      // A 206 whose range does not start where the file ends.
      {"206 from elsewhere", bytes.substr(0, 150000), true,
       controlserver::TestFault{.path = kDownloadPath, .status = 206, .body = "abc"},
       "The download stopped (the server could not carry on from 0.1 MB). Trying again, 2 of 6."},
      // More on disk than the server has, and no size to tell: the server answers 416.
      {"416", bytes + "more", false, std::nullopt,
       "The download stopped (the server could not carry on from 0.2 MB). Trying again, 2 of 6."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notes_->lines.clear();
    control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), bytes);
    // A size of 0 means the feed names none. With a known size the overlong partial file would be
    // dropped before the first request, and the server would never get to answer 416.
    if (!c.size_known) file.size = 0;
    std::filesystem::create_directories(UpdateFolder());
    testing::WriteText(PartPath(file), c.left, 0700);
    if (c.fault) feed_.Fault(*c.fault);
    auto done = Start(file);
    EndPause(2);
    auto path = done.get();
    ASSERT_TRUE(path.has_value()) << path.error().Text();
    EXPECT_EQ(testing::ReadText(*path), bytes);
    EXPECT_EQ(Notes(), std::vector<std::string>{c.note});
    const auto ranges = Ranges();
    ASSERT_GE(ranges.size(), 2u);
    // The last two requests belong to this case: the first asks from the end of the partial file,
    // the second has no range because that file was given up.
    EXPECT_EQ(ranges[ranges.size() - 2], fmt::format("bytes={}-", c.left.size()));
    EXPECT_EQ(ranges.back(), "");
  }
}

// A download that cannot succeed as it stands stops at once, is tried no more and leaves no
// file behind: an installer larger than one may be, whether the feed names it so or sends it
// so without naming a size, and a disk without room for it, before or while it comes.
TEST_F(UpdateDownload, ADownloadThatCannotFitIsRefusedAndLeavesNothing) {
  constexpr int64_t kMax = 4 << 20;
  constexpr int64_t kSmall = 1 << 20;
  const std::string big = Pattern(6 << 20);
  const std::string small = Pattern(kSmall);
  struct Case {
    const char* name;
    const std::string* bytes;
    bool size_known;
    // The free space on the disk, given the bytes on it so far.
    std::function<int64_t(int64_t got)> free;
    std::string error;  // its start
    size_t requests;
  };
  const auto plenty = [](int64_t) { return int64_t{1} << 40; };
  // The reserve of 64 MB counts as needed space: for the 1 MB installer 65.0 MB are needed and
  // 64.5 are free. In the last case there is room for 2 MB above the reserve, less than the 4 MB
  // limit, so it is the disk that ends the transfer. The figure in that error depends on when the
  // space was looked at, so only its start is compared.
  const Case cases[] = {
      {"the feed names more than the largest", &big, true, plenty,
       "the update names an installer of 6.0 MB, larger than the 4.0 MB an installer may be; "
       "not installed",
       0},
      {"more comes than the largest, with no size named", &big, false, plenty,
       "the download is larger than the 4.0 MB an installer may be; not installed", 1},
      {"no room for what the feed names", &small, true,
       [](int64_t) { return kDiskReserve + kSmall / 2; },
       "not enough free disk space for the update: 64.5 MB free, 65.0 MB needed", 0},
      {"the disk fills while it comes", &big, false,
       [](int64_t got) { return kDiskReserve + (2 << 20) - got; },
       "the disk is almost full (6", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(UpdateFolder(), ec);
    // The free space of the last case is worked out from this counter; bytes left in it by an
    // earlier case would make the disk look full before the first request.
    got_->store(0);
    control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), *c.bytes);
    if (!c.size_known) file.size = 0;
    DownloadEnv env = Env();
    env.max_size = kMax;
    env.free_space = [free = c.free, got = got_](const std::string&) {
      return base::Result<int64_t>(free(got->load()));
    };
    const size_t before = feed_.Seen(kDownloadPath).size();
    auto path = Start(file, env).get();
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(base::Is(path.error(), ErrDownloadRefused)) << path.error().Text();
    EXPECT_TRUE(path.error().Text().starts_with(c.error)) << path.error().Text();
    EXPECT_TRUE(FolderFiles().empty()) << ::testing::PrintToString(FolderFiles());
    EXPECT_EQ(feed_.Seen(kDownloadPath).size(), before + c.requests);
    EXPECT_TRUE(Notes().empty()) << "tried again";
  }
}

// A trickle is a stall too: less than the minimum within the stall limit ends the attempt,
// and the next one carries on where it stopped.
TEST_F(UpdateDownload, ATrickleIsAStall) {
  const std::string bytes = Pattern(200000);
  const control::UpdateFile file = feed_.Publish("9.0.0", std::string(kInstaller), bytes);
  // The server's rate runs in real time and the stall limit on the fake clock. In 45 real seconds
  // 2000 bytes a second would make 90000, above the minimum of 46080; here the 45 s pass in
  // moments, so far less has come.
  feed_.Fault(controlserver::TestDownload{.file = std::string(kInstaller),
                                          .bytes_per_second = 2000});
  auto done = Start(file);
  ASSERT_TRUE(Eventually([&] { return got_->load() > 0; }));
  // Five ticks of 9 s make the 45 s. The stalled transfer above needs a sixth, because its 512 KiB
  // pass the minimum at the first tick and the time counts anew from there.
  for (int tick = 0; tick < 5; ++tick) {
    ASSERT_TRUE(clock_.AwaitPending(2));  // the deadline and the watchdog's tick
    clock_.Advance(kStallTick);
  }
  EndPause(2);
  auto path = done.get();
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(testing::ReadText(*path), bytes);
  const std::vector<std::string> notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  // How many bytes came depends on real time, so the number is left out of the comparison, as is
  // the start of the second range.
  EXPECT_TRUE(notes[0].starts_with("The download stopped (only ")) << notes[0];
  EXPECT_TRUE(notes[0].ends_with(" bytes in 45s after 0.0 MB). Trying again, 2 of 6.")) << notes[0];
  const auto ranges = Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_NE(ranges[1], "") << "the second attempt carries on";
}

// Answers every request on 127.0.0.1 with a redirect to itself, for as long as it lives.
class RedirectLoop {
 public:
  // One thread serves one connection at a time. The receive timeout of 100 ms ends the read loop
  // on an idle connection, so a client that keeps one open does not hold up the next. Each
  // successful read is answered as one request, and the relative Location leads back to the same
  // address.
  RedirectLoop() {
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(listener_.Fd(), nullptr, nullptr)) >= 0;) {
        const timeval wait{.tv_sec = 0, .tv_usec = 100000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buf[4096];
        while (!stop_ && ::read(c, buf, sizeof buf) > 0) {
          constexpr std::string_view kAgain =
              "HTTP/1.1 302 Found\r\nLocation: /setup.exe\r\nContent-Length: 0\r\n\r\n";
          (void)::write(c, kAgain.data(), kAgain.size());
        }
        ::close(c);
      }
    });
  }
  // The order matters: the flag ends the read loop, the shutdown makes a blocked accept fail, and
  // only then can the join return. The listener is a member and so stays valid until the thread is
  // done.
  ~RedirectLoop() {
    stop_ = true;
    ::shutdown(listener_.Fd(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& URL() const { return url_; }

 private:
  // Declared before url_, which takes its port, and before thread_, which uses it.
  base::testing::LoopbackListener listener_{8};
  const std::string url_ = fmt::format("http://127.0.0.1:{}/setup.exe", listener_.Port());
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An address that only redirects, round and round, is refused at once in words of its own,
// not tried again as if it might carry on.
TEST_F(UpdateDownload, ARedirectLoopIsRefusedAtOnce) {
  RedirectLoop loop;
  // Has an address of its own, so the download goes to the loop and not to the feed server. The
  // clock stands still, so a retry would never come back from its pause.
  const control::UpdateFile file{.file = std::string(kInstaller),
                                 .url = loop.URL(),
                                 .sha256 = testing::Sha256Hex("x"),
                                 .size = 1};
  auto path = Start(file).get();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(),
            "the download address does not lead to the installer (the server only sent it on to "
            "other addresses, round and round); not installed");
  EXPECT_TRUE(Notes().empty()) << "tried again";
  EXPECT_TRUE(FolderFiles().empty());
}

}  // namespace
}  // namespace tarn::client
