#include "internal/base/fd_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace tarn::base {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<Stream> near;  // the side under test
  std::shared_ptr<Stream> far;   // its peer
};

Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {NewSocketStream(fds[0]), NewSocketStream(fds[1])};
}

// Two pipes, as between the service and a console agent.
Pair PipePair() {
  int to_near[2], to_far[2];
  EXPECT_EQ(pipe(to_near), 0);
  EXPECT_EQ(pipe(to_far), 0);
  return {NewPipeStream(to_near[0], to_far[1]), NewPipeStream(to_far[0], to_near[1])};
}

Pair MakePair(std::string_view transport) {
  return transport == "Socket" ? SocketPair() : PipePair();
}

class FdStreamTest : public ::testing::TestWithParam<const char*> {};

// The call pending in `blocked` waits until the near end closes, then fails with
// ErrStreamClosed.
template <class R>
void ExpectCloseEnds(Pair& p, std::future<Result<R>>& blocked) {
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  p.near->Close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStreamClosed)) << r.error().Text();
}

TEST_P(FdStreamTest, CarriesBytesBothWaysAndEndsCleanly) {
  Pair p = MakePair(GetParam());
  ASSERT_TRUE(p.near->Write(base::AsBytes("ping")));
  uint8_t buf[16];
  ASSERT_TRUE(ReadFull(*p.far, std::span(buf, 4)));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  ASSERT_TRUE(p.far->Write(base::AsBytes("pong")));
  ASSERT_TRUE(ReadFull(*p.near, std::span(buf, 4)));
  p.far->Close();
  auto end = p.near->Read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);  // the peer's close is an end of stream here
}

TEST_P(FdStreamTest, CloseWakesABlockedReader) {
  Pair p = MakePair(GetParam());
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return p.near->Read(buf);
  });
  ExpectCloseEnds(p, reader);

  uint8_t buf[8];
  auto end = p.far->Read(buf);  // the peer sees the end once the reader has left
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_EQ(*end, 0u);
  auto after = p.near->Write(base::AsBytes("x"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrStreamClosed));
}

TEST_P(FdStreamTest, CloseWakesABlockedWriter) {
  Pair p = MakePair(GetParam());
  const base::Bytes big(16 << 20, 1);  // far more than the kernel buffers; nobody reads
  auto writer = std::async(std::launch::async, [&] { return p.near->Write(big); });
  ExpectCloseEnds(p, writer);
}

INSTANTIATE_TEST_SUITE_P(Transports, FdStreamTest, ::testing::Values("Socket", "Pipe"),
                         [](const auto& info) { return std::string(info.param); });

TEST(FdStream, WritingToAGoneSocketPeerIsAnError) {
  Pair p = SocketPair();
  p.far->Close();
  base::Result<void> r;
  // The first write may still land in the buffer; the peer's end shows on a later one.
  for (int i = 0; i < 100 && r; ++i) r = p.near->Write(base::Bytes(4096, 0));
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), ErrStreamClosed)) << r.error().Text();
}

}  // namespace
}  // namespace tarn::base
