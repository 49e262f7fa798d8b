/*
 * Runs the reader over in-memory streams and checks both what it returns and how it behaves on the
 * way: how many bytes and reads it uses, and how much it allocates. Good input comes from the real
 * Writer or from hand-framed bytes; cut, oversized and failing streams are built from the latter.
 * The allocation cases depend on the reader's first step of 64 KiB and on its exact reserve, so a
 * change to its growth must keep both.
 */
#include "internal/remote/reader.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/remote/frame_header_test.h"
#include "internal/remote/alloc_probe_test.h"
#include "internal/base/memory_stream_test.h"
#include "internal/remote/writer.h"

namespace tarn::remote {
namespace {

using base::Bytes;
using base::testing::MemoryStream;

using testing::Header;

// Frames a payload without the Writer, so the reader's limit and end cases do not depend on it.
Bytes Framed(MsgType type, const Bytes& payload) {
  Bytes out = Header(type, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The bytes a Writer puts on a stream for these messages.
Bytes WriteAll(const std::vector<Message>& messages) {
  auto sink = std::make_shared<MemoryStream>();
  Writer w(sink);
  for (const auto& m : messages) EXPECT_TRUE(w.Write(m.type, m.payload));
  return sink->Written();
}

TEST(Reader, SameMessagesWhateverTheStreamsPieces) {
  std::mt19937 rng(7);
  // Larger than the reader's first two steps, so this payload is put together from three; the
  // fixed seed gives the same bytes on each run.
  Bytes big(200000);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  const std::vector<Message> sent = {
      {MsgViewer, Encode("Ana")},
      {MsgPing, {}},
      {MsgMouse, Encode(Mouse{.x = 10, .y = 20, .buttons = 1, .wheel = 0, .hwheel = 0})},
      {MsgFrame, big},
      {MsgKey, Encode(Key{.code = "KeyA", .down = true})},
      {42, {1, 2, 3}},  // a type nobody handles is still framed like any other
      {MsgRefresh, {}},
  };
  const Bytes wire = WriteAll(sent);
  // Pieces of one and three bytes split the five-byte header as well as the payloads, so a reader
  // that took a short read for a whole one would fail here.
  for (size_t chunk : {SIZE_MAX, size_t{1}, size_t{3}, size_t{4096}}) {
    MemoryStream stream(wire, chunk);
    for (const auto& want : sent) {
      auto got = Read(stream);
      ASSERT_TRUE(got) << "chunk " << chunk << ": " << got.error().Text();
      EXPECT_EQ(got->type, want.type) << "chunk " << chunk;
      EXPECT_EQ(got->payload, want.payload) << "chunk " << chunk;
    }
    // The last message has an empty payload, so the stream now stands on a message boundary and
    // the end is a normal one.
    auto end = Read(stream);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), base::ErrEndOfStream)) << end.error().Text();
  }
}

TEST(Reader, LimitsTable) {
  struct Case {
    const char* reader;
    uint32_t limit;
  } cases[] = {
      {"agent, first message", kAgentFirstMessageLimit},
      {"host's service, viewer in a session", kViewerSessionLimit},
      {"host's service, PIN dialogue", kPINDialogueLimit},
      {"everyone else", kMaxMessageSize},
  };
  for (const auto& c : cases) {
    // One byte over: refused from the header alone, the bytes after it left unread.
    Bytes over = Header(MsgViewer, c.limit + 1);
    // The extra bytes give a reader that goes too far something to take; the Consumed check below
    // would then exceed the header size.
    over.resize(over.size() + 64, 'x');
    MemoryStream s(over);
    auto r = ReadLimit(s, c.limit);
    ASSERT_FALSE(r) << c.reader;
    EXPECT_EQ(r.error().Text(),
              fmt::format("remote: message of {} bytes is too large", c.limit + 1));
    EXPECT_TRUE(base::Is(r.error(), ErrMessageTooLarge));
    EXPECT_EQ(s.Consumed(), kHeaderSize) << c.reader;

    if (c.limit == kMaxMessageSize) continue;  // 160 MiB is too much to fill in a test
    // A length equal to the limit is still accepted, since only a greater one is refused.
    MemoryStream at(Framed(MsgViewer, Bytes(c.limit, 'x')));
    auto read = ReadLimit(at, c.limit);
    ASSERT_TRUE(read) << c.reader << ": " << read.error().Text();
    EXPECT_EQ(read->payload.size(), c.limit);
  }
}

TEST(Reader, EndsAndFailures) {
  // The payload is a two-byte count and three letters, so the whole message has 10 bytes: cuts at
  // 3, 5 and 9 fall inside the header, right after it and one byte before the end.
  const Bytes whole = Framed(MsgBye, Encode("bye"));
  struct Case {
    const char* what;
    Bytes data;
    const base::ErrorKind* kind;
  } cases[] = {
      {"nothing at all", {}, &base::ErrEndOfStream},
      {"inside the header", Bytes(whole.begin(), whole.begin() + 3), &base::ErrUnexpectedEnd},
      {"right after the header", Bytes(whole.begin(), whole.begin() + 5), &base::ErrUnexpectedEnd},
      {"inside the payload", Bytes(whole.begin(), whole.end() - 1), &base::ErrUnexpectedEnd},
  };
  for (const auto& c : cases) {
    MemoryStream s(c.data, 2);
    auto r = Read(s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.what << ": " << r.error().Text();
  }

  static constexpr base::ErrorKind kReset{"read: connection reset by peer"};
  // Seven bytes are the header and two bytes of payload, so the failure strikes while the payload
  // is being read.
  MemoryStream failing(Bytes(whole.begin(), whole.begin() + 7));
  failing.FailAtEnd(base::Error(kReset));
  auto r = Read(failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kReset));  // passed on unchanged
}

TEST(Reader, EmptyPayloadIsNotRead) {
  MemoryStream s(Header(MsgPong, 0));
  // Even an attempt to read zero payload bytes could turn into this failure, so success shows that
  // the reader stopped at the header.
  s.FailAtEnd(base::Error("a read after the header"));
  auto r = Read(s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->type, MsgPong);
  EXPECT_TRUE(r->payload.empty());
  EXPECT_EQ(s.Reads(), 1);
}

// A header alone must not make the reader allocate what it announces: the buffer grows with
// the bytes that really arrive.
TEST(Reader, GrowsThePayloadAsBytesArrive) {
  Bytes data = Header(MsgFrame, kMaxMessageSize);
  data.resize(data.size() + 1000, 7);
  MemoryStream s(data);
  // Started only after the test's own buffers exist, so that they are not counted.
  testing::StartAllocProbe();
  auto r = Read(s);
  const auto alloc = testing::StopAllocProbe();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEnd));
  // The 1000 bytes never fill the first step, so the buffer must not have grown beyond it.
  EXPECT_LE(alloc.largest, size_t{64} << 10);

  // A payload of 1 MiB + 1 ends in a buffer of exactly its length.
  Bytes payload((1 << 20) + 1, 3);
  // The steps double from 65536 to 1048576, and a last one adds a single byte. Doubling the
  // capacity there would take about 2 MiB, which the capacity and largest-allocation checks would
  // catch.
  MemoryStream exact(Framed(MsgFrame, payload), 50000);
  testing::StartAllocProbe();
  auto m = Read(exact);
  const auto grown = testing::StopAllocProbe();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, payload);
  EXPECT_EQ(m->payload.capacity(), payload.size());
  EXPECT_EQ(grown.largest, payload.size());
}

}  // namespace
}  // namespace tarn::remote
