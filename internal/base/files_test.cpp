#include "internal/base/files.h"

#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test.h"

namespace tarn::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_ / name; }
  TempDir dir_{"tarn-files"};
};

TEST_F(FilesTest, MissingFileReadsAsNothing) {
  auto r = ReadFileIfExists(Path("none"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto in_missing_folder = ReadFileIfExists(Path("no/such/file"));
  ASSERT_TRUE(in_missing_folder);
  EXPECT_FALSE(in_missing_folder->has_value());
}

TEST_F(FilesTest, AtomicWriteReplacesAndSetsTheMode) {
  const std::string p = Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "old"));
  // A stale temporary file with a wide mode must not hand that mode to the new file.
  std::ofstream(p + ".tmp") << "stale";
  fs::permissions(p + ".tmp", fs::perms(0666));
  ASSERT_TRUE(WriteFileAtomic(p, "new contents"));
  auto r = ReadFileIfExists(p);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, "new contents");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Whatever another account left under the temporary name is replaced, never written through:
// a link to a file of the writer's, a link to nowhere, a FIFO that would block the writer.
TEST_F(FilesTest, AtomicWriteNeverWritesThroughWhatHasTheTemporaryName) {
  const std::string victim = Path("victim");
  std::ofstream(victim) << "the writer's own file";
  const std::string p = Path("state.json");
  const std::function<void(const std::string&)> plants[] = {
      [&](const std::string& tmp) { fs::create_symlink(victim, tmp); },
      [&](const std::string& tmp) { fs::create_symlink(Path("nowhere"), tmp); },
      [&](const std::string& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); },
  };
  for (const auto& plant : plants) {
    plant(p + ".tmp");
    ASSERT_TRUE(WriteFileAtomic(p, "the state"));
    EXPECT_EQ(ReadFileIfExists(p).value().value_or(""), "the state");
    EXPECT_FALSE(fs::exists(fs::symlink_status(p + ".tmp")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(ReadFileIfExists(victim).value().value_or(""), "the writer's own file");
    EXPECT_FALSE(fs::exists(Path("nowhere")));
  }
}

// A link planted in the moment between the removal of the old entry and the new file's
// making: another account races the writer, planting again as soon as the name is free. A
// write it wins fails; none goes through the link. Runs until the planter has won often.
TEST_F(FilesTest, ANewFileIsNeverWrittenThroughALinkPlantedAfterTheRemoval) {
  const std::string victim = Path("victim");
  std::ofstream(victim) << "the writer's own file";
  const std::string p = Path("state.json.tmp");
  std::atomic<bool> stop{false};
  std::thread planter([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)::symlink(victim.c_str(), p.c_str());
  });
  int raced = 0, writes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (raced < 20 && std::chrono::steady_clock::now() < deadline &&
         ReadFileIfExists(victim).value().value_or("") == "the writer's own file") {
    ++writes;
    if (!WriteNewFileSynced(p, "the state")) ++raced;
  }
  stop = true;
  planter.join();
  EXPECT_EQ(ReadFileIfExists(victim).value().value_or(""), "the writer's own file")
      << "written through the link after " << writes << " writes";
  EXPECT_GE(raced, 20) << "the planter never got into the moment; " << writes << " writes";
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndSaysWhy) {
  auto r = WriteFileAtomic(Path("no-folder/state.json"), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("no-folder/state.json.tmp"), std::string::npos);
}

}  // namespace
}  // namespace tarn::base
