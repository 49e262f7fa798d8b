#include "internal/platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tarn::platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "tarn-registry-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path() const { return dir_ + "/sub/registry.json"; }

  std::string dir_;
};

TEST_F(RegistryTest, ValuesRoundTripAndNamesIgnoreCase) {
  Registry r(Path());
  EXPECT_EQ(r.ReadString(kTarnKey, "ServerURL").value(), std::nullopt);  // no file yet
  ASSERT_TRUE(r.WriteString(kTarnKey, "ServerURL", "https://tarn.example"));
  ASSERT_TRUE(r.WriteDWord(R"(HKLM\Other)", "Count", 4000000000u));
  EXPECT_EQ(r.ReadString(R"(hklm\software\NEXLOR\tarn)", "serverurl").value(),
            "https://tarn.example");
  EXPECT_EQ(r.ReadDWord(R"(HKLM\OTHER)", "count").value(), 4000000000u);
  EXPECT_EQ(r.ReadDWord(kTarnKey, "Missing").value(), std::nullopt);
  EXPECT_EQ(r.ReadDWord(R"(HKLM\Nowhere)", "Count").value(), std::nullopt);
  // A value written again under other letter case replaces the first.
  ASSERT_TRUE(r.WriteString(R"(HKLM\SOFTWARE\nexlor\TARN)", "SERVERURL", "https://b"));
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
  EXPECT_FALSE(r.UpdateDWord(kTarnKey, "Text", [](auto v) { return v; }));

  std::ofstream(Path()) << "[1, 2]";
  EXPECT_FALSE(r.ReadString(kTarnKey, "Text"));
  EXPECT_FALSE(r.WriteDWord(kTarnKey, "Number", 1));  // a damaged store is never overwritten
  std::ifstream in(Path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[1, 2]");
}

TEST_F(RegistryTest, UpdatesFromManyWritersAreNotLost) {
  Registry r(Path());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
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
  unsetenv(std::string(kRegistryPathVariable).c_str());
  EXPECT_EQ(Registry::Machine().Path(), kDefaultRegistryPath);
}

}  // namespace
}  // namespace tarn::platform
