// The state on disk: the journal's lines replayed over the state file, a last line cut off by
// a crash left out while a broken one elsewhere is an error, and a journal that outgrows the
// state file folded into it.
#include "tools/control/state_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/json.h"
#include "internal/base/temp_dir_test.h"
#include "tools/control/control_store.h"
#include "tools/control/testing.h"

namespace tarn::controlserver {
namespace {

class StateJournalTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test goes on to open it.
  static void Write(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

  base::TempDir dir_;
  // Built from dir_, which must therefore be declared first.
  std::string path_ = (dir_.Path() / "control.json").string();
};

RecordChange NetworkChange(uint32_t id, std::string name) {
  return {"network", std::to_string(id),
          base::json::Encode(NetworkEntry{.id = id, .name = std::move(name)})};
}

TEST_F(StateJournalTest, TheJournalIsReplayedOverTheStateFile) {
  Write(path_, R"({"next_network_id":3,"networks":[{"id":1,"name":"one"},{"id":2,"name":"two"}]})");
  Write(path_ + ".journal",
        R"({"kind":"network","key":"2","value":null})"
        "\n"
        R"({"kind":"network","key":"1","value":{"id":1,"name":"renamed"}})"
        "\n"
        R"({"kind":"network","key":"3","val)");  // cut off by a crash
  auto store = ControlStore::Open(path_, {});
  ASSERT_TRUE(store) << store.error().Text();
  (*store)->Read([](const ControlState& st) {
    ASSERT_NE(st.FindNetwork(1), nullptr);
    EXPECT_EQ(st.FindNetwork(1)->name, "renamed");
    EXPECT_EQ(st.FindNetwork(2), nullptr);
    EXPECT_EQ(st.FindNetwork(3), nullptr);
    // No line of the journal touches the meta members, so this value comes from the state file
    // alone.
    EXPECT_EQ(st.Meta().next_network_id, 3u);
  });
  // The start folded the journal into the state file.
  EXPECT_EQ(std::filesystem::file_size(path_ + ".journal"), 0u);
  // The name stood only in the journal before, so finding it here shows that the fold wrote it.
  EXPECT_NE(testing::ReadFileText(path_).find("renamed"), std::string::npos);
}

TEST_F(StateJournalTest, ABrokenLineBeforeTheLastIsAnError) {
  // The first line lacks its closing brace but has its newline, so it does not pass for a cut-off
  // tail.
  Write(path_ + ".journal",
        "{\"kind\":\"network\",\"key\":\"1\"\n"
        R"({"kind":"network","key":"1","value":{"id":1,"name":"one"}})"
        "\n");
  auto store = ControlStore::Open(path_, {});
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Text().starts_with("state: " + path_ + ".journal: line 1: "))
      << store.error().Text();
}

TEST_F(StateJournalTest, AJournalThatOutgrowsTheStateFileIsFoldedIntoIt) {
  auto journal = StateJournal::Start({.path = path_, .fold_at = 4096}, {}, true);
  ASSERT_TRUE(journal) << journal.error().Text();
  uint64_t seq = 0;
  // The keys run from 0 to 4, so 200 changes fall on five records. The snapshot stays small while
  // the journal's lines, over 50 bytes each, would pass 10,000 bytes without a fold.
  for (uint32_t i = 1; i <= 200; ++i)
    seq = (*journal)->Queue({NetworkChange(i % 5, "n" + std::to_string(i))});
  // Waiting for the last number covers all the earlier ones, as the writer takes them in order.
  ASSERT_TRUE((*journal)->Flush(seq));
  EXPECT_LT(std::filesystem::file_size(path_ + ".journal"), 4096u + 200u);
  // Resets the unique_ptr inside the result, which runs the destructor and its final fold before
  // Load reads the files.
  journal->reset();
  auto saved = StateJournal::Load(path_, {});
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->changes.empty()) << "a clean stop folds the journal";
  auto file = base::json::Decode<StateFile>(*saved->snapshot);
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_EQ(file->networks.size(), 5u);
  for (const NetworkEntry& n : file->networks) {
    // The last change of each record wins: i = 200 for id 0, and i = 196 to 199 for ids 1 to 4, so
    // id 3 ends as n198.
    EXPECT_EQ(n.name, "n" + std::to_string(n.id == 0 ? 200 : 195 + n.id));
  }
}

}  // namespace
}  // namespace tarn::controlserver
