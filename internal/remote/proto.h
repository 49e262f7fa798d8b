// The remote-desktop protocol's messages: the type numbers, the payload records and their
// byte layouts. A stream is a sequence of messages, each a 5-byte header (type, then the
// payload length as unsigned 32-bit little-endian) followed by the payload; the Writer and
// ReadLimit deal with the framing. Every integer is little-endian; a text is an unsigned
// 16-bit byte count followed by that many bytes of UTF-8.
//
// Encode and the decoders keep no state and are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/error.h"

namespace tarn::remote {

using MsgType = uint8_t;

inline constexpr MsgType MsgHello = 1;      // agent → viewer: Hello
inline constexpr MsgType MsgFrame = 2;      // agent → viewer: Frame
inline constexpr MsgType MsgCursor = 3;     // agent → viewer: Cursor
inline constexpr MsgType MsgBye = 4;        // either side: text, the reason for the user
inline constexpr MsgType MsgPing = 5;       // viewer → agent: empty
inline constexpr MsgType MsgPong = 6;       // agent → viewer: empty
inline constexpr MsgType MsgViewer = 7;     // host's service → agent: text, the viewer's name
inline constexpr MsgType MsgAskPIN = 8;     // host's service → viewer: text
inline constexpr MsgType MsgNotice = 9;     // host's service → viewer: text
// viewer's service → host's service: ViewSession, the session by Tarn ID that the view
// belongs to; sent first on a view of such a session (readers that do not know it skip it).
inline constexpr MsgType MsgSession = 10;
inline constexpr MsgType MsgMouse = 16;     // viewer → agent: Mouse
inline constexpr MsgType MsgKey = 17;       // viewer → agent: Key
inline constexpr MsgType MsgRefresh = 18;   // viewer → agent: empty
inline constexpr MsgType MsgPIN = 19;       // viewer → host's service: text
inline constexpr MsgType MsgSAS = 20;       // viewer → host's service: empty
inline constexpr MsgType MsgViewSize = 21;  // viewer → agent: ViewSize

inline constexpr size_t kHeaderSize = 5;
// The largest payload any writer sends and the general read limit: 160 MiB.
inline constexpr uint32_t kMaxMessageSize = 167772160;
// The longest text a payload carries; longer texts are cut to this many bytes.
inline constexpr size_t kMaxTextSize = 65535;
// The most rectangles one Frame can carry.
inline constexpr size_t kMaxFrameRects = 65535;

inline constexpr base::ErrorKind ErrShortMessage{"remote: short message"};
// A message over a writer's or a reader's limit.
inline constexpr base::ErrorKind ErrMessageTooLarge{"remote: message too large"};

// A width and height in pixels.
struct ScreenSize {
  int w = 0;
  int h = 0;
  bool operator==(const ScreenSize&) const = default;
};

// The agent's first message, and again whenever the captured screen's size changes.
struct Hello {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;
};

struct Rect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  bool operator==(const Rect&) const = default;
};

// Changed parts of the screen: `data` is one complete raw DEFLATE stream of the rectangles'
// pixels in order (rows top to bottom, 4 bytes per pixel: red, green, blue, 255), and `raw`
// the number of bytes it inflates to.
struct Frame {
  std::vector<Rect> rects;
  uint32_t raw = 0;
  base::Bytes data;
};

// The pointer's position relative to the captured screen; it may lie outside it.
struct Cursor {
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
  bool operator==(const Cursor&) const = default;
};

inline constexpr uint8_t kButtonLeft = 1;
inline constexpr uint8_t kButtonRight = 2;
inline constexpr uint8_t kButtonMiddle = 4;

// Pointer position in screen pixels, the buttons held down, and wheel movement in the host's
// wheel units (120 = one notch; positive = away from the user, or to the right).
struct Mouse {
  int32_t x = 0;
  int32_t y = 0;
  uint8_t buttons = 0;
  int16_t wheel = 0;
  int16_t hwheel = 0;
  bool operator==(const Mouse&) const = default;
};

// One physical key, named by its keyboard-event code ("KeyA", "MetaLeft"), going down or up.
struct Key {
  std::string code;
  bool down = false;
  bool operator==(const Key&) const = default;
};

// The viewer's screen in device pixels; 0 × 0 asks the host for its own display mode.
struct ViewSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ViewSize&) const = default;
};

// The session by Tarn ID of a view: its id as the control server gave it (8 bytes, signed).
struct ViewSession {
  int64_t id = 0;
  bool operator==(const ViewSession&) const = default;
};

// Payloads in the layouts above. A text is the payload of MsgBye, MsgViewer, MsgAskPIN,
// MsgNotice and MsgPIN. A Frame with more than kMaxFrameRects rectangles is a programming
// error that stops the program.
base::Bytes Encode(const Hello& v);
base::Bytes Encode(const Frame& v);
base::Bytes Encode(const Cursor& v);
base::Bytes Encode(std::string_view text);
base::Bytes Encode(const Mouse& v);
base::Bytes Encode(const Key& v);
base::Bytes Encode(const ViewSize& v);
base::Bytes Encode(const ViewSession& v);

// Read a payload from its start; bytes after the layout are ignored. A payload shorter than
// its layout fails with ErrShortMessage.
base::Result<Mouse> DecodeMouse(base::ByteView payload);
base::Result<Key> DecodeKey(base::ByteView payload);
base::Result<ViewSize> DecodeViewSize(base::ByteView payload);
base::Result<ViewSession> DecodeViewSession(base::ByteView payload);
base::Result<std::string> DecodeText(base::ByteView payload);

}  // namespace tarn::remote
