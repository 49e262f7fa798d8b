#include "tools/control/relay_server.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/relay/frames.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

// Nodes say hello at least every 20 s by default; a registration outlives a few lost ones.
constexpr base::Duration kRegistrationLifetime = std::chrono::minutes(2);
// An address still sends while anything came from it this recently: two hellos of 20 s and a
// margin, as long as a node itself counts its registration alive after the relay's answer.
constexpr base::Duration kStillSending = std::chrono::seconds(45);
// How long what the store said of a claim or of two nodes' link stands.
constexpr base::Duration kClaimRecheck = std::chrono::seconds(1);
constexpr base::Duration kLinkFresh = std::chrono::seconds(2);
// Bounds of the tables that frames from anywhere fill.
constexpr size_t kMaxClaims = 4096;
constexpr size_t kMaxLinks = 1 << 16;

// Whether the node named the address among the endpoints of its last map request.
bool Names(const NodeEntry& node, const AddrPort& addr) {
  return std::ranges::any_of(node.endpoints, [&](const std::string& text) {
    auto named = net::ParseAddrPort(text);
    return named && net::AddrPort(named->Addr().Unmap(), named->Port()) == addr;
  });
}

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

RelayServer::HelloCheck RelayServer::CheckHello(uint32_t node_id, const relay::Token& token,
                                                const AddrPort& from) const {
  const std::string hash = TokenHash(base::HexEncode(token));
  return store_.Read([&](const ControlState& st) -> HelloCheck {
    const NodeEntry* node = st.FindNode(node_id);
    if (node == nullptr || !SameHash(node->relay_token_hash, hash)) return {};
    if (!node->Anonymous()) {
      const Account* acc = st.FindAccount(node->account);
      if (acc == nullptr || acc->closed) return {};
    }
    return {.valid = true, .reported = Names(*node, from)};
  });
}

bool RelayServer::Reported(uint32_t node_id, const AddrPort& from) const {
  return store_.Read([&](const ControlState& st) {
    const NodeEntry* node = st.FindNode(node_id);
    return node != nullptr && Names(*node, from);
  });
}

bool RelayServer::Linked(uint32_t a, uint32_t b, base::Time now) {
  const std::pair<uint32_t, uint32_t> key = std::minmax(a, b);
  {
    std::lock_guard lock(mu_);
    auto it = links_.find(key);
    if (it != links_.end() && now - it->second.checked < kLinkFresh) return it->second.linked;
  }
  const bool linked = store_.Read([&](const ControlState& st) { return st.Linked(a, b, now); });
  std::lock_guard lock(mu_);
  if (links_.size() >= kMaxLinks) links_.clear();
  links_[key] = Link{.linked = linked, .checked = now};
  return linked;
}

bool RelayServer::Live(const Registration& r, base::Time now) const {
  return now - r.seen < kRegistrationLifetime;
}

uint32_t RelayServer::SenderLocked(const AddrPort& from, base::Time now) {
  auto at = by_addr_.find(from);
  if (at == by_addr_.end()) return 0;
  auto reg = by_id_.find(at->second);
  if (reg == by_id_.end() || !Live(reg->second, now)) return 0;
  reg->second.heard = now;
  return at->second;
}

bool RelayServer::MayTakeOverLocked(uint32_t node_id, const AddrPort& from, base::Time now,
                                    bool reported) const {
  auto it = by_id_.find(node_id);
  if (it == by_id_.end() || !Live(it->second, now) || it->second.addr == from || reported) {
    return true;
  }
  return now - it->second.heard >= kStillSending;
}

bool RelayServer::RegisterLocked(uint32_t node_id, const AddrPort& from, const AddrPort& local,
                                 base::Time now) {
  Registration& r = by_id_[node_id];
  const bool moved = r.addr != from;
  if (moved) {
    if (r.addr.IsValid()) by_addr_.erase(r.addr);
    // A node at an address another node had: the other one has gone from there.
    if (auto it = by_addr_.find(from); it != by_addr_.end()) by_id_.erase(it->second);
    by_addr_[from] = node_id;
  }
  claims_.erase(from);
  r = Registration{.addr = from, .local = local, .seen = now, .heard = now};
  return moved;
}

void RelayServer::ClaimLocked(uint32_t node_id, const AddrPort& from, const AddrPort& local,
                              base::Time now) {
  if (claims_.size() >= kMaxClaims && !claims_.contains(from)) {
    std::erase_if(claims_, [&](const auto& c) { return now - c.second.seen >= kRegistrationLifetime; });
    if (claims_.size() >= kMaxClaims) return;
  }
  // The first frame from a new claim asks the store at once.
  claims_[from] = Claim{.node_id = node_id, .local = local, .seen = now,
                        .checked = now - kClaimRecheck};
}

void RelayServer::HandleHello(UdpService& svc, const UdpDatagram& d) {
  const auto hello = relay::DecodeHello(d.data);
  if (!hello) return;
  const HelloCheck check = CheckHello(hello->node_id, hello->token, d.from);
  if (!check.valid) return;
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    const base::Time now = clock_.Now();
    if (MayTakeOverLocked(hello->node_id, d.from, now, check.reported)) {
      moved = RegisterLocked(hello->node_id, d.from, d.local, now);
    } else {
      ClaimLocked(hello->node_id, d.from, d.local, now);
    }
  }
  if (moved) base::Logf(log_, "relay: node {} at {}", hello->node_id, d.from.String());
  // Every good hello learns where it came from, also one that moved nothing (yet).
  std::array<uint8_t, relay::kMaxHelloAckSize> ack{};
  const size_t n = relay::EncodeHelloAck(d.from.Addr().Bytes(), d.from.Port(), ack);
  svc.Send(d.local, d.from, std::span(ack.data(), n));
}

void RelayServer::Forward(UdpService& svc, UdpDatagram& d) {
  const auto header = relay::ReadDataHeader(d.data);
  if (!header || d.data.size() <= relay::kDataHeaderSize) return;
  const base::Time now = clock_.Now();
  uint32_t from_id = 0;
  std::optional<Claim> claim;
  {
    std::lock_guard lock(mu_);
    from_id = SenderLocked(d.from, now);
    auto it = from_id == 0 ? claims_.find(d.from) : claims_.end();
    if (it != claims_.end() && now - it->second.seen < kRegistrationLifetime &&
        now - it->second.checked >= kClaimRecheck) {
      it->second.checked = now;
      claim = it->second;
    }
  }
  if (from_id == 0) {
    // A node that moved sends from its new address before its next hello there: its claim
    // takes over once the node named that address, or its old one went quiet.
    if (!claim) return;
    const bool reported = Reported(claim->node_id, d.from);
    bool moved = false;
    {
      std::lock_guard lock(mu_);
      if (!MayTakeOverLocked(claim->node_id, d.from, now, reported)) return;
      moved = RegisterLocked(claim->node_id, d.from, claim->local, now);
    }
    if (moved) base::Logf(log_, "relay: node {} at {}", claim->node_id, d.from.String());
    from_id = claim->node_id;
  }
  if (!Linked(from_id, header->node_id, now)) return;
  Registration to;
  {
    std::lock_guard lock(mu_);
    auto dest = by_id_.find(header->node_id);
    if (dest == by_id_.end() || !Live(dest->second, now)) return;
    to = dest->second;
  }
  relay::PutDataHeader(d.data, relay::kTypeDataFromRelay, from_id);
  svc.Send(to.local, to.addr, d.data);
}

}  // namespace tarn::controlserver
