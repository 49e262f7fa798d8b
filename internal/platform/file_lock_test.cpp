#include "internal/platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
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
  std::this_thread::sleep_for(50ms);  // let the waiter block on the first file
  first->RemoveFile();
  EXPECT_FALSE(std::filesystem::exists(Path()));
  auto newer = FileLock::Try(Path()).value();
  ASSERT_TRUE(newer);  // a new file: free
  newer_holds = true;
  first.reset();
  std::this_thread::sleep_for(100ms);  // the waiter wakes on the removed file and must go on waiting
  EXPECT_FALSE(waiter_in.load());
  newer_holds = false;
  newer.reset();
  waiter.join();
  EXPECT_TRUE(waiter_in.load());
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace tarn::platform
