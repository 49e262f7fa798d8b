// The configuration text: the key=value lines of the set and get operations, with the errno
// each refusal answers with (EPROTO for a line the protocol does not know, EINVAL for a value
// that does not parse, EADDRINUSE for a port that cannot be bound, EIO for the rest).
#include <cerrno>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/wireguard/constants.h"
#include "internal/wireguard/device_core.h"

namespace tarn::wireguard {
namespace {

// How much of an outside value an error text quotes: errors end up in logs, and a set text
// may carry megabytes on one line.
constexpr size_t kShownValueBytes = 32;

base::Error IpcFail(int code, std::string text) {
  return base::Error(std::move(text)).WithDetail(IpcErrno{code});
}

// The value cut to a short prefix (never inside a UTF-8 character), marked when cut.
std::string Cut(std::string_view value) {
  if (value.size() <= kShownValueBytes) return std::string(value);
  size_t cut = kShownValueBytes;
  while (cut > 0 && (static_cast<uint8_t>(value[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}…", value.substr(0, cut));
}

base::Error Invalid(std::string_view what, std::string_view value) {
  return IpcFail(EINVAL, fmt::format("wireguard: invalid {} \"{}\"", what, Cut(value)));
}

// A secret is never quoted, not even in part.
base::Error InvalidSecret(std::string_view what) {
  return IpcFail(EINVAL, fmt::format("wireguard: invalid {}", what));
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

// The lines of a set text, one at a time, empty lines skipped.
class LineSplitter {
 public:
  explicit LineSplitter(std::string_view text) : rest_(text) {}

  bool Next(std::string_view& line) {
    while (!rest_.empty()) {
      const size_t nl = rest_.find('\n');
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
      if (!line.empty()) return true;
    }
    return false;
  }

 private:
  std::string_view rest_;
};

base::Result<void> ExpectTrue(std::string_view what, std::string_view value) {
  if (value != "true") return base::Fail(Invalid(what, value));
  return {};
}

}  // namespace

// The peer section being applied: the peer is made only once a line needs it, so that
// update_only and remove can come first.
struct PeerSection {
  Key key{};
  std::shared_ptr<Peer> peer;
  bool update_only = false;
  bool removed = false;
  // Our own public key: the lines are checked and not applied.
  bool is_self = false;
  // The peer was taken back from the replaced ones: what the section does not set goes back
  // to a new peer's value when the section ends.
  bool taken_back = false;
  bool set_preshared_key = false;
  bool set_endpoint = false;
  bool set_keepalive = false;
};

// One set text's work so far.
struct SetRun {
  std::optional<PeerSection> section;
  std::vector<std::shared_ptr<Peer>> keepalives_started;
  // The peers that replace_peers took out of the table, by key. A section that names one
  // again takes it back with its sessions and counters, so that replacing a peer list with
  // one that differs in one peer costs the others nothing; the text's end forgets the rest.
  std::map<Key, std::shared_ptr<Peer>> replaced;
};

base::Result<void> DeviceCore::IpcSet(std::string_view text) {
  std::lock_guard ipc(ipc_mu_);
  {
    std::lock_guard lock(state_mu_);
    if (closed_) return base::Fail(IpcFail(EIO, "wireguard: device is closed"));
  }
  SetRun run;
  auto applied = ApplySetLines(run, text);
  // Replaced peers that the text did not name again are gone, also after a refused line.
  for (auto& [key, peer] : run.replaced) Forget(*peer);
  if (!applied) return applied;
  // A keepalive that was just switched on goes out at once, so the path opens now.
  if (IsUp()) {
    for (auto& p : run.keepalives_started) p->SendKeepalive();
  }
  return {};
}

base::Result<void> DeviceCore::ApplySetLines(SetRun& run, std::string_view text) {
  LineSplitter lines(text);
  for (std::string_view line; lines.Next(line);) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return base::Fail(IpcFail(EPROTO, "wireguard: line without '=': " + Cut(line)));
    }
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    base::Result<void> applied;
    if (key == "public_key") {
      // A section that only named its peer still makes it.
      EndPeerSection(run);
      auto k = ParseHexKey(value);
      if (!k) return base::Fail(Invalid("public key", value));
      run.section = BeginPeerSection(*k);
    } else if (run.section) {
      applied = SetPeerKey(run, key, value);
    } else {
      applied = SetDeviceKey(run, key, value);
    }
    if (!applied) return applied;
  }
  EndPeerSection(run);
  return {};
}

base::Result<void> DeviceCore::SetDeviceKey(SetRun& run, std::string_view key,
                                            std::string_view value) {
  if (key == "private_key") {
    auto k = ParseHexKey(value);
    if (!k) return base::Fail(InvalidSecret("private key"));
    {
      std::shared_lock id_lock(static_mu_);
      if (identity_.present && identity_.private_key == *k) return {};
    }
    auto changed = SetPrivateKey(*k);
    // Replaced peers that come back must not keep sessions of the old key either.
    decltype(run.replaced)::node_type self;
    {
      std::shared_lock id_lock(static_mu_);
      if (identity_.present) self = run.replaced.extract(identity_.public_key);
      for (auto& [peer_key, peer] : run.replaced) Rekey(*peer);
    }
    if (self) Forget(*self.mapped());
    return changed;
  }
  if (key == "listen_port") {
    auto port = ParseNumber<uint16_t>(value);
    if (!port) return base::Fail(Invalid("listen port", value));
    return SetListenPort(*port);
  }
  if (key == "fwmark") {
    auto mark = ParseNumber<uint32_t>(value);
    if (!mark) return base::Fail(Invalid("fwmark", value));
    return SetFwmark(*mark);
  }
  if (key == "replace_peers") {
    if (auto r = ExpectTrue("replace_peers value", value); !r) return r;
    std::unique_lock lock(peers_mu_);
    for (auto& peer : peers_.TakeAll()) {
      const Key peer_key = peer->PublicKey();
      run.replaced.insert_or_assign(peer_key, std::move(peer));
    }
    return {};
  }
  return base::Fail(IpcFail(EPROTO, fmt::format("wireguard: unknown device key \"{}\"", Cut(key))));
}

PeerSection DeviceCore::BeginPeerSection(const Key& key) {
  PeerSection s;
  s.key = key;
  s.peer = PeerByKey(key);
  std::shared_lock id_lock(static_mu_);
  s.is_self = identity_.present && identity_.public_key == key;
  return s;
}

std::shared_ptr<Peer> DeviceCore::SectionPeer(SetRun& run) {
  PeerSection& s = *run.section;
  if (!s.peer && !s.update_only && !s.removed && !s.is_self) {
    if (auto back = run.replaced.extract(s.key)) {
      s.peer = TakeBack(std::move(back.mapped()));
      s.taken_back = true;
    } else {
      s.peer = NewPeer(s.key);
    }
  }
  return s.removed ? nullptr : s.peer;
}

std::shared_ptr<Peer> DeviceCore::TakeBack(std::shared_ptr<Peer> peer) {
  allowed_ips_.RemoveByPeer(peer.get());
  std::unique_lock lock(peers_mu_);
  peers_.Add(peer);
  return peer;
}

void DeviceCore::EndPeerSection(SetRun& run) {
  if (!run.section) return;
  SectionPeer(run);
  const PeerSection& s = *run.section;
  if (s.taken_back && !s.removed) {
    if (!s.set_preshared_key) {
      std::lock_guard hs(s.peer->handshake.mu);
      s.peer->handshake.preshared_key = Key{};
    }
    if (!s.set_endpoint) s.peer->SetEndpoint(nullptr);
    if (!s.set_keepalive) s.peer->timers.SetPersistentKeepalive(0);
  }
  run.section.reset();
}

base::Result<void> DeviceCore::SetPeerKey(SetRun& run, std::string_view key,
                                          std::string_view value) {
  PeerSection& s = *run.section;
  if (key == "update_only") {
    if (auto r = ExpectTrue("update_only value", value); !r) return r;
    s.update_only = true;
    return {};
  }
  if (key == "remove") {
    if (auto r = ExpectTrue("remove value", value); !r) return r;
    if (s.peer) RemovePeer(s.key);
    s.peer.reset();
    s.removed = true;
    return {};
  }
  // Values are checked even for a peer that is not applied (our own key, update_only).
  const std::shared_ptr<Peer> peer = SectionPeer(run);
  if (key == "preshared_key") {
    auto k = ParseHexKey(value);
    if (!k) return base::Fail(InvalidSecret("preshared key"));
    s.set_preshared_key = true;
    if (peer) {
      std::lock_guard hs(peer->handshake.mu);
      peer->handshake.preshared_key = *k;
    }
  } else if (key == "endpoint") {
    auto ep = transport_->ParseEndpoint(value);
    if (!ep) {
      return base::Fail(IpcFail(
          EINVAL, fmt::format("wireguard: invalid endpoint \"{}\": {}", Cut(value), ep.error())));
    }
    s.set_endpoint = true;
    if (peer) peer->SetEndpoint(*ep);
  } else if (key == "persistent_keepalive_interval") {
    auto secs = ParseNumber<uint16_t>(value);
    if (!secs) return base::Fail(Invalid("persistent keepalive interval", value));
    s.set_keepalive = true;
    if (peer) {
      const uint16_t old = peer->timers.PersistentKeepalive();
      peer->timers.SetPersistentKeepalive(*secs);
      if (old == 0 && *secs > 0) run.keepalives_started.push_back(peer);
    }
  } else if (key == "replace_allowed_ips") {
    if (auto r = ExpectTrue("replace_allowed_ips value", value); !r) return r;
    if (peer) allowed_ips_.RemoveByPeer(peer.get());
  } else if (key == "allowed_ip") {
    auto prefix = net::ParsePrefix(value);
    if (!prefix) return base::Fail(Invalid("allowed IP", value));
    if (peer) allowed_ips_.Insert(prefix->Masked(), peer.get());
  } else if (key == "protocol_version") {
    if (value != "1") return base::Fail(Invalid("protocol version", value));
  } else {
    return base::Fail(IpcFail(EPROTO, fmt::format("wireguard: unknown peer key \"{}\"", Cut(key))));
  }
  return {};
}

base::Result<void> DeviceCore::SetPrivateKey(const Key& key) {
  std::unique_lock id_lock(static_mu_);
  if (identity_.present && identity_.private_key == key) return {};
  // A new generation: every peer's cached DH belongs to the old key from here on.
  identity_ = MakeStaticIdentity(key);
  cookie_checker_.Init(identity_.public_key);
  // A peer with our own key would be a loop to ourselves.
  if (identity_.present) RemovePeer(identity_.public_key);
  std::shared_lock lock(peers_mu_);
  for (auto& p : peers_.InOrder()) Rekey(*p);
  return {};
}

void DeviceCore::Rekey(Peer& peer) {
  // The DH of the static keys follows by itself: the new key has a new generation.
  peer.ExpireCurrentKeypairs();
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

base::Result<void> DeviceCore::SetFwmark(uint32_t mark) {
  std::lock_guard lock(state_mu_);
  fwmark_ = mark;
  if (up_) {
    if (auto r = transport_->SetMark(mark); !r) {
      return base::Fail(IpcFail(EIO, fmt::format("wireguard: set fwmark: {}", r.error())));
    }
  }
  return {};
}

std::shared_ptr<Peer> DeviceCore::NewPeer(const Key& public_key) {
  std::unique_lock lock(peers_mu_);
  if (auto existing = peers_.Find(public_key)) return existing;
  // Its DH with our key waits for its first handshake (StaticStatic).
  auto peer = std::make_shared<Peer>(*this, public_key);
  peers_.Add(peer);
  if (IsUp()) peer->Start();
  Verbose("{}: created", peer->Name());
  return peer;
}

std::shared_ptr<Peer> DeviceCore::PeerByKey(const Key& key) {
  std::shared_lock lock(peers_mu_);
  return peers_.Find(key);
}

void DeviceCore::RemovePeer(const Key& key) {
  std::unique_lock lock(peers_mu_);
  if (auto peer = peers_.Remove(key)) Forget(*peer);
}

void DeviceCore::RemoveAllPeers() {
  std::unique_lock lock(peers_mu_);
  for (auto& peer : peers_.TakeAll()) Forget(*peer);
}

void DeviceCore::Forget(Peer& peer) {
  allowed_ips_.RemoveByPeer(&peer);
  peer.Stop();
  peer.ZeroKeyMaterial();
  Verbose("{}: removed", peer.Name());
}

base::Result<std::string> DeviceCore::IpcGet() {
  std::lock_guard ipc(ipc_mu_);
  std::string out;
  auto line = [&out](std::string_view k, const auto& v) {
    fmt::format_to(std::back_inserter(out), "{}={}\n", k, v);
  };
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
    peers = peers_.InOrder();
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
