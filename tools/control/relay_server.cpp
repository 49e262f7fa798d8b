#include "tools/control/relay_server.h"

#include "internal/base/encoding.h"
#include "internal/relay/frames.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

// Nodes say hello at least every 20 s by default; a registration outlives a few lost ones.
constexpr base::Duration kRegistrationLifetime = std::chrono::minutes(2);

}  // namespace

size_t RelayServer::AddrHash::operator()(const AddrPort& ap) const {
  size_t h = ap.Port();
  for (uint8_t b : ap.Addr().Bytes()) h = h * 131 + b;
  return h;
}

RelayServer::RelayServer(ControlStore& store, base::Clock& clock, base::LogFn log)
    : store_(store), clock_(clock), log_(std::move(log)) {}

void RelayServer::Handle(UdpService& svc, UdpDatagram& d) {
  if (d.data.empty()) return;
  switch (d.data[0]) {
    case relay::kTypeHello:
      HandleHello(svc, d);
      return;
    case relay::kTypeDataToRelay:
      Forward(svc, d);
      return;
    default:
      return;
  }
}

bool RelayServer::TokenValid(uint32_t node_id, const relay::Token& token) const {
  const std::string hash = TokenHash(base::HexEncode(token));
  return store_.Read([&](const ControlState& st) {
    const NodeEntry* node = st.FindNode(node_id);
    if (node == nullptr || !SameHash(node->relay_token_hash, hash)) return false;
    if (node->Anonymous()) return true;
    const Account* acc = st.FindAccount(node->account);
    return acc != nullptr && !acc->closed;
  });
}

bool RelayServer::Live(const Registration& r, base::Time now) const {
  return now - r.seen < kRegistrationLifetime;
}

void RelayServer::HandleHello(UdpService& svc, const UdpDatagram& d) {
  const auto hello = relay::DecodeHello(d.data);
  if (!hello || !TokenValid(hello->node_id, hello->token)) return;
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    Registration& r = by_id_[hello->node_id];
    if (r.addr != d.from) {
      if (r.addr.IsValid()) by_addr_.erase(r.addr);
      // A new node at an address another node had: the other one has gone from there.
      if (auto it = by_addr_.find(d.from); it != by_addr_.end()) by_id_.erase(it->second);
      by_addr_[d.from] = hello->node_id;
      moved = true;
    }
    r = Registration{.addr = d.from, .local = d.local, .seen = clock_.Now()};
  }
  if (moved) base::Logf(log_, "relay: node {} at {}", hello->node_id, d.from.String());
  std::array<uint8_t, relay::kMaxHelloAckSize> ack{};
  const size_t n = relay::EncodeHelloAck(d.from.Addr().Bytes(), d.from.Port(), ack);
  svc.Send(d.local, d.from, std::span(ack.data(), n));
}

void RelayServer::Forward(UdpService& svc, UdpDatagram& d) {
  const auto header = relay::ReadDataHeader(d.data);
  if (!header || d.data.size() <= relay::kDataHeaderSize) return;
  Registration to;
  uint32_t from_id = 0;
  {
    std::lock_guard lock(mu_);
    const base::Time now = clock_.Now();
    auto sender = by_addr_.find(d.from);
    if (sender == by_addr_.end()) return;
    from_id = sender->second;
    auto from = by_id_.find(from_id);
    if (from == by_id_.end() || !Live(from->second, now)) return;
    auto dest = by_id_.find(header->node_id);
    if (dest == by_id_.end() || !Live(dest->second, now)) return;
    to = dest->second;
  }
  relay::PutDataHeader(d.data, relay::kTypeDataFromRelay, from_id);
  svc.Send(to.local, to.addr, d.data);
}

}  // namespace tarn::controlserver
