#include "cmd/tarnex/logger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir_test.h"

namespace tarn::cli {
namespace {

// Standard error goes to a file of the test's own while it runs, as a journal's stream or as
// any other.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd =
        ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    ::unsetenv("JOURNAL_STREAM");
  }

  // Names standard error as the journal's stream, or another stream.
  void StderrIsTheJournal(bool journal) {
    struct stat st{};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    const std::string names = fmt::format("{}:{}", st.st_dev, st.st_ino + (journal ? 0 : 1));
    ::setenv("JOURNAL_STREAM", names.c_str(), 1);
  }

  std::string Read(const std::string& name) {
    return base::ReadFileIfExists(dir_ / name).value().value_or("");
  }

  // Logs an error and a line of news through a logger to standard error and to "file".
  void LogBoth() {
    auto file = OpenLogFile(dir_ / "file");
    ASSERT_TRUE(file);
    const base::LogFn log = FileLogger(std::make_shared<base::UniqueFd>(std::move(*file)), true);
    base::LogErrorf(log, "backup: {}", "the disk is full");
    base::Logf(log, "idle");
  }

  base::TempDir dir_{"tarn-logger"};
  int saved_stderr_ = -1;
};

// The two lines of LogBoth, each after its date and time.
const std::regex kDated(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d backup: the disk is full\n)"
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d idle\n)");

TEST_F(LoggerTest, TheJournalGetsEachLineWithItsPriorityAndNoDate) {
  StderrIsTheJournal(true);
  ASSERT_TRUE(StderrIsJournal());
  LogBoth();
  EXPECT_EQ(Read("stderr"), "<3>backup: the disk is full\n<6>idle\n");
  EXPECT_TRUE(std::regex_match(Read("file"), kDated)) << Read("file");
}

TEST_F(LoggerTest, AnyOtherStreamGetsDatedLines) {
  for (bool named : {false, true}) {
    if (named) StderrIsTheJournal(false);  // the journal's stream is another one
    ASSERT_FALSE(StderrIsJournal());
    ::ftruncate(STDERR_FILENO, 0);
    std::filesystem::remove(dir_ / "file");
    LogBoth();
    EXPECT_TRUE(std::regex_match(Read("stderr"), kDated)) << Read("stderr");
    EXPECT_TRUE(std::regex_match(Read("file"), kDated)) << Read("file");
  }
}

}  // namespace
}  // namespace tarn::cli
