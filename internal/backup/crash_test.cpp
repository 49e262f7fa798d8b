// Backup runs killed with SIGKILL at random moments, again and again, over one folder store:
// every snapshot that was committed must restore completely, the next run must succeed, and a
// prune must clear what the killed runs left behind.
#include <fcntl.h>
#include <gmock/gmock.h>

#include <random>

#include "internal/backup/dir_store.h"
#include "internal/backup/restore.h"
#include "internal/backup/run.h"
#include "internal/backup/tree_test.h"
#include "internal/base/process.h"

namespace tarn::backup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKeyHex =
    "8f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The manifest of the store's newest snapshot, or null when it has none.
std::shared_ptr<ParentSnapshot> Newest(DirStore& store, const Cipher& cipher) {
  auto listed = store.Snapshots(Background());
  if (!listed || listed->empty()) return nullptr;
  return ParentInStore(store, cipher, listed->back().name);
}

// Runs as the program that CrashTest kills: one backup of TARN_CRASH_SRC into the folder store
// TARN_CRASH_STORE, on top of the newest snapshot there.
TEST(CrashChild, BackUp) {
  const char* src = std::getenv("TARN_CRASH_SRC");
  const char* root = std::getenv("TARN_CRASH_STORE");
  if (src == nullptr || root == nullptr) GTEST_SKIP() << "runs inside CrashTest";
  const Cipher cipher = ParseKey(kKeyHex)->Cipher();
  // As tarnex-backup keeps it: chunks flushed behind the run, waited for by the commit.
  DirStore store({.root = root, .flush_behind = true});
  auto made = backup::Run(Background(), {.store = &store,
                                         .cipher = &cipher,
                                         .roots = {src},
                                         .parent = Newest(store, cipher)});
  ASSERT_TRUE(made) << made.error().Text();
}

class CrashTest : public TreeTest {
 protected:
  // Changes the source for generation `g`: a large file rewritten, a note added and an old
  // one removed, a few of many small files changed; every file with a time of its own.
  void Mutate(int g) {
    const int64_t t = 1'700'000'000'000'000'000 + int64_t{g} * 1'000'000'000;
    Write("src/big-" + std::to_string(g % 3) + ".bin", SeededRandomBytes(3 << 20, g), t);
    Write("src/docs/note-" + std::to_string(g) + ".txt", "note " + std::to_string(g), t);
    std::filesystem::remove(Path("src/docs/note-" + std::to_string(g - 3) + ".txt"));
    for (int i = 0; i < 40; ++i) {
      if (g == 0 || i % 8 == g % 8) {
        Write("src/many/f" + std::to_string(i), SeededRandomBytes(2000 + 37 * i, g * 100 + i), t + i);
      }
    }
  }

  // Restores the snapshot below a new folder: its files, or nothing when any failed.
  std::optional<std::map<std::string, std::string>> Restored(DirStore& store, const Cipher& c,
                                                             const std::string& name) {
    auto blob = store.GetSnapshot(Background(), name);
    if (!blob) return std::nullopt;
    auto m = OpenManifest(c, name, *blob);
    if (!m) return std::nullopt;
    const std::string dest = Path("restored");
    std::filesystem::remove_all(dest);
    backup::Restored done = Restore(
        Background(), {.store = &store, .cipher = &c, .manifest = &*m, .destination = dest});
    if (done.err || !done.result.errors.empty()) return std::nullopt;
    auto files = Files(dest + Path("src"));
    std::filesystem::remove_all(dest);
    return files;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Path("store"))) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(name);
      if ((name.ends_with(".full") || name.ends_with(".refs")) &&
          !std::filesystem::exists(e.path().parent_path() /
                                   (name.substr(0, name.size() - 5) + ".meta"))) {
        out.push_back(name);
      }
    }
    return out;
  }
};

TEST_F(CrashTest, KilledRunsLeaveTheStoreReadable) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  const Cipher cipher = ParseKey(kKeyHex)->Cipher();
  DirStore store({.root = Path("store")});
  std::map<std::string, std::map<std::string, std::string>> expected;  // by snapshot name
  int killed = 0;
  base::Duration whole{};  // how long an unhindered run of the child takes here
  for (int g = 0; g < 16; ++g) {
    Mutate(g);
    const auto source = Files(Path("src"));
    base::ProcessOptions child;
    child.argv = {"/proc/self/exe", "--gtest_filter=CrashChild.BackUp"};
    child.env = {{"TARN_CRASH_SRC", Path("src")}, {"TARN_CRASH_STORE", Path("store")}};
    // The first run goes unhindered; every later one is killed anywhere from before it starts
    // to a little after such a run would have ended.
    const auto limit =
        g == 0 ? base::Duration(60s)
               : std::chrono::duration_cast<base::Duration>(whole * 1.2 * (gen() % 1000) / 1000);
    auto [ctx, stop] = base::WithTimeout(Background(), limit);
    const base::Time started = base::RealClock().Now();
    const base::ProcessResult r = base::RunProcess(ctx, child);
    const bool ended = ctx.Done();  // and with it the child, at whatever point it was
    stop();
    if (g == 0) whole = base::RealClock().Now() - started;
    if (ended && g > 0) {
      ++killed;
    } else {
      ASSERT_TRUE(r.Ok()) << r.out << r.err;
    }
    auto listed = store.Snapshots(Background());
    ASSERT_TRUE(listed);
    for (const auto& s : *listed) {
      if (!expected.contains(s.name)) expected[s.name] = source;
    }
    ASSERT_EQ(listed->size(), expected.size());
  }
  RecordProperty("killed", killed);

  // Every committed snapshot restores whole, with what the source held when it was made.
  for (const auto& [name, files] : expected) {
    auto restored = Restored(store, cipher, name);
    ASSERT_TRUE(restored) << name;
    EXPECT_EQ(*restored, files) << name;
  }

  // The next run works on whatever the killed ones left, and a prune (a day later, once no
  // writer can still be at them) clears the leftovers and keeps every snapshot whole.
  Mutate(12);
  auto last = backup::Run(Background(), {.store = &store,
                                         .cipher = &cipher,
                                         .roots = {Path("src")},
                                         .parent = Newest(store, cipher)});
  ASSERT_TRUE(last) << last.error().Text();
  expected[last->name] = Files(Path("src"));
  std::vector<std::string> keep;
  for (const auto& [name, files] : expected) {
    auto m = OpenManifest(cipher, name, *store.GetSnapshot(Background(), name));
    for (const auto& e : m->entries) {
      for (auto& id : e.chunks.Hex()) keep.push_back(std::move(id));
    }
  }
  base::FakeClock later(base::RealClock().Now() + 25h);
  DirStore pruning({.root = Path("store"), .clock = &later});
  const Pruned pruned = pruning.Prune(Background(), keep);
  ASSERT_FALSE(pruned.err);
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
  for (const auto& [name, files] : expected) {
    auto restored = Restored(store, cipher, name);
    ASSERT_TRUE(restored) << name;
    EXPECT_EQ(*restored, files) << name;
  }
}

}  // namespace
}  // namespace tarn::backup
