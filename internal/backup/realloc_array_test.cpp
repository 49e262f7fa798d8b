#include "internal/backup/realloc_array.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::backup {
namespace {

struct Value {
  uint64_t a;
  uint32_t b;
};

// Values keep their order and content through every growth, a removal and a move.
TEST(ReallocArray, KeepsItsValuesAsItGrows) {
  ReallocArray<Value> array;
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < 100000; ++i) {
    if (i == 5000) array.reserve(array.size() + 70000);
    array.push_back({i * 3, static_cast<uint32_t>(i)});
  }
  EraseIf(array, [](const Value& v) { return v.b % 7 != 0; });
  for (uint64_t i = 0; i < 100000; i += 7) want.push_back(i * 3);
  ReallocArray<Value> moved = std::move(array);
  EXPECT_TRUE(array.empty());
  ASSERT_EQ(moved.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(moved[i].a, want[i]) << i;
    ASSERT_EQ(moved[i].b, want[i] / 3) << i;
  }
}

}  // namespace
}  // namespace tarn::backup
