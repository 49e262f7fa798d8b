// File work as another account, for real: what the kernel lets a task do while it acts as the
// account nobody (with an extra group), what its files belong to, that tasks it starts meanwhile
// act as nobody too while others do not, and that the administrator's identity comes back.
#include "internal/platform/act_as.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/base/temp_dir_test.h"
#include "internal/platform/account.h"

namespace tarn::platform {
namespace {

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kExtraGroup = 4242;

class ActAsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // A folder only root may enter, one everybody may write, and a file of a group of nobody's.
    Make(root_only_ = dir_ / "root-only", 0700);
    Make(open_ = dir_ / "open", 0777);
    ::chmod(dir_.Path().c_str(), 0755);
    group_file_ = dir_ / "group-file";
    Write(group_file_, 0640);
    ASSERT_EQ(::chown(group_file_.c_str(), 0, kExtraGroup), 0);
  }
  static void Make(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Creates a file; the errno of a failure, 0 on success.
  static int Write(const std::string& path, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  static bool Readable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  static uid_t Owner(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_uid;
  }

  const Account nobody_{.id = kNobody, .name = "nobody", .group = kNobody,
                        .groups = {kNobody, kExtraGroup}};
  base::TempDir dir_{"tarn-actas"};
  std::string root_only_, open_, group_file_;
};

TEST_F(ActAsTest, TheKernelChecksTheAccountAndItsFilesAreItsOwn) {
  {
    auto as = ActAs::Enter(nobody_);
    ASSERT_TRUE(as) << as.error().Text();
    EXPECT_EQ(Write(root_only_ + "/a"), EACCES);
    EXPECT_EQ(Write(open_ + "/mine"), 0);
    EXPECT_TRUE(Readable(group_file_)) << "the account's groups count";
    EXPECT_FALSE(Readable(open_ + "/../root-only"));
  }
  EXPECT_EQ(Owner(open_ + "/mine"), kNobody);
  // The administrator again.
  EXPECT_EQ(Write(root_only_ + "/b"), 0);
  EXPECT_EQ(Owner(root_only_ + "/b"), 0u);
  EXPECT_EQ(ActAs::Current().user, 0u);
}

TEST_F(ActAsTest, TasksStartedMeanwhileActAsTheAccountOthersDoNot) {
  std::atomic<int> before_result{-1};
  std::atomic<bool> go{false};
  std::thread before([&] {
    while (!go) std::this_thread::yield();
    before_result = Write(root_only_ + "/before");
  });
  int inside_result = -1;
  {
    auto as = ActAs::Enter(nobody_);
    ASSERT_TRUE(as);
    go = true;
    std::thread inside([&] { inside_result = Write(root_only_ + "/inside"); });
    inside.join();
    before.join();
  }
  EXPECT_EQ(inside_result, EACCES);
  EXPECT_EQ(before_result, 0);
}

TEST_F(ActAsTest, NestsAndComesBackToTheIdentityBefore) {
  auto outer = ActAs::Enter(nobody_);
  ASSERT_TRUE(outer);
  {
    auto inner = ActAs::Enter(ProgramAccount());
    ASSERT_TRUE(inner) << inner.error().Text();
    EXPECT_EQ(Write(root_only_ + "/as-program"), 0);
  }
  EXPECT_EQ(Write(root_only_ + "/as-nobody"), EACCES);
  EXPECT_EQ(ActAs::Current().groups, (std::vector<uint32_t>{kExtraGroup, kNobody}));
}

TEST(AsAccount, WithoutAnAccountRunsAsTheTaskIs) {
  const ActAs::Identity before = ActAs::Current();
  auto got = AsAccount(std::nullopt, [&]() -> base::Result<bool> {
    return ActAs::Current() == before;
  });
  EXPECT_TRUE(got.value());
}

TEST(FindAccount, ByIdAndByName) {
  EXPECT_EQ(FindAccount(0).value().name, "root");
  const Account nobody = FindAccount("nobody").value();
  EXPECT_EQ(nobody.id, 65534u);
  EXPECT_NE(std::find(nobody.groups.begin(), nobody.groups.end(), nobody.group),
            nobody.groups.end());
  auto none = FindAccount("no-such-user-here");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoAccount));
  EXPECT_EQ(ProgramAccount().id, geteuid());
}

}  // namespace
}  // namespace tarn::platform
