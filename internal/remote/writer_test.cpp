/*
 * Checks what a Writer puts on its stream and what it refuses. Most tests use a MemoryStream and
 * compare its list of separate writes, so that the split into header and payload is tested along
 * with the bytes. The last test sends through a real socket pair and reads the messages back with
 * Read.
 */
#include "internal/remote/writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include "internal/base/fd_stream.h"
#include "internal/base/memory_stream_test.h"
#include "internal/remote/reader.h"

namespace tarn::remote {
namespace {

using base::Bytes;
using base::testing::MemoryStream;

TEST(Writer, SendsHeaderAndPayloadAsTwoWrites) {
  auto stream = std::make_shared<MemoryStream>();
  Writer w(stream);
  ASSERT_TRUE(w.Write(MsgKey, Encode(Key{.code = "KeyA", .down = true})));
  ASSERT_TRUE(w.Write(MsgPing, {}));
  // The key's payload is 7 bytes: the length 4 in two bytes, four letters and 1 for `down`. The
  // header's first byte is the message type.
  const std::vector<Bytes> want = {
      {17, 7, 0, 0, 0},
      {4, 0, 'K', 'e', 'y', 'A', 1},
      {5, 0, 0, 0, 0},  // an empty payload is the header alone
  };
  EXPECT_EQ(stream->Writes(), want);
}

TEST(Writer, NothingFollowsTheLastMessage) {
  auto stream = std::make_shared<MemoryStream>();
  Writer w(stream);
  ASSERT_TRUE(w.WriteLast(MsgBye, Encode("bye")));
  auto after = w.Write(MsgFrame, Bytes{1, 2, 3});
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrWriterEnded));
  // A second goodbye is refused as well; the list below holds the first one alone.
  EXPECT_FALSE(w.WriteLast(MsgBye, {}));
  const std::vector<Bytes> want = {{4, 5, 0, 0, 0}, {3, 0, 'b', 'y', 'e'}};
  EXPECT_EQ(stream->Writes(), want);
}

TEST(Writer, RefusesPayloadsOverTheLimitWritingNothing) {
  auto stream = std::make_shared<MemoryStream>();
  Writer w(stream);
  // Never read by a refusing writer, so the pages are never touched.
  const size_t n = kMaxMessageSize + size_t{1};
  // One byte over the limit, the smallest size that must be refused.
  auto big = std::make_unique_for_overwrite<uint8_t[]>(n);
  auto r = w.Write(MsgFrame, base::ByteView(big.get(), n));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "remote: message too large");
  EXPECT_TRUE(base::Is(r.error(), ErrMessageTooLarge));
  EXPECT_TRUE(stream->Writes().empty());
}

TEST(Writer, StopsAtTheFirstFailedWrite) {
  auto stream = std::make_shared<MemoryStream>();
  stream->FailWrites(base::Error("write: broken pipe"));
  // The header's write is the one that fails, and its error comes back with its text unchanged.
  auto r = Writer(stream).Write(MsgBye, Encode("bye"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write: broken pipe");
}

// Many tasks writing large messages through one Writer onto a socket: the socket takes them
// in pieces, yet every message arrives whole and none interleaves with another.
TEST(Writer, ConcurrentWritersNeverInterleave) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto out = base::NewSocketStream(fds[0]);
  auto in = base::NewSocketStream(fds[1]);
  auto writer = NewWriter(out);
  constexpr int kTasks = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The fill byte names the message: t × 20 + i, at most 79. The size depends on i, so a
        // header joined to another message's body would show. Task 2 with i = 3 sends 102,991
        // bytes of 43.
        Bytes payload(100000 + 997 * i, static_cast<uint8_t>(t * kEach + i));
        ASSERT_TRUE(writer->Write(MsgFrame, payload));
      }
    });
  }
  std::vector<int> seen(kTasks * kEach, 0);
  std::vector<int> next(kTasks, 0);  // each task's messages keep their order
  // Reading comes before the joins: a task blocked on a full socket can finish only once this loop
  // drains it.
  for (int n = 0; n < kTasks * kEach; ++n) {
    auto m = Read(*in);
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_EQ(m->type, MsgFrame);
    const uint8_t id = m->payload.front();
    ASSERT_LT(id, seen.size());
    EXPECT_EQ(m->payload.size(), 100000u + 997u * (id % kEach));
    EXPECT_EQ(std::count(m->payload.begin(), m->payload.end(), id),
              static_cast<ptrdiff_t>(m->payload.size()));
    // Undoes the numbering: 43 is message 3 of task 2, due when next[2] is 3.
    EXPECT_EQ(id % kEach, next[id / kEach]++);
    ++seen[id];
  }
  for (auto& t : tasks) t.join();
  // Each number was seen exactly once, so none is lost or doubled.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kTasks * kEach);
}

}  // namespace
}  // namespace tarn::remote
