/*
 * Runs the life of the mesh transport: it fills in configuration defaults, opens and closes the
 * socket with its maintenance task, and reports the node's own endpoints. Bind is a thin handle
 * over a shared Core, which the task holds too. Several methods copy a socket or signal pointer
 * under the core's lock and use it after releasing the lock. A successful Open makes a new socket
 * and OpenSignal, while the Core, with its token, carries over from one opening to the next.
 */
#include "internal/magic/core.h"

#include <algorithm>
#include <utility>

#include "internal/base/task.h"
#include "internal/magic/endpoint.h"

namespace tarn::magic {
namespace {

constexpr std::string_view kDefaultSTUN[] = {
    "stun.l.google.com:19302",
    "stun1.l.google.com:19302",
    "stun.cloudflare.com:3478",
};

Config WithDefaults(Config c) {
  if (!c.stun_servers) {
    c.stun_servers.emplace(std::begin(kDefaultSTUN), std::end(kDefaultSTUN));
  }
  if (c.hello_interval <= base::Duration::zero()) c.hello_interval = kDefaultHelloInterval;
  // The machine's clock is not owned here, so the shared_ptr gets a deleter that does nothing.
  if (!c.clock) c.clock = std::shared_ptr<base::Clock>(&base::RealClock(), [](base::Clock*) {});
  if (!c.resolve) c.resolve = ResolveIPv4;
  if (c.relay_addr) c.relay_addr = AddrPort(c.relay_addr->Addr().Unmap(), c.relay_addr->Port());
  return c;
}

}  // namespace

std::span<const std::string_view> DefaultSTUNServers() { return kDefaultSTUN; }

size_t AddrHash::operator()(const Addr& a) const {
  size_t h = 1469598103934665603ull;
  for (uint8_t b : a.Bytes()) h = (h ^ b) * 1099511628211ull;
  return h;
}

size_t AddrHash::operator()(const AddrPort& ap) const {
  // Port 0 adds nothing, so such a pair hashes like its bare address.
  return (*this)(ap.Addr()) ^ (size_t(ap.Port()) * 0x9E3779B97F4A7C15ull);
}

OpenSignal::OpenSignal() : life(base::WithCancel(base::Context::Background())) {}

void OpenSignal::Mark(unsigned what) {
  std::lock_guard lock(mu);
  // Bits accumulate until they are taken: different marks are all kept, and repeats of one merge.
  due |= what;
  cv.notify_all();
}

void OpenSignal::Close() {
  {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Cancelled after mu is released, so whatever the cancellation triggers can take this lock.
  life.second();
}

Core::Core(Config c)
    : cfg(WithDefaults(std::move(c))), clock(*cfg.clock), relay_token(cfg.relay_token) {}

int64_t Core::NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Mono().time_since_epoch())
      .count();
}

std::shared_ptr<Bind> Bind::New(Config cfg) {
  return std::shared_ptr<Bind>(new Bind(std::make_shared<Core>(std::move(cfg))));
}

Bind::~Bind() { (void)Close(); }

size_t Bind::BatchSize() { return kBatchSize; }

base::Result<wireguard::OpenResult> Bind::Open(uint16_t port) {
  std::shared_ptr<MeshSocket> sock;
  std::shared_ptr<OpenSignal> signal;
  {
    std::lock_guard lock(core_->mu);
    if (core_->open) return base::Fail(base::Error(wireguard::ErrBindAlreadyOpen));
    // Opening under the lock keeps two concurrent calls from both passing the check above; a
    // failure returns before any field has changed.
    auto opened = MeshSocket::Open(port);
    if (!opened) return base::Fail(opened.error());
    sock = *opened;
    signal = std::make_shared<OpenSignal>();
    core_->udp = sock;
    core_->closed = signal;
    core_->open = true;
    // Close leaves the port in place, so Endpoints() still lists addresses afterwards.
    core_->port = sock->Port();
  }
  if (core_->RelayEnabled()) core_->SendHello(*sock);
  // The task captures the Core and not the Bind, so it does not keep the Bind alive and dropping
  // the last handle still reaches the destructor's Close.
  base::Task maintainer = base::StartTask(
      "magic-maintain", [core = core_, sock, signal] { core->Maintain(sock, signal); });
  {
    std::lock_guard lock(core_->mu);
    core_->maintainer = maintainer;
  }
  wireguard::OpenResult result;
  result.port = sock->Port();
  result.receivers.push_back(core_->MakeReceive(sock));
  return result;
}

base::Result<void> Bind::Close() {
  std::shared_ptr<MeshSocket> sock;
  base::Task maintainer;
  {
    std::lock_guard lock(core_->mu);
    if (!core_->open) return {};
    // Cleared under the lock, so a second Close returns success at once, possibly while the first
    // is still waiting below.
    core_->open = false;
    // The signal must end before the Wait below; otherwise the task would be waited for without
    // having been told to stop.
    core_->closed->Close();
    sock = std::move(core_->udp);
    maintainer = std::exchange(core_->maintainer, base::Task());
  }
  // Outside mu: closing waits for a blocked read to leave, and that read may want mu.
  auto closed = sock->Close();
  // The task reads the clock and calls the settings' functions, which belong to the caller:
  // once Close returns, it uses neither. A name lookup of its round was abandoned above.
  if (maintainer) maintainer.Wait();
  return closed;
}

base::Result<wireguard::EndpointPtr> Bind::ParseEndpoint(std::string_view text) {
  auto ep = ParseEndpointString(text);
  if (!ep) return base::Fail(ep.error());
  return std::make_shared<Endpoint>(*ep);
}

base::Result<void> Bind::SetMark(uint32_t) { return {}; }

base::Result<void> Bind::BindToInterface(uint32_t interface_index) {
  std::shared_ptr<MeshSocket> sock;
  {
    std::lock_guard lock(core_->mu);
    // Null before the first Open and again after Close, which moves the pointer out.
    sock = core_->udp;
  }
  if (!sock) return {};
  return sock->BindToInterface(interface_index);
}

std::vector<std::string> Bind::Endpoints() {
  uint16_t port = 0;
  {
    std::lock_guard lock(core_->mu);
    port = core_->port;
  }
  std::vector<std::string> out;
  if (port == 0) return out;
  auto add = [&out](std::string text) {
    if (out.size() < kMaxOwnEndpoints && std::ranges::find(out, text) == out.end()) {
      out.push_back(std::move(text));
    }
  };
  // Added first so that it leads the list and survives the cap; a local address that gives the
  // same text is then dropped as a repeat.
  if (auto pub = core_->PublicAddr()) add(pub->String());
  for (const Addr& a : LocalAddrs(core_->cfg.include_loopback)) add(AddrPort(a, port).String());
  return out;
}

void Bind::SetRelayToken(const relay::Token& token) {
  std::shared_ptr<OpenSignal> signal;
  {
    std::lock_guard lock(core_->mu);
    core_->relay_token = token;
    // The token is stored even while closed, but the signal is taken only while open, because
    // core_->closed still points to the ended one after Close.
    if (core_->open) signal = core_->closed;
  }
  if (signal) signal->Mark(OpenSignal::kHello);
}

std::optional<net::AddrPort> Bind::PublicAddr() const { return core_->PublicAddr(); }

bool Bind::RelayConnected() const { return core_->RelayConnected(); }

}  // namespace tarn::magic
