// Fakes of the screen, input and display for session tests. They note what is done to them
// in one shared event list, so a test can check what happened and in which order.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/remote/desktop.h"

namespace tarn::remote::testing {

class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitFor(const std::string& e, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, limit, [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A screen showing a fixed picture that a test may change, resize or make fail.
class FakeScreen : public Screen {
 public:
  FakeScreen(EventLog& log, ScreenSize size) : log_(log) { Resize(size); }

  base::Result<void> Capture(std::span<uint8_t> buffer) override {
    std::lock_guard lock(mu_);
    if (capture_error_) return base::Fail(base::Error(*capture_error_));
    if (buffer.size() != picture_.size()) return base::Fail(base::Error("capture: wrong size"));
    if (churning_) {
      for (uint8_t& b : picture_) b = static_cast<uint8_t>(noise_());
    }
    std::copy(picture_.begin(), picture_.end(), buffer.begin());
    return {};
  }
  base::Result<void> Close() override {
    log_.Add("screen closed");
    return {};
  }
  remote::Cursor Cursor() override {
    std::lock_guard lock(mu_);
    return cursor_;
  }
  base::Result<ScreenSize> Size() override {
    std::lock_guard lock(mu_);
    ++size_calls_;
    cv_.notify_all();
    if (size_error_) return base::Fail(base::Error(*size_error_));
    // A new size shows from the start of a tick, so a tick never sees half a change.
    if (next_size_) Resize(*std::exchange(next_size_, std::nullopt));
    return size_;
  }

  void SetSize(ScreenSize s) {
    std::lock_guard lock(mu_);
    next_size_ = s;
  }
  // Changes one pixel of the top-left tile.
  void Change() {
    std::lock_guard lock(mu_);
    picture_[0] ^= 0xff;
  }
  // From now on every capture shows fresh noise, which no compression shrinks.
  void Churn() {
    std::lock_guard lock(mu_);
    churning_ = true;
  }
  void MoveCursor(remote::Cursor c) {
    std::lock_guard lock(mu_);
    cursor_ = c;
  }
  void FailSize(std::string text) {
    std::lock_guard lock(mu_);
    size_error_ = std::move(text);
  }
  void FailCapture(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    capture_error_ = std::move(text);
  }
  // Waits until the frame loop has finished n more ticks than when it was called.
  bool AwaitTicks(int n) {
    std::unique_lock lock(mu_);
    // Size opens a tick, so n ticks are done once n + 1 more have opened.
    const int until = size_calls_ + n + 1;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return size_calls_ >= until; });
  }

 private:
  EventLog& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  ScreenSize size_;
  base::Bytes picture_;
  remote::Cursor cursor_{.x = 3, .y = 4, .visible = true};
  std::optional<std::string> size_error_;
  std::optional<std::string> capture_error_;
  int size_calls_ = 0;
  std::optional<ScreenSize> next_size_;
  bool churning_ = false;
  std::minstd_rand noise_;

  void Resize(ScreenSize s) {
    size_ = s;
    picture_.assign(static_cast<size_t>(s.w) * s.h * 4, 0x80);
  }
};

// An injector noting each key and pointer event. A key named "Fail" fails; a key named
// "Hold" waits in Key until the test lets it go.
class FakeInput : public Input {
 public:
  explicit FakeInput(EventLog& log) : log_(log) {}

  base::Result<void> Key(const remote::Key& key) override {
    if (key.code == "Fail") return base::Fail(base::Error("injection refused"));
    if (key.code == "Hold") {
      log_.Add("holding");
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return let_go_; });
    }
    log_.Add(fmt::format("key {} {}", key.code, key.down ? "down" : "up"));
    return {};
  }
  base::Result<void> Mouse(const remote::Mouse& m, int w, int h) override {
    log_.Add(fmt::format("mouse {},{} buttons {} wheel {},{} on {}x{}", m.x, m.y, m.buttons,
                         m.wheel, m.hwheel, w, h));
    return {};
  }
  void Release() override { log_.Add("release"); }

  void LetGo() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }

 private:
  EventLog& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
};

// A display that switches the fake screen to the viewer's size, or fails when told to.
class FakeDisplay : public Display {
 public:
  FakeDisplay(EventLog& log, FakeScreen& screen) : log_(log), screen_(screen) {}

  base::Result<ScreenSize> Fit(int w, int h) override {
    log_.Add(fmt::format("fit {}x{}", w, h));
    if (fail_) return base::Fail(base::Error("no such mode"));
    screen_.SetSize({w, h});
    return ScreenSize{w, h};
  }
  void Restore() override { log_.Add("restore"); }

  void FailFits() { fail_ = true; }

 private:
  EventLog& log_;
  FakeScreen& screen_;
  std::atomic<bool> fail_ = false;
};

}  // namespace tarn::remote::testing
