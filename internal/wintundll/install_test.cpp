/*
 * Runs Install on files in a temporary folder, with the real rename or a lambda playing its
 * result, and checks both the target and the absence of a leftover temporary file. The last two
 * tests call TargetPath and Ensure on the running system itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "internal/base/temp_dir_test.h"
#include "internal/wintundll/wintundll.h"

namespace tarn::wintundll {
namespace {

namespace fs = std::filesystem;

class InstallTest : public ::testing::Test {
 protected:
  void Put(const std::string& text) { std::ofstream(target_, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(target_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  base::TempDir dir_{"tarn-wintundll"};
  // Must stay declared after dir_, which its initializer uses.
  const std::string target_ = dir_ / kFileName;
  const std::string payload_ = "carried library bytes";
};

TEST_F(InstallTest, WritesAMissingFileWithMode0644) {
  ASSERT_TRUE(Install(target_, base::AsBytes(payload_)));
  EXPECT_EQ(Read(), payload_);
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_FALSE(fs::exists(target_ + ".tmp"));
}

TEST_F(InstallTest, IdenticalFileIsLeftUntouched) {
  Put(payload_);
  struct stat before {};
  ::stat(target_.c_str(), &before);
  bool renamed = false;
  ASSERT_TRUE(Install(target_, base::AsBytes(payload_), [&](const std::string&, const std::string&) {
    // The lambda moves nothing, so if Install went past its comparison, the flag would be set and
    // the temporary file would remain.
    renamed = true;
    return 0;
  }));
  EXPECT_FALSE(renamed);
  EXPECT_FALSE(fs::exists(target_ + ".tmp"));
}

TEST_F(InstallTest, DifferentFileIsReplaced) {
  Put("an older library");
  ASSERT_TRUE(Install(target_, base::AsBytes(payload_)));
  EXPECT_EQ(Read(), payload_);
}

TEST_F(InstallTest, RefusedReplacementKeepsTheOldFile) {
  Put("in use by another process");
  // Two of the codes that Install takes as a refusal; the second pass relies on the first having
  // left the old file in place.
  for (int err : {EACCES, EBUSY}) {
    ASSERT_TRUE(Install(target_, base::AsBytes(payload_), [err](const std::string&, const std::string&) {
      // Install reads errno right after the call, so the lambda sets it as the real rename would.
      errno = err;
      return -1;
    }));
    EXPECT_EQ(Read(), "in use by another process");
    EXPECT_FALSE(fs::exists(target_ + ".tmp"));
  }
}

TEST_F(InstallTest, OtherFailuresNameThePath) {
  // The comparison rejects a directory as not a regular file, and the temporary file is written
  // beside it without trouble, so the failure comes from the rename.
  fs::create_directories(target_ + "/not-empty");  // a directory cannot be replaced by a file
  auto r = Install(target_, base::AsBytes(payload_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("cannot replace " + target_ + ": ")) << r.error().Text();
  EXPECT_FALSE(fs::exists(target_ + ".tmp"));

  // Here the parent folder is absent, so opening the temporary file already fails; the message
  // names the target, not the temporary path.
  const std::string nowhere = (dir_.Path() / "missing" / kFileName).string();
  r = Install(nowhere, base::AsBytes(payload_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot write " + nowhere +
                                  " (No such file or directory); install NEXLOR Tarn into Program "
                                  "Files and run as Administrator");
}

TEST(TargetPath, BesideTheRunningProgram) {
  // canonical resolves links, as realpath does in TargetPath, so both start from the same path.
  const std::string exe = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(TargetPath(), exe.substr(0, exe.rfind('/')) + "/wintun.dll");
}

TEST(Ensure, TunDeviceNodeIsThere) {
  // Without root an existing node can still be checked, but a missing one could not be created.
  if (::access("/dev/net/tun", F_OK) != 0 && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(Ensure());
  EXPECT_TRUE(fs::is_character_file("/dev/net/tun"));
}

}  // namespace
}  // namespace tarn::wintundll
