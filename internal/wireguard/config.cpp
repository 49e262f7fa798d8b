// The configuration text: the key=value lines of the set and get operations, with the errno
// each refusal answers with (EPROTO for a line the protocol does not know, EINVAL for a value
// that does not parse, EADDRINUSE for a port that cannot be bound, EIO for the rest).
#include <cerrno>
#include <charconv>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/wireguard/constants.h"
#include "internal/wireguard/device_core.h"

namespace tarn::wireguard {
namespace {

base::Error IpcFail(int code, std::string text) {
  return base::Error(std::move(text)).WithDetail(IpcErrno{code});
}

std::optional<Key> ParseHexKey(std::string_view text) {
  if (text.size() != 2 * kKeyLen) return std::nullopt;
  auto raw = base::HexDecode(text);
  if (!raw || raw->size() != kKeyLen) return std::nullopt;
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The peer section being applied: the peer is made only once a line needs it, so that
// update_only and remove can come first.
struct PeerSection {
  Key key{};
  std::shared_ptr<Peer> peer;
  bool update_only = false;
  bool removed = false;
  bool is_self = false;
  bool keepalive_started = false;
};

}  // namespace

base::Result<void> DeviceCore::SetPrivateKey(const Key& key) {
  std::unique_lock id_lock(static_mu_);
  if (identity_.present && identity_.private_key == key) return {};
  Key pub{};
  if (IsZero(key)) {
    identity_ = StaticIdentity{};
  } else {
    identity_.private_key = key;
    X25519Base(pub, key);
    identity_.public_key = pub;
    identity_.present = true;
  }
  cookie_checker_.Init(identity_.public_key);
  std::unique_lock lock(peers_mu_);
  // A peer with our own key would be a loop to ourselves.
  if (identity_.present) {
    if (auto it = peers_.find(pub); it != peers_.end()) RemovePeerLocked(it->second);
  }
  for (auto& p : peer_order_) {
    {
      std::lock_guard hs(p->handshake.mu);
      PrecomputeStaticStatic(identity_, p->handshake);
    }
    p->ExpireCurrentKeypairs();
  }
  return {};
}

base::Result<void> DeviceCore::SetListenPort(uint16_t port) {
  std::lock_guard lock(state_mu_);
  if (listen_port_ == port && (!up_ || port == 0 || bound_port_ == port)) {
    listen_port_ = port;
    return {};
  }
  const uint16_t old = listen_port_;
  listen_port_ = port;
  if (!up_) return {};
  DownLocked();
  if (auto r = UpLocked(); !r) {
    listen_port_ = old;
    if (auto again = UpLocked(); !again) Errorf("reopening port {}: {}", old, again.error());
    return base::Fail(IpcFail(EADDRINUSE, fmt::format("wireguard: listen port {}: {}", port,
                                                      r.error())));
  }
  return {};
}

std::shared_ptr<Peer> DeviceCore::NewPeer(const Key& public_key) {
  std::shared_lock id_lock(static_mu_);
  std::unique_lock lock(peers_mu_);
  if (auto it = peers_.find(public_key); it != peers_.end()) return it->second;
  auto peer = std::make_shared<Peer>(*this, public_key);
  {
    std::lock_guard hs(peer->handshake.mu);
    PrecomputeStaticStatic(identity_, peer->handshake);
  }
  peers_.emplace(public_key, peer);
  peer_order_.push_back(peer);
  if (IsUp()) peer->Start();
  Verbose("{}: created", peer->Name());
  return peer;
}

void DeviceCore::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  auto keep = peer;  // the map may hold the last reference
  allowed_ips_.RemoveByPeer(keep.get());
  keep->Stop();
  keep->ZeroKeyMaterial();
  peers_.erase(keep->PublicKey());
  std::erase(peer_order_, keep);
  Verbose("{}: removed", keep->Name());
}

void DeviceCore::RemoveAllPeersLocked() {
  auto all = peer_order_;
  for (auto& p : all) RemovePeerLocked(p);
}

base::Result<void> DeviceCore::IpcSet(std::string_view text) {
  std::lock_guard ipc(ipc_mu_);
  {
    std::lock_guard lock(state_mu_);
    if (closed_) return base::Fail(IpcFail(EIO, "wireguard: device is closed"));
  }
  std::optional<PeerSection> section;
  std::vector<std::shared_ptr<Peer>> start_keepalive;

  auto peer_of = [&](PeerSection& s) -> std::shared_ptr<Peer> {
    if (!s.peer && !s.update_only && !s.removed && !s.is_self) s.peer = NewPeer(s.key);
    return s.removed ? nullptr : s.peer;
  };
  auto finish = [&] {
    if (section) peer_of(*section);
    section.reset();
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(IpcFail(EPROTO, fmt::format("wireguard: line without '=': {}", line)));
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    auto invalid = [&](std::string_view what) {
      return base::Fail(IpcFail(EINVAL, fmt::format("wireguard: invalid {} \"{}\"", what, value)));
    };

    if (key == "public_key") {
      finish();
      auto k = ParseHexKey(value);
      if (!k) return invalid("public key");
      PeerSection s;
      s.key = *k;
      s.peer = PeerByKey(*k);
      {
        std::shared_lock id_lock(static_mu_);
        s.is_self = identity_.present && identity_.public_key == *k;
      }
      section = s;
      continue;
    }

    if (!section) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return invalid("private key");
        if (auto r = SetPrivateKey(*k); !r) return r;
      } else if (key == "listen_port") {
        auto port = ParseNumber<uint16_t>(value);
        if (!port) return invalid("listen port");
        if (auto r = SetListenPort(*port); !r) return r;
      } else if (key == "fwmark") {
        auto mark = ParseNumber<uint32_t>(value);
        if (!mark) return invalid("fwmark");
        std::lock_guard lock(state_mu_);
        fwmark_ = *mark;
        if (up_) {
          if (auto r = transport_->SetMark(*mark); !r) {
            return base::Fail(IpcFail(EIO, fmt::format("wireguard: set fwmark: {}", r.error())));
          }
        }
      } else if (key == "replace_peers") {
        if (value != "true") return invalid("replace_peers value");
        std::unique_lock lock(peers_mu_);
        RemoveAllPeersLocked();
      } else {
        return base::Fail(IpcFail(EPROTO, fmt::format("wireguard: unknown device key \"{}\"", key)));
      }
      continue;
    }

