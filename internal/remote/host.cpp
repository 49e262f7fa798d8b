#include "internal/remote/host.h"

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/task.h"
#include "internal/remote/banner.h"
#include "internal/remote/display_fit.h"
#include "internal/remote/input.h"
#include "internal/remote/loopback_listener.h"
#include "internal/remote/screen.h"

namespace tarn::remote {
namespace {

// This PC's screen, asked for its size once so that a screen that cannot be read fails here,
// where the session says so to the viewer.
base::Result<std::shared_ptr<Screen>> OpenScreen() {
  auto screen = NewScreen();
  if (auto size = screen->Size(); !size) return base::Fail(size.error());
  return screen;
}

}  // namespace

base::Result<std::shared_ptr<Host>> NewHostWith(HostConfig cfg) {
  auto ln = LoopbackListener::Open();
  if (!ln) return base::Fail(ln.error());
  if (!cfg.new_screen) cfg.new_screen = OpenScreen;
  if (!cfg.new_input) cfg.new_input = NewInput;
  if (!cfg.show_banner) cfg.show_banner = ShowBanner;
  if (!cfg.new_display) cfg.new_display = NewDisplay;
  if (cfg.clock == nullptr) cfg.clock = &base::RealClock();
  std::array<uint8_t, kHostTokenSize> token{};
  if (auto r = base::RandomBytes(token); !r) {
    (*ln)->Close();
    return base::Fail(r.error());
  }
  return std::make_shared<Host>(std::move(cfg), std::move(*ln), token);
}

base::Result<std::shared_ptr<Host>> NewHost(NameFn name) {
  return NewHostWith({.name = std::move(name)});
}

Host::Host(HostConfig cfg, std::unique_ptr<LoopbackListener> ln,
           std::array<uint8_t, kHostTokenSize> token)
    : cfg_(std::move(cfg)), ln_(std::move(ln)), token_(token) {}

Host::~Host() { Close(); }

void Host::Serve() {
  for (;;) {
    auto conn = ln_->Accept();
    if (!conn) return;
    base::StartTask("remote tray session",
                    [self = shared_from_this(), conn = *conn] { self->Handle(conn); });
  }
}

void Host::Close() { ln_->Close(); }

uint16_t Host::Port() const { return ln_->Port(); }

std::string Host::Token() const { return base::HexEncode(token_); }

int Host::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

bool Host::EndSessions() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : served_) {
      // A session not begun yet has nobody to say goodbye to.
      stops.push_back(s.stop ? s.stop : [conn = s.conn] { conn->Close(); });
    }
  }
  // Side by side: each goodbye may take its time with a viewer that reads slowly.
  std::vector<base::Task> ending;
  for (auto& stop : stops) ending.push_back(base::StartTask("remote tray end", std::move(stop)));
  for (base::Task& t : ending) t.Wait();
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, kHostEndWait, [this] { return active_ == 0; });
}

ShowBannerFn Host::BannerOf(uint64_t id) {
  return [self = shared_from_this(), id](const std::string& viewer, std::function<void()> stop) {
    {
      std::lock_guard lock(self->mu_);
      if (auto it = self->served_.find(id); it != self->served_.end()) it->second.stop = stop;
    }
    if (!self->cfg_.show_banner) return std::function<void()>();
    return self->cfg_.show_banner(viewer, std::move(stop));
  };
}

void Host::Handle(std::shared_ptr<base::Stream> conn) {
  if (!ReadToken(conn)) {
    conn->Close();
    return;
  }
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    ++active_;
    id = ++next_id_;
    served_[id] = {.conn = conn, .stop = nullptr};
  }
  ServeSession(conn, cfg_.name, cfg_.new_screen, cfg_.new_input, BannerOf(id), cfg_.new_display,
               cfg_.logf);
  {
    std::lock_guard lock(mu_);
    served_.erase(id);
    --active_;
  }
  ended_.notify_all();
  conn->Close();
}

bool Host::ReadToken(const std::shared_ptr<base::Stream>& conn) {
  auto deadline = cfg_.clock->AfterFunc(kHostTokenWait, [conn] { conn->Close(); });
  std::array<uint8_t, kHostTokenSize> got{};
  const bool read = base::ReadFull(*conn, got).has_value();
  // A deadline that has already run has closed the connection, whatever was read.
  if (!deadline->Stop() || !read) return false;
  // Every byte is compared, whatever the first difference: the time taken tells nothing.
  uint8_t diff = 0;
  for (size_t i = 0; i < kHostTokenSize; ++i) diff |= got[i] ^ token_[i];
  if (diff != 0) {
    if (cfg_.logf) cfg_.logf("remote desktop: a local connection used the wrong token");
    return false;
  }
  return true;
}

}  // namespace tarn::remote
