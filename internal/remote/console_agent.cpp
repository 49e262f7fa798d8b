// The agent side of the console agent: every screen, input and display call on the desk
// thread, in the order the session makes them.
#include <memory>

#include "internal/remote/banner.h"
#include "internal/remote/console.h"
#include "internal/remote/desk_thread.h"
#include "internal/remote/display_fit.h"
#include "internal/remote/input.h"
#include "internal/remote/screen.h"
#include "internal/remote/session.h"

namespace tarn::remote {
namespace {

// Runs f on the desk thread and gives back its result.
template <class F>
auto OnDesk(DeskThread& t, F f) {
  using R = decltype(f());
  // A void result cannot be stored in an optional, so such calls take a branch of their own.
  if constexpr (std::is_void_v<R>) {
    t.Do(f);
  } else {
    // The optional starts empty, so R needs no default constructor; the result is built on the
    // desk thread and moved out on the caller's. Both lambdas refer to the caller's stack, so this
    // relies on Do returning only after f has run.
    std::optional<R> r;
    t.Do([&] { r.emplace(f()); });
    return std::move(*r);
  }
}

class DeskScreen : public Screen {
 public:
  DeskScreen(std::shared_ptr<DeskThread> t, std::shared_ptr<Screen> s)
      : t_(std::move(t)), s_(std::move(s)) {}
  // The desk thread writes straight into the caller's buffer, which must stay valid until the call
  // returns.
  base::Result<void> Capture(std::span<uint8_t> b) override {
    return OnDesk(*t_, [&] { return s_->Capture(b); });
  }
  base::Result<void> Close() override {
    return OnDesk(*t_, [&] { return s_->Close(); });
  }
  remote::Cursor Cursor() override {
    return OnDesk(*t_, [&] { return s_->Cursor(); });
  }
  base::Result<ScreenSize> Size() override {
    return OnDesk(*t_, [&] { return s_->Size(); });
  }

 private:
  std::shared_ptr<DeskThread> t_;
  std::shared_ptr<Screen> s_;
};

// Shares the desk thread with the screen and display, so an input event never overlaps a capture
// or a change of size.
class DeskInput : public Input {
 public:
  DeskInput(std::shared_ptr<DeskThread> t, std::shared_ptr<Input> in)
      : t_(std::move(t)), in_(std::move(in)) {}
  base::Result<void> Key(const remote::Key& k) override {
    return OnDesk(*t_, [&] { return in_->Key(k); });
  }
  base::Result<void> Mouse(const remote::Mouse& m, int w, int h) override {
    return OnDesk(*t_, [&] { return in_->Mouse(m, w, h); });
  }
  void Release() override {
    OnDesk(*t_, [&] { in_->Release(); });
  }

 private:
  std::shared_ptr<DeskThread> t_;
  std::shared_ptr<Input> in_;
};

class DeskDisplay : public Display {
 public:
  DeskDisplay(std::shared_ptr<DeskThread> t, std::shared_ptr<Display> d)
      : t_(std::move(t)), d_(std::move(d)) {}
  base::Result<ScreenSize> Fit(int w, int h) override {
    return OnDesk(*t_, [&] { return d_->Fit(w, h); });
  }
  void Restore() override {
    OnDesk(*t_, [&] { d_->Restore(); });
  }

 private:
  std::shared_ptr<DeskThread> t_;
  std::shared_ptr<Display> d_;
};

}  // namespace

void RunConsoleAgent(const std::string& name, base::LogFn logf) {
  SetDPIAware();
  // Shared, because each wrapper keeps its own reference and may outlive the factory that made it.
  auto desk = std::make_shared<DeskThread>();
  // ShowBanner is handed over unwrapped, so its calls do not pass through OnDesk.
  ServeSession(
      StdioStream(), [name] { return name; },
      [desk]() -> base::Result<std::shared_ptr<Screen>> {
        auto screen = std::make_shared<DeskScreen>(desk, NewScreen());
        // Asking for the size first makes an unreadable screen fail here, with its own error,
        // before the session gets it.
        if (auto size = screen->Size(); !size) return base::Fail(size.error());
        return screen;
      },
      [desk] { return std::make_shared<DeskInput>(desk, NewInput()); }, ShowBanner,
      [desk] { return std::make_shared<DeskDisplay>(desk, NewDisplay()); }, std::move(logf));
  // Comes after ServeSession returns, since a Release or Restore made as the session ends still
  // needs the thread.
  desk->Stop();
}

}  // namespace tarn::remote
