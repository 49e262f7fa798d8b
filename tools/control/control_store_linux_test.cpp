// The store when the disk refuses a write: the waiting change hears of it, stays in memory,
// and the next write that succeeds saves it with everything else.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/temp_dir_test.h"
#include "tools/control/control_store.h"
#include "tools/control/testing.h"
#include "tools/control/testing_linux.h"

namespace tarn::controlserver {
namespace {

// Adds a network through ControlStore::Update with its default of waiting, so the result also
// carries a failed journal write. The test lets one such write fail, adds another network once
// writing works again, then reopens the path to see what reached the disk.
base::Result<void> AddNetwork(ControlStore& store, std::string name) {
  return store.Update([&](ControlTx& tx) -> base::Result<void> {
    tx.AddNetwork(std::move(name));
    return {};
  });
}

TEST(ControlStoreTest, AChangeWhoseSaveFailedIsSavedByTheNextWrite) {
  const base::TempDir dir;
  const std::string path = (dir.Path() / "control.json").string();
  {
    auto store = ControlStore::Open(path, {});
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE(AddNetwork(**store, "first"));
    {
      // The limit leaves 8 bytes beyond the journal's present size, too few for the next record.
      // It is measured after the first save and applies only within this block.
      testing::LoweredLimit limit(RLIMIT_FSIZE, std::filesystem::file_size(path + ".journal") + 8);
      auto refused = AddNetwork(**store, "second");
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Text().starts_with("state: save: ")) << refused.error().Text();
    }
    // The first network took id 1 and the refused one id 2, so the counter stands at 3.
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
}

}  // namespace
}  // namespace tarn::controlserver
