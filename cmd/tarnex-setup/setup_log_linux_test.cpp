/*
 * Exercises OpenSetupLog on real files in a temporary folder, first with an earlier log in place,
 * then with foreign objects under the log's name. Each planted case logs one line, then checks
 * what now has the name and, through a descriptor opened beforehand, that the old object received
 * no bytes. The cases share one path, so each must clear it for the next.
 */
#include "cmd/tarnex-setup/setup_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/temp_dir_test.h"
#include "internal/base/unique_fd.h"

namespace tarn::setup {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SetupLog : public ::testing::Test {
 protected:
  // Declared before log_, whose initializer reads it.
  base::TempDir dir_{"tarn-setup-log"};
  const std::string log_ = dir_ / "NexlorTarn-Setup.log";
};

TEST_F(SetupLog, AppendsToItsOwnFile) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the log opens.
  std::ofstream(log_) << "an earlier run\n";
  base::Logf(OpenSetupLog(log_), "installing {}", "NEXLOR Tarn");
  const std::string text = ReadAll(log_);
  EXPECT_TRUE(text.starts_with("an earlier run\n")) << text;
  EXPECT_TRUE(text.ends_with("installing NEXLOR Tarn\n")) << text;
}

// What someone else left under the log's name gets none of the log, and setup never waits on
// it: the log is a new file of the installer's own.
TEST_F(SetupLog, WhatOthersPlantedUnderItsNameGetsNothing) {
  const std::string victim = dir_ / "victim";
  struct Plant {
    const char* what;
    std::function<base::UniqueFd()> make;  // an open end of what was planted, to read it after
  };
  const Plant plants[] = {
      {"a link", [&] {
         std::ofstream(victim) << "";
         fs::create_symlink(victim, log_);
         return base::UniqueFd(::open(victim.c_str(), O_RDONLY));
       }},
      {"a FIFO nobody reads", [&] {
         EXPECT_EQ(::mkfifo(log_.c_str(), 0666), 0);
         return base::UniqueFd(-1);
       }},
      {"a FIFO that is read", [&] {
         EXPECT_EQ(::mkfifo(log_.c_str(), 0666), 0);
         // With a reader present the log's non-blocking open succeeds, so only the file type check
         // can reject this FIFO.
         return base::UniqueFd(::open(log_.c_str(), O_RDONLY | O_NONBLOCK));
       }},
      {"a second name of another file", [&] {
         std::ofstream(victim) << "";
         // The file is regular and of this account; its link count of 2 is what rules it out.
         fs::create_hard_link(victim, log_);
         return base::UniqueFd(::open(victim.c_str(), O_RDONLY));
       }},
      {"another account's file", [&] {
         std::ofstream(log_) << "";
         ::chmod(log_.c_str(), 0666);
         EXPECT_EQ(::chown(log_.c_str(), 65534, 65534), 0);
         return base::UniqueFd(::open(log_.c_str(), O_RDONLY));
       }},
  };
  for (const Plant& plant : plants) {
    // Giving a file to another account needs root.
    if (std::string(plant.what) == "another account's file" && ::geteuid() != 0) continue;
    base::UniqueFd planted = plant.make();
    base::Logf(OpenSetupLog(log_), "secret-free line");
    struct stat info {};
    // lstat does not follow links, so a link still in place would fail the next check.
    ASSERT_EQ(::lstat(log_.c_str(), &info), 0) << plant.what;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << plant.what;
    EXPECT_EQ(info.st_uid, ::geteuid()) << plant.what;
    EXPECT_EQ(info.st_nlink, 1u) << plant.what;
    EXPECT_TRUE(ReadAll(log_).ends_with("secret-free line\n")) << plant.what;
    if (planted.Valid()) {
      char byte = 0;
      // An empty file, or a FIFO without writers, reads as 0.
      EXPECT_LE(::read(planted.Get(), &byte, 1), 0) << plant.what << " received the log";
    }
    fs::remove(log_);
    fs::remove(victim);
  }
}

}  // namespace
}  // namespace tarn::setup
