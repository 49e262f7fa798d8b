/*
 * Drives one WireGuard device through its configuration text. Engine::New builds the device and
 * sets its private key; SetPeers and SetUplink then send the texts of PeersText and UplinkText,
 * each replacing the whole peer list, so the later call decides. Status goes the other way:
 * ParseStatus reads the device's get text, and the monotonic handshake times are joined to it by
 * key.
 */
#include "internal/engine/engine.h"

#include <charconv>
#include <iterator>
#include <optional>

#include <fmt/compile.h>

#include "internal/base/encoding.h"

namespace tarn::engine {
namespace {

constexpr base::Duration kDefaultKeepalive = std::chrono::seconds(25);

// The default is put in before the conversion, which cuts off fractions: 1900 ms gives 1.
int64_t KeepaliveSeconds(base::Duration d) {
  if (d <= base::Duration::zero()) d = kDefaultKeepalive;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Each line function keeps its own copy of the log function but only a reference to the clock,
// which must therefore outlive the logger. The level word may stay a view because it points to a
// string literal. Without a log function both members stay empty.
wireguard::Logger DeviceLogger(bool verbose, base::LogFn log, base::Clock& clock) {
  wireguard::Logger logger;
  if (!log) return logger;
  auto make = [log, &clock](std::string_view word, base::LogLevel level) {
    return [log, &clock, word, level](std::string_view text) {
      const std::string stamp = base::LogTimestamp(clock.Now());
      base::LogAt(level, log, base::OneLine(fmt::format("{}: wg: {}{}", word, stamp, text)));
    };
  };
  logger.error = make("ERROR", base::LogLevel::kError);
  if (verbose) logger.verbose = make("DEBUG", base::LogLevel::kDebug);
  return logger;
}

base::Result<std::unique_ptr<Engine>> Engine::New(const keys::PrivateKey& private_key,
                                                  std::shared_ptr<wireguard::Transport> transport,
                                                  std::shared_ptr<wireguard::Adapter> adapter,
                                                  EngineOptions options) {
  if (private_key.IsZero()) return base::Fail(base::Error(ErrPrivateKeyRequired));
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();
  wireguard::DeviceOptions device_options;
  device_options.logger = DeviceLogger(options.verbose, std::move(options.log), clock);
  device_options.clock = &clock;
  auto device = std::make_shared<wireguard::Device>(std::move(adapter), std::move(transport),
                                                    std::move(device_options));
  // The device has taken over the adapter and transport by now, so a refused key must close it
  // before the error goes back; the zero-key failure above closes neither.
  if (auto r = device->IpcSet("private_key=" + private_key.Hex() + "\n"); !r) {
    device->Close();
    return base::Fail(base::Errorf("engine: set private key: {}", r.error()));
  }
  return std::unique_ptr<Engine>(new Engine(std::move(device)));
}

Engine::~Engine() = default;

base::Result<void> Engine::Up() { return device_->Up(); }

void Engine::Close() { device_->Close(); }

std::string PeersText(const std::vector<Peer>& peers) {
  std::string text = "replace_peers=true\n";
  // About 200 bytes a peer, written in place: the sync loop sends the whole list each time.
  text.reserve(text.size() + 200 * peers.size());
  auto out = std::back_inserter(text);
  for (const Peer& p : peers) {
    // Leaves out the peer's whole block, because the lines after a public_key line belong to that
    // key.
    if (p.public_key.IsZero()) continue;
    fmt::format_to(out,
                   FMT_COMPILE("public_key={}\nendpoint=node:{}\npersistent_keepalive_interval={}\n"
                               "replace_allowed_ips=true\n"),
                   p.public_key.Hex(), p.node_id, KeepaliveSeconds(p.keepalive));
    for (const auto& prefix : p.allowed_ips) {
      fmt::format_to(out, FMT_COMPILE("allowed_ip={}\n"), prefix.String());
    }
  }
  return text;
}

base::Result<void> Engine::SetPeers(const std::vector<Peer>& peers) {
  if (auto r = device_->IpcSet(PeersText(peers)); !r) {
    return base::Fail(base::Errorf("engine: set peers: {}", r.error()));
  }
  return {};
}

// The public_key line must come before the peer's other lines, which apply to the key last named.
std::string UplinkText(const keys::PublicKey& server, std::string_view preshared_hex,
                       const net::AddrPort& endpoint, base::Duration keepalive,
                       const std::vector<net::Prefix>& allowed_ips) {
  std::string text = "replace_peers=true\n";
  text += fmt::format("public_key={}\n", server.Hex());
  if (!preshared_hex.empty()) text += fmt::format("preshared_key={}\n", preshared_hex);
  text += fmt::format("endpoint={}\n", endpoint.String());
  text += fmt::format("persistent_keepalive_interval={}\n", KeepaliveSeconds(keepalive));
  text += "replace_allowed_ips=true\n";
  for (const auto& prefix : allowed_ips) text += fmt::format("allowed_ip={}\n", prefix.String());
  return text;
}

base::Result<void> Engine::SetUplink(const keys::PublicKey& server, std::string_view preshared_hex,
                                     const net::AddrPort& endpoint, base::Duration keepalive,
                                     const std::vector<net::Prefix>& allowed_ips) {
  if (auto r = device_->IpcSet(UplinkText(server, preshared_hex, endpoint, keepalive, allowed_ips));
      !r) {
    return base::Fail(base::Errorf("engine: set uplink: {}", r.error()));
  }
  return {};
}

base::Result<keys::KeyBytes> DecodeHexKey(std::string_view text) {
  if (text.size() != 2 * keys::kKeySize) return base::Fail(base::Error(ErrBadHexKeyLength));
  auto raw = base::HexDecode(text);
  if (!raw) return base::Fail(raw.error());
  keys::KeyBytes b{};
  std::copy_n(raw->begin(), std::min(raw->size(), b.size()), b.begin());
  return b;
}

// A public_key line opens an entry and the lines up to the next one fill it; lines before the
// first are skipped. A key seen twice keeps only its last entry, and keys that do not decode share
// the zero key.
std::map<keys::PublicKey, PeerStatus> ParseStatus(std::string_view text) {
  std::map<keys::PublicKey, PeerStatus> out;
  std::optional<PeerStatus> current;
  auto store = [&] {
    if (current) out[current->public_key] = *current;
  };
  // Gives 0 unless the whole value is a number that fits 64 bits: "12" gives 12, while "oops" and
  // "12x" give 0.
  auto counter = [](std::string_view v) -> uint64_t {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() ? n : 0;
  };
  size_t pos = 0;
  // The walk ends because the last line sets pos to the size plus one. A text that ends in a line
  // break yields one more, empty line, which has no equals sign and is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      store();
      current.emplace();
      if (auto k = DecodeHexKey(value)) current->public_key = keys::PublicKey(*k);
    } else if (!current) {
      continue;
    } else if (key == "endpoint") {
      current->endpoint = std::string(value);
    } else if (key == "rx_bytes") {
      current->rx_bytes = counter(value);
    } else if (key == "tx_bytes") {
      current->tx_bytes = counter(value);
    } else if (key == "last_handshake_time_sec") {
      const uint64_t secs = counter(value);
      current->last_handshake =
          secs > 0 ? base::Time(std::chrono::seconds(secs)) : base::Time{};
    }
  }
  // The last peer has no following public_key line to store it.
  store();
  return out;
}

base::Result<std::map<keys::PublicKey, PeerStatus>> Engine::Status() {
  auto text = device_->IpcGet();
  if (!text) return base::Fail(text.error());
  auto out = ParseStatus(*text);
  // The readings come from a second call, so the peers may have changed since the text was made; a
  // reading whose key the text lacks is dropped.
  for (const auto& [key, at] : device_->HandshakeReadings()) {
    if (auto it = out.find(keys::PublicKey(key)); it != out.end()) it->second.last_handshake_mono = at;
  }
  return out;
}

}  // namespace tarn::engine
