/*
 * Checks how UapiRequestReader cuts a byte stream into requests: at every read size, with a blank
 * first line, and at the exact size limit.
 */
#include "internal/wireguard/uapi_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarn::wireguard {
namespace {

// Takes requests until none is complete, joining operation and body with "|" so that an empty body
// still shows, as in "get=1|".
std::vector<std::string> Drain(UapiRequestReader& reader) {
  std::vector<std::string> out;
  while (auto r = reader.Next()) out.push_back(r->op + "|" + r->body);
  return out;
}

// Requests come out the same however the stream is cut into reads, including a blank line
// split between two reads.
TEST(UapiRequestReader, FramesRequestsAcrossEveryCut) {
  const std::string stream = "get=1\n\nset=1\na=b\nc=d\n\nset=1\n\nget=1\n\n";
  const std::vector<std::string> want = {"get=1|", "set=1|a=b\nc=d\n", "set=1|", "get=1|"};
  // Size 1 delivers each byte alone, size 6 splits the first blank line after "get=1\n", and the
  // last size delivers everything at once.
  for (size_t size = 1; size <= stream.size(); ++size) {
    UapiRequestReader reader(1 << 20);
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += size) {
      ASSERT_TRUE(reader.Append(std::string_view(stream).substr(at, size)));
      for (auto& r : Drain(reader)) got.push_back(r);
    }
    EXPECT_EQ(got, want) << "reads of " << size;
  }
}

TEST(UapiRequestReader, BlankFirstLineIsAnEmptyOperation) {
  UapiRequestReader reader(1 << 20);
  ASSERT_TRUE(reader.Append("\nget=1\n\n"));
  auto r = reader.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "");
}

TEST(UapiRequestReader, LimitCountsTheRequestInProgressOnly) {
  UapiRequestReader reader(16);
  // These 13 bytes fit in 16; draining the first request leaves 6 that count, so ten more reach
  // the limit exactly and "k" exceeds it.
  ASSERT_TRUE(reader.Append("get=1\n\nset=1\n"));
  EXPECT_EQ(Drain(reader), std::vector<std::string>{"get=1|"});
  EXPECT_TRUE(reader.Append("abcdefghij"));  // 16 bytes of "set=1\nabcdefghij"
  EXPECT_FALSE(reader.Next());
  EXPECT_FALSE(reader.Append("k"));
}

}  // namespace
}  // namespace tarn::wireguard
