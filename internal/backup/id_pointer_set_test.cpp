#include "internal/backup/id_pointer_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace tarn::backup {
namespace {

// An id whose first eight bytes (what the table hashes) are `hash` and whose last are `rest`.
Digest Id(uint64_t hash, uint64_t rest) {
  Digest d{};
  std::memcpy(d.data(), &hash, sizeof hash);
  std::memcpy(d.data() + d.size() - sizeof rest, &rest, sizeof rest);
  return d;
}

// Ids equal by value are one however many copies point at them, across every growth of the
// table; ids whose hashed bytes agree (every probe runs into the others) are still each their
// own.
TEST(IDPointerSet, HoldsEachValueOnce) {
  std::deque<Digest> first;
  std::deque<Digest> again;
  IDPointerSet set;
  for (uint64_t i = 0; i < 20000; ++i) {
    const uint64_t hash = i % 3 == 0 ? 42 : i * 0x9E3779B97F4A7C15ULL;
    first.push_back(Id(hash, i));
    EXPECT_TRUE(set.Insert(&first.back())) << i;
  }
  for (uint64_t i = 0; i < 20000; ++i) {
    again.push_back(Id(i % 3 == 0 ? 42 : i * 0x9E3779B97F4A7C15ULL, i));
    EXPECT_FALSE(set.Insert(&again.back())) << i;
    EXPECT_FALSE(set.Insert(&first[i])) << i;
  }
  EXPECT_EQ(set.size(), 20000u);
  const Digest other = Id(42, 20001);
  EXPECT_TRUE(set.Insert(&other));
}

}  // namespace
}  // namespace tarn::backup
