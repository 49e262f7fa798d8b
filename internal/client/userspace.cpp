/*
 * Installs Config hooks that carry mesh TCP over a user-space network stack. The hooks share one
 * atomic cell: tun_factory stores the network of the adapter it just made, and tarn_listen and
 * tarn_dial load it, failing with ErrNetworkNotUp while it is null. Accepted and dialled
 * connections are both wrapped in StackStream, which fits the stack's context-based calls to the
 * plain byte-stream interface.
 */
#include "internal/client/userspace.h"

#include <atomic>
#include <mutex>

#include "internal/engine/netstack_tun.h"
#include "internal/netstack/errors.h"
#include "internal/netstack/network.h"

namespace tarn::client {
namespace {

using Cell = std::atomic<std::shared_ptr<netstack::Network>>;

// A connection of the user-space stack as a byte stream: Close ends a blocked Read or Write.
class StackStream : public base::Stream {
 public:
  explicit StackStream(std::shared_ptr<netstack::Stream> s)
      : stream_(std::move(s)), closing_(base::WithCancel(base::Context::Background())) {}
  ~StackStream() override { Close(); }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    auto r = stream_->Read(closing_.first, out);
    // A failure after Close is reported as ErrStreamClosed whatever the stack returned; a read
    // that succeeded is still handed over.
    if (!r && closing_.first.Done()) return base::Fail(base::Error(base::ErrStreamClosed));
    return r;
  }
  base::Result<void> Write(base::ByteView data) override {
    auto r = stream_->Write(closing_.first, data);
    if (!r && closing_.first.Done()) return base::Fail(base::Error(base::ErrStreamClosed));
    return r;
  }
  void Close() override {
    // An explicit Close is followed by the destructor's, so the body must run just once.
    // Cancelling the context is what releases a Read or Write blocked on it.
    std::call_once(closed_, [this] {
      closing_.second();
      stream_->Close();
    });
  }

 private:
  std::shared_ptr<netstack::Stream> stream_;
  std::pair<base::Context, base::CancelFn> closing_;
  std::once_flag closed_;
};

class StackListener : public MeshListener {
 public:
  explicit StackListener(std::shared_ptr<netstack::Listener> l) : listener_(std::move(l)) {}
  ~StackListener() override { Close(); }

  base::Result<MeshConn> Accept(const base::Context& ctx) override {
    auto conn = listener_->Accept(ctx);
    if (!conn) {
      // The stack's own closed error becomes ErrListenerClosed, so an accept loop can tell a
      // closed listener from other failures, which pass through unchanged.
      if (base::Is(conn.error(), netstack::ErrClosed)) {
        return base::Fail(base::KindErrorf(ErrListenerClosed, "accept tcp {}: {}", Addr(),
                                           ErrListenerClosed.text));
      }
      return base::Fail(conn.error());
    }
    return std::make_shared<StackStream>(std::move(*conn));
  }
  void Close() override { listener_->Close(); }
  std::string Addr() const override { return listener_->Addr().String(); }

 private:
  std::shared_ptr<netstack::Listener> listener_;
};

base::Result<net::AddrPort> MeshAddr(std::string_view ip, uint16_t port) {
  auto a = net::ParseAddr(ip);
  if (!a) return base::Fail(a.error());
  return net::AddrPort(*a, port);
}

}  // namespace

void ApplyUserspace(Config& cfg) {
  cfg.skip_netcfg = true;
  // Each hook captures the pointer by value, so the cell lives as long as any of them.
  auto cell = std::make_shared<Cell>();
  cfg.tun_factory = [cell](const net::Prefix& prefix, int64_t mtu) -> base::Result<engine::TUN> {
    auto tun = engine::NewNetstackTUN(prefix.Addr(), static_cast<int>(mtu));
    // A failed creation stores null, dropping the earlier network, so later dials and listens
    // report ErrNetworkNotUp.
    cell->store(tun ? tun->network : nullptr);
    if (!tun) return base::Fail(tun.error());
    return engine::TUN{.adapter = tun->adapter, .name = std::string(engine::kNetstackTUNName)};
  };
  cfg.tarn_listen = [cell](std::string_view ip,
                           uint16_t port) -> base::Result<std::shared_ptr<MeshListener>> {
    // The local shared_ptr keeps this network alive through the call even if tun_factory swaps the
    // cell meanwhile.
    auto network = cell->load();
    if (!network) return base::Fail(base::Error(ErrNetworkNotUp));
    auto local = MeshAddr(ip, port);
    if (!local) return base::Fail(local.error());
    auto l = network->ListenTCP(*local);
    if (!l) return base::Fail(l.error());
    return std::make_shared<StackListener>(std::move(*l));
  };
  cfg.tarn_dial = [cell](const base::Context& ctx, std::string_view ip,
                         uint16_t port) -> base::Result<MeshConn> {
    auto network = cell->load();
    if (!network) return base::Fail(base::Error(ErrNetworkNotUp));
    auto remote = MeshAddr(ip, port);
    if (!remote) return base::Fail(remote.error());
    auto s = network->DialTCP(ctx, *remote);
    if (!s) return base::Fail(s.error());
    return std::make_shared<StackStream>(std::move(*s));
  };
}

}  // namespace tarn::client
