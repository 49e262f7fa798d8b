// The store when the disk refuses a write: the waiting change hears of it, stays in memory,
// and the next write that succeeds saves it with everything else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "tools/control/control_store.h"

namespace tarn::controlserver {
namespace {

// Limits the size of the files the process writes, for the test's life; a write beyond it
// fails with EFBIG instead of stopping the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

base::Result<void> AddNetwork(ControlStore& store, std::string name) {
  return store.Update([&](ControlTx& tx) -> base::Result<void> {
    tx.AddNetwork(std::move(name));
    return {};
  });
}

TEST(ControlStoreTest, AChangeWhoseSaveFailedIsSavedByTheNextWrite) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "control.json").string();
  {
    auto store = ControlStore::Open(path, {});
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE(AddNetwork(**store, "first"));
    {
      FileSizeLimit limit(std::filesystem::file_size(path + ".journal") + 8);
      auto refused = AddNetwork(**store, "second");
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Text().starts_with("state: save: ")) << refused.error().Text();
    }
    EXPECT_EQ((*store)->Read([](const ControlState& st) { return st.Meta().next_network_id; }), 3u)
        << "the change stays in memory";
    ASSERT_TRUE(AddNetwork(**store, "third"));
  }
  auto again = ControlStore::Open(path, {});
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->Read([](const ControlState& st) {
    ASSERT_NE(st.FindNetwork(2), nullptr);
    EXPECT_EQ(st.FindNetwork(2)->name, "second");
    ASSERT_NE(st.FindNetwork(3), nullptr);
    EXPECT_EQ(st.FindNetwork(3)->name, "third");
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::controlserver
