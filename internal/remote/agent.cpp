#include "internal/remote/agent.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/remote/reader.h"
#include "internal/remote/silence_watch.h"
#include "internal/remote/tiles.h"

namespace tarn::remote {
namespace {

// The state of one Serve.
class AgentSession {
 public:
  AgentSession(const Agent& agent, std::shared_ptr<base::Stream> stream)
      : a_(agent),
        stream_(std::move(stream)),
        w_(agent.writer ? agent.writer : NewWriter(stream_)) {
    auto [ctx, end] = base::WithCancel(base::Context::Background());
    reader_ended_ = ctx;
    end_reader_ = end;
  }

  base::Result<void> Run() {
    auto r = Greet();
    if (r) r = FrameLoop();
    Leave();
    if (silent_) return base::Fail(base::Error("the viewer has sent nothing for a minute"));
    return r;
  }

 private:
  // Steps up to and including the first MsgHello.
  base::Result<void> Greet() {
    auto size = a_.screen->Size();
    if (!size) return ScreenFailed(size.error());
    size_ = *size;
    shared_size_.store(size_);
    return SendHello();
  }

  base::Result<void> FrameLoop() {
    // A viewer that has gone without a word is let go: the closed stream ends the reader and
    // any frame write that waits for room.
    silence_.emplace(a_.clock ? *a_.clock : base::RealClock(), kViewerSilenceLimit, [this] {
      silent_ = true;
      stream_->Close();
    });
    reader_ = base::StartTask("remote desktop reader", [this] { ReadViewer(); });
    differ_ = NewDiffer(size_.w, size_.h);
    capture_.resize(CaptureBytes(size_));
    const int rate = a_.fps > 0 ? a_.fps : kDefaultFPS;
    ticker_.emplace(base::RealClock(), std::chrono::nanoseconds(1'000'000'000 / rate));
    for (;;) {
      // Checked before every wait: ticks pending from a slow frame must not hide the end.
      if (reader_ended_.Done()) return TakeReport();
      if (!ticker_->Wait(reader_ended_)) continue;
      if (auto r = Tick(); !r) return r;
    }
  }

  base::Result<void> Tick() {
    auto size = a_.screen->Size();
    if (!size) return ScreenFailed(size.error());
    if (*size != size_) {
      size_ = *size;
      shared_size_.store(size_);
      differ_ = NewDiffer(size_.w, size_.h);
      capture_.assign(CaptureBytes(size_), 0);
      if (auto r = SendHello(); !r) return r;
    }
    if (refresh_.exchange(false)) differ_->Reset();
    if (auto r = a_.screen->Capture(capture_); !r) {
      base::Logf(a_.logf, "remote desktop: capture: {}", r.error());
      return {};
    }
    if (auto frame = differ_->Update(capture_)) {
      if (auto r = w_->Write(MsgFrame, Encode(*frame)); !r) return r;
    }
    const Cursor cursor = a_.screen->Cursor();
    if (!last_cursor_ || *last_cursor_ != cursor) {
      if (auto r = w_->Write(MsgCursor, Encode(cursor)); !r) return r;
      last_cursor_ = cursor;
    }
    return {};
  }

  base::Result<void> SendHello() {
    return w_->Write(MsgHello, Encode(Hello{.width = static_cast<uint32_t>(size_.w),
                                            .height = static_cast<uint32_t>(size_.h),
                                            .name = a_.name}));
  }

  base::Result<void> ScreenFailed(const base::Error& err) {
    (void)w_->Write(MsgBye, Encode("cannot read the screen: " + err.Text()));
    return base::Fail(err);
  }

  // The reader task: applies the viewer's messages until MsgBye or a failed read.
  void ReadViewer() {
    for (;;) {
      auto m = Read(*stream_);
      if (!m) return Report(m.error());
      silence_->Heard();
      switch (m->type) {
        case MsgBye:
          return Report(std::nullopt);
        case MsgPing:
          (void)w_->Write(MsgPong, {});
          break;
        case MsgMouse:
          if (auto mouse = DecodeMouse(m->payload)) {
            const ScreenSize s = shared_size_.load();
            WhileApplying([&] { (void)a_.input->Mouse(*mouse, s.w, s.h); });
          }
          break;
        case MsgKey:
          if (auto key = DecodeKey(m->payload)) {
            WhileApplying([&] { (void)a_.input->Key(*key); });
          }
          break;
        case MsgRefresh:
          refresh_ = true;
          break;
        case MsgViewSize:
          if (auto view = DecodeViewSize(m->payload); view && a_.display) {
            WhileApplying([&] { FitDisplay(*view); });
          }
          break;
        default:
          break;
      }
    }
  }

  void FitDisplay(const ViewSize& view) {
    auto fitted = a_.display->Fit(static_cast<int>(view.width), static_cast<int>(view.height));
    if (!fitted) {
      base::Logf(a_.logf, "remote desktop: screen size for a {}×{} viewer: {}", view.width,
                 view.height, fitted.error());
    } else {
      base::Logf(a_.logf, "remote desktop: a {}×{} viewer; this screen is {}×{}", view.width,
                 view.height, fitted->w, fitted->h);
    }
  }

  // Runs an input or display call unless the session is on its way out, so that nothing the
  // viewer sent is applied after Release and Restore.
  template <class F>
  void WhileApplying(F f) {
    std::lock_guard lock(apply_mu_);
    if (applying_) f();
  }

  void Report(std::optional<base::Error> err) {
    {
      std::lock_guard lock(report_mu_);
      report_ = std::move(err);
    }
    end_reader_();
  }

  base::Result<void> TakeReport() {
    std::lock_guard lock(report_mu_);
    if (!report_ || base::Is(*report_, base::ErrEndOfStream)) return {};
    return base::Fail(*report_);
  }

  void Leave() {
    if (ticker_) ticker_->Stop();
    {
      std::lock_guard lock(apply_mu_);
      applying_ = false;
    }
    if (a_.display) a_.display->Restore();
    a_.input->Release();
    stream_->Close();
    if (reader_) reader_.Wait();  // the closed stream ends its read
    silence_.reset();
    end_reader_();
  }

  static size_t CaptureBytes(ScreenSize s) {
    return static_cast<size_t>(s.w) * static_cast<size_t>(s.h) * 4;
  }

  const Agent& a_;
  const std::shared_ptr<base::Stream> stream_;
  const std::shared_ptr<Writer> w_;

  // Frame loop only.
  ScreenSize size_;
  std::unique_ptr<Differ> differ_;
  base::Bytes capture_;
  std::optional<Cursor> last_cursor_;
  std::optional<base::Ticker> ticker_;
  base::Task reader_;
  std::optional<SilenceWatch> silence_;
  std::atomic<bool> silent_{false};  // the silence watch closed the stream

  // Shared with the reader.
  std::atomic<ScreenSize> shared_size_;  // for MsgMouse
  std::atomic<bool> refresh_{false};
  std::mutex apply_mu_;
  bool applying_ = true;  // guarded by apply_mu_
  base::Context reader_ended_ = base::Context::Background();
  base::CancelFn end_reader_;
  std::mutex report_mu_;
  std::optional<base::Error> report_;  // guarded by report_mu_; none: the viewer said MsgBye
};

}  // namespace

base::Result<void> Agent::Serve(std::shared_ptr<base::Stream> stream) {
  AgentSession session(*this, std::move(stream));
  return session.Run();
}

}  // namespace tarn::remote
