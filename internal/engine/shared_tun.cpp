/*
 * Sorts the packets that the WireGuard device writes and merges two sources into what it reads.
 * Write classifies each packet and passes it to the inner adapter, injects it into the user-space
 * stack or drops it; InnerLoop and WriteNotify both fill out_, which Read empties. NewSharedTUN
 * builds the flows, then the stack whose callbacks use them, then the task that runs InnerLoop.
 * Close must release that loop before it waits for the task.
 */
#include "internal/engine/shared_tun.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "internal/engine/share_flows.h"

namespace tarn::engine {
namespace {

// Packets waiting for the device.
constexpr size_t kOutPackets = 1024;
// Room in each read buffer beyond the MTU, and where in it the inner adapter reads.
constexpr size_t kReadSlack = 272;
constexpr size_t kReadOffset = 16;

// Bytes 2 and 3 hold the packet's total length, high byte first: 0x05 and 0xdc give 1500. The
// smaller of that and the buffer counts, so a length field larger than the data cannot inflate the
// counter.
size_t IPv4Length(base::ByteView p) {
  const size_t total = size_t(p[2] << 8 | p[3]);
  return std::min(total, p.size());
}

}  // namespace

SharedTUN::SharedTUN(std::shared_ptr<wireguard::Adapter> inner, const net::Addr& local,
                     const net::Prefix& network, int mtu, base::LogFn log)
    : inner_(std::move(inner)),
      local_(local.Unmap()),
      network_(network.Masked()),
      mtu_(mtu <= 0 ? 1280 : mtu),
      log_(std::move(log)),
      out_(kOutPackets) {}

base::Result<std::shared_ptr<SharedTUN>> NewSharedTUN(std::shared_ptr<wireguard::Adapter> inner,
                                                      const net::Addr& local,
                                                      const net::Prefix& network, int mtu,
                                                      base::LogFn log, SharedTUNOptions options) {
  std::shared_ptr<SharedTUN> tun(
      new SharedTUN(std::move(inner), local, network, mtu, std::move(log)));
  tun->flows_ = std::make_shared<SharedTUN::Flows>(options);
  SharedTUN* raw = tun.get();
  netstack::Forwarder::Options stack;
  stack.mtu = tun->mtu_;
  stack.queue_capacity = kOutPackets;
  stack.max_pending = 2048;
  stack.on_tcp = [flows = tun->flows_](auto request) { flows->HandleTCP(std::move(request)); };
  stack.on_udp = [flows = tun->flows_](auto request) { flows->HandleUDP(std::move(request)); };
  // The stack is closed before the adapter goes, so it never calls a dead adapter.
  stack.notify = [raw] { raw->WriteNotify(); };
  auto forwarder = netstack::Forwarder::Create(std::move(stack));
  if (!forwarder) {
    // Makes the destructor's Close return at once; without it the inner adapter would be closed
    // although the caller got no SharedTUN.
    tun->closed_ = true;
    return base::Fail(forwarder.error());
  }
  tun->stack_ = std::move(*forwarder);
  tun->inner_task_ = base::StartTask("shared adapter inner", [raw] { raw->InnerLoop(); });
  return tun;
}

SharedTUN::~SharedTUN() { (void)Close(); }

void SharedTUN::InnerLoop() {
  const size_t batch = std::max<size_t>(1, inner_->BatchSize());
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(size_t(mtu_) + kReadSlack));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  while (!closed_) {
    auto n = inner_->Read(bufs, sizes, kReadOffset);
    if (!n) {
      if (closed_ || base::Is(n.error(), wireguard::ErrAdapterClosed)) return;
      // A failing read that is not a close is tried again after a pause, so a lasting error does
      // not keep the thread busy.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      if (sizes[i] == 0) continue;
      const uint8_t* p = bufs[i].data() + kReadOffset;
      // The buffers are used again by the next read, so the packet is copied. A failed Push ends
      // the task.
      if (!out_.Push(base::Bytes(p, p + sizes[i]))) return;
    }
  }
}

void SharedTUN::WriteNotify() {
  if (auto p = stack_->Outbound().TryPop()) out_.TryPush(std::move(*p));
}

base::Result<size_t> SharedTUN::Read(std::span<const std::span<uint8_t>> bufs,
                                     std::span<size_t> sizes, size_t offset) {
  if (bufs.empty() || sizes.empty()) return size_t{0};
  const size_t n = netstack::ReadPackets(out_, taken_, bufs, sizes, offset);
  if (n == 0) return base::Fail(base::Error(wireguard::ErrAdapterClosed));
  return n;
}

base::Result<size_t> SharedTUN::Write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  // Held for the whole batch: state.guests is a plain pointer, and SetGuests may replace the set
  // meanwhile.
  const std::shared_ptr<const GuestSet> guests = guests_.load();
  FilterState state;
  state.local = local_;
  state.network = network_;
  state.guests = guests.get();
  state.guest_port = guest_port_.load();
  state.sharing = flows_->sharing.load();
  passed_.clear();
  for (auto b : bufs) {
    if (b.size() <= offset) continue;
    base::ByteView packet = b.subspan(offset);
    switch (Classify(packet, state)) {
      case Verdict::kPass:
        // The whole buffer is kept, with the room before offset, since the inner adapter gets the
        // same offset.
        passed_.push_back(b);
        break;
      case Verdict::kShare:
        flows_->rx += IPv4Length(packet);
        stack_->Inject(packet);
        break;
      case Verdict::kDrop:
        break;
    }
  }
  if (!passed_.empty()) {
    if (auto r = inner_->Write(passed_, offset); !r) return base::Fail(r.error());
  }
  return bufs.size();
}

void SharedTUN::SetGuests(uint32_t port, const std::vector<net::Addr>& guests) {
  guest_port_.store(port);
  auto set = std::make_shared<GuestSet>();
  for (const auto& g : guests) set->push_back(g.Unmap());
  std::sort(set->begin(), set->end());
  guests_.store(std::move(set));
}

void SharedTUN::SetEnabled(bool on) { flows_->SetSharing(on); }

bool SharedTUN::Enabled() const { return flows_->sharing.load(); }

ShareStats SharedTUN::Stats() const {
  ShareStats s;
  s.flows = flows_->open.load();
  s.total = flows_->total.load();
  s.rx_bytes = flows_->rx.load();
  s.tx_bytes = flows_->tx.load();
  return s;
}

base::Result<void> SharedTUN::Close() {
  if (closed_.exchange(true)) return {};
  out_.Close();
  auto result = inner_->Close();
  if (stack_) stack_->Close();
  if (flows_) flows_->End();
  // Comes last: InnerLoop may be waiting in Push or in the inner adapter's Read, and the two
  // closes above are what end those.
  if (inner_task_) inner_task_.Wait();
  return result;
}

}  // namespace tarn::engine
