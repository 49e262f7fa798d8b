/*
 * Exercises the registry store against a real file in a temporary folder: round trips, type
 * errors, deletion, concurrent updates and the choice of the machine-wide path. A shared fixture
 * supplies the path, and a test opens a second store on it where it must see what reached the
 * file. Reads return a result around an optional, so an absent value is a success holding nullopt,
 * while a wrong type or a damaged file is an error.
 */
#include "internal/platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_test.h"

namespace tarn::platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  // Nothing in the tests creates "sub", so the first successful write also shows that the store
  // makes the missing folder.
  std::string Path() const { return dir_ / "sub/registry.json"; }

  base::TempDir dir_{"tarn-registry"};
};

TEST_F(RegistryTest, ValuesRoundTripAndNamesIgnoreCase) {
  Registry r(Path());
  EXPECT_EQ(r.ReadString(kTarnKey, "ServerURL").value(), std::nullopt);  // no file yet
  ASSERT_TRUE(r.WriteString(kTarnKey, "ServerURL", "https://tarn.example"));
  // 4000000000 is above 2147483647, so a store that passed the number through a signed 32-bit
  // integer would fail here.
  ASSERT_TRUE(r.WriteDWord(R"(HKLM\Other)", "Count", 4000000000u));
  EXPECT_EQ(r.ReadString(R"(hklm\software\NEXLOR\tarn)", "serverurl").value(),
            "https://tarn.example");
  EXPECT_EQ(r.ReadDWord(R"(HKLM\OTHER)", "count").value(), 4000000000u);
  EXPECT_EQ(r.ReadDWord(kTarnKey, "Missing").value(), std::nullopt);
  EXPECT_EQ(r.ReadDWord(R"(HKLM\Nowhere)", "Count").value(), std::nullopt);
  // A value written again under other letter case replaces the first.
  ASSERT_TRUE(r.WriteString(R"(HKLM\SOFTWARE\nexlor\TARN)", "SERVERURL", "https://b"));
  // A fresh object reads by the first spelling, so the new value must be in the file and no older
  // entry may hide it.
  EXPECT_EQ(Registry(Path()).ReadString(kTarnKey, "ServerURL").value(), "https://b");
  struct stat st{};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, WrongTypesAndDamagedStoresAreErrors) {
  Registry r(Path());
  ASSERT_TRUE(r.WriteString(kTarnKey, "Text", "x"));
  ASSERT_TRUE(r.WriteDWord(kTarnKey, "Number", 7));
  auto n = r.ReadDWord(kTarnKey, "Text");
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrRegistryType));
  EXPECT_FALSE(r.ReadString(kTarnKey, "Number"));
  // The callback hands back what it is given, so the failure can only come from the stored value's
  // type.
  EXPECT_FALSE(r.UpdateDWord(kTarnKey, "Text", [](auto v) { return v; }));

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next read. It is well-formed JSON but an array, which counts as damage too.
  std::ofstream(Path()) << "[1, 2]";
  EXPECT_FALSE(r.ReadString(kTarnKey, "Text"));
  EXPECT_FALSE(r.WriteDWord(kTarnKey, "Number", 1));  // a damaged store is never overwritten
  std::ifstream in(Path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1, 2]");
}

// Deleting: values and keys without letter case, missing ones quietly, a key with keys below
// it not at all (its parent goes only once it is empty).
TEST_F(RegistryTest, DeletesValuesAndEmptyKeys) {
  Registry r(Path());
  const std::string parent = R"(HKLM\SOFTWARE\Nexlor)";
  ASSERT_TRUE(r.WriteString(kTarnKey, "ServerURL", "https://a"));
  ASSERT_TRUE(r.WriteString(kTarnKey, "Version", "1"));
  ASSERT_TRUE(r.WriteString(parent, "Note", "x"));
  ASSERT_TRUE(r.DeleteValue(R"(hklm\software\nexlor\tarn)", "serverurl"));
  EXPECT_EQ(r.ReadString(kTarnKey, "ServerURL").value(), std::nullopt);
  EXPECT_EQ(r.ReadString(kTarnKey, "Version").value(), "1");
  EXPECT_TRUE(r.DeleteValue(kTarnKey, "Missing"));
  EXPECT_TRUE(r.DeleteValue(R"(HKLM\Nowhere)", "Missing"));

  auto in_use = r.DeleteKey(parent);
  ASSERT_FALSE(in_use);
  EXPECT_TRUE(base::Is(in_use.error(), ErrRegistryKeyInUse));
  EXPECT_EQ(r.ReadString(parent, "Note").value(), "x");
  ASSERT_TRUE(r.DeleteKey(R"(HKLM\SOFTWARE\NEXLOR\TARN)"));
  EXPECT_EQ(r.ReadString(kTarnKey, "Version").value(), std::nullopt);
  // The parent still holds "Note" here: values do not keep a key from being deleted, only keys
  // below it do.
  ASSERT_TRUE(r.DeleteKey(parent));
  EXPECT_EQ(r.ReadString(parent, "Note").value(), std::nullopt);
  // The store is empty: neither it nor its lock is left as a file.
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_FALSE(std::filesystem::exists(Path() + ".lock"));
  EXPECT_TRUE(r.DeleteKey(parent));  // nothing to delete in an empty store: still no file
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_FALSE(std::filesystem::exists(Path() + ".lock"));
  ASSERT_TRUE(r.WriteString(kTarnKey, "Version", "2"));
  EXPECT_EQ(r.ReadString(kTarnKey, "Version").value(), "2");
}

TEST_F(RegistryTest, UpdatesFromManyWritersAreNotLost) {
  Registry r(Path());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Each update opens its own Registry, so the exclusion between writers must work across
        // objects and not through a member of one. Four threads of 25 increments make 100; a lost
        // update would leave less.
        ASSERT_TRUE(Registry(Path()).UpdateDWord(kTarnKey, "Count", [](auto v) {
          return std::optional<uint32_t>(v.value_or(0) + 1);
        }));
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(r.ReadDWord(kTarnKey, "Count").value(), 100u);
  // No change asked: nothing written.
  EXPECT_FALSE(r.UpdateDWord(kTarnKey, "Count", [](auto) { return std::nullopt; }).value());
}

TEST_F(RegistryTest, MachineStoreComesFromTheSetting) {
  setenv(std::string(kRegistryPathVariable).c_str(), Path().c_str(), 1);
  EXPECT_EQ(Registry::Machine().Path(), Path());
  // Cleared so that the next check sees the default path and later tests in this process do not
  // inherit the setting.
  unsetenv(std::string(kRegistryPathVariable).c_str());
  EXPECT_EQ(Registry::Machine().Path(), kDefaultRegistryPath);
}

}  // namespace
}  // namespace tarn::platform
