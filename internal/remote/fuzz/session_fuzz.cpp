// Fuzz target over a screen agent's session as a viewer drives it: the input is everything
// the viewer sends (its MsgViewer, then pointer, key, refresh, size and ping messages), served
// by ServeSession with a fake screen, input and display until the stream ends. Nothing
// reaches a real screen or keyboard.
#include <cstdint>
#include <memory>

#include "internal/base/memory_stream_test.h"
#include "internal/remote/fake_desktop_test.h"
#include "internal/remote/session.h"

using namespace tarn;
using namespace tarn::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testing::EventLog events;
  auto screen = std::make_shared<testing::FakeScreen>(events, ScreenSize{64, 48});
  auto input = std::make_shared<testing::FakeInput>(events);
  input->LetGo();  // a key named "Hold" must not hold the session
  auto display = std::make_shared<testing::FakeDisplay>(events, *screen);
  ServeSession(
      std::make_shared<base::testing::MemoryStream>(base::Bytes(data, data + size)),
      [] { return std::string("Office-PC"); },
      [screen]() -> base::Result<std::shared_ptr<Screen>> { return screen; },
      [input] { return input; },
      [](const std::string&, std::function<void()>) { return std::function<void()>([] {}); },
      [display] { return display; }, nullptr);
  return 0;
}