    PeerSection& s = *section;
    if (key == "update_only") {
      if (value != "true") return invalid("update_only value");
      s.update_only = true;
      continue;
    }
    if (key == "remove") {
      if (value != "true") return invalid("remove value");
      if (s.peer) {
        std::unique_lock lock(peers_mu_);
        if (auto it = peers_.find(s.key); it != peers_.end()) RemovePeerLocked(it->second);
      }
      s.peer.reset();
      s.removed = true;
      continue;
    }
    // Values are checked even for a peer that is not applied (our own key, update_only).
    std::shared_ptr<Peer> peer = peer_of(s);
    if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return invalid("preshared key");
      if (peer) {
        std::lock_guard hs(peer->handshake.mu);
        peer->handshake.preshared_key = *k;
      }
    } else if (key == "endpoint") {
      auto ep = transport_->ParseEndpoint(value);
      if (!ep) {
        return base::Fail(IpcFail(EINVAL, fmt::format("wireguard: invalid endpoint \"{}\": {}",
                                                      value, ep.error())));
      }
      if (peer) peer->SetEndpoint(*ep);
    } else if (key == "persistent_keepalive_interval") {
      auto secs = ParseNumber<uint16_t>(value);
      if (!secs) return invalid("persistent keepalive interval");
      if (peer) {
        const uint16_t old = peer->timers.PersistentKeepalive();
        peer->timers.SetPersistentKeepalive(*secs);
        if (old == 0 && *secs > 0) start_keepalive.push_back(peer);
      }
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return invalid("replace_allowed_ips value");
      if (peer) allowed_ips_.RemoveByPeer(peer.get());
    } else if (key == "allowed_ip") {
      auto prefix = net::ParsePrefix(value);
      if (!prefix) return invalid("allowed IP");
      if (peer) allowed_ips_.Insert(prefix->Masked(), peer.get());
    } else if (key == "protocol_version") {
      if (value != "1") return invalid("protocol version");
    } else {
      return base::Fail(IpcFail(EPROTO, fmt::format("wireguard: unknown peer key \"{}\"", key)));
    }
  }
  finish();
  // A keepalive that was just switched on goes out at once, so the path opens now.
  if (IsUp()) {
    for (auto& p : start_keepalive) p->SendKeepalive();
  }
  return {};
}

base::Result<std::string> DeviceCore::IpcGet() {
  std::lock_guard ipc(ipc_mu_);
  std::string out;
  auto line = [&out](std::string_view k, const auto& v) { out += fmt::format("{}={}\n", k, v); };
  {
    std::shared_lock id_lock(static_mu_);
    if (identity_.present) line("private_key", base::HexEncode(identity_.private_key));
  }
  {
    std::lock_guard lock(state_mu_);
    const uint16_t port = up_ ? bound_port_ : listen_port_;
    if (port != 0) line("listen_port", port);
    if (fwmark_ != 0) line("fwmark", fwmark_);
  }
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock lock(peers_mu_);
    peers = peer_order_;
  }
  for (auto& p : peers) {
    line("public_key", base::HexEncode(p->PublicKey()));
    {
      std::lock_guard hs(p->handshake.mu);
      line("preshared_key", base::HexEncode(p->handshake.preshared_key));
    }
    line("protocol_version", 1);
    if (EndpointPtr ep = p->Endpoint()) line("endpoint", ep->DstToString());
    const int64_t ns = p->last_handshake_ns.load();
    line("last_handshake_time_sec", ns / 1000000000);
    line("last_handshake_time_nsec", ns % 1000000000);
    line("tx_bytes", p->tx_bytes.load());
    line("rx_bytes", p->rx_bytes.load());
    line("persistent_keepalive_interval", p->timers.PersistentKeepalive());
    for (const net::Prefix& prefix : allowed_ips_.EntriesForPeer(p.get())) {
      line("allowed_ip", prefix.String());
    }
  }
  return out;
}

}  // namespace tarn::wireguard
