#include "internal/platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/base/temp_dir_test.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_ / "setup.lock"; }

  base::TempDir dir_{"tarn-lock"};
};

TEST_F(FileLockTest, OneHolderAtATimeAcrossProcesses) {
  auto first = FileLock::Try(Path());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(FileLock::Try(Path()).value().has_value());  // also within this process

  pid_t child = fork();
  if (child == 0) {
    auto again = FileLock::Try(Path());
    _exit(again && !again->has_value() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first->reset();
  EXPECT_TRUE(FileLock::Try(Path()).value().has_value());
  EXPECT_FALSE(FileLock::Try(dir_ / "missing/folder.lock").has_value());
}

// Waits until some thread waits for a lock of the file that `path` names now: the system's
// table of locks lists such a waiter after "->", with the file's inode.
bool AwaitWaiterOn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A holder that removes the file hands over safely: one that waited on the old file does not
// get in beside one that has locked the file made anew.
TEST_F(FileLockTest, RemovingTheFileNeverLetsTwoIn) {
  auto first = FileLock::Try(Path()).value();
  ASSERT_TRUE(first);
  std::atomic<bool> newer_holds{false};
  std::atomic<bool> waiter_in{false};
  std::atomic<bool> overlapped{false};
  std::thread waiter([&] {
    auto lock = FileLock::Wait(Path());
    ASSERT_TRUE(lock.has_value()) << lock.error().Text();
    overlapped = newer_holds.load();
    waiter_in = true;
  });
  EXPECT_TRUE(AwaitWaiterOn(Path())) << "the waiter never waited on the first file";
  first->RemoveFile();
  EXPECT_FALSE(std::filesystem::exists(Path()));
  auto newer = FileLock::Try(Path()).value();
  ASSERT_TRUE(newer);  // a new file: free
  newer_holds = true;
  first.reset();
  // The waiter wakes on the removed file and must go on waiting, now on the new one.
  EXPECT_TRUE(AwaitWaiterOn(Path())) << "the waiter never waited on the new file";
  EXPECT_FALSE(waiter_in.load());
  newer_holds = false;
  newer.reset();
  waiter.join();
  EXPECT_TRUE(waiter_in.load());
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace tarn::platform
