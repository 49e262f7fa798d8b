/*
 * Joins a WireGuard adapter to an interface of the in-process TCP/IP stack. Packets the stack
 * sends go through the interface's callback into a queue, from which Read hands them to the
 * device; packets from the device go through Write straight into the interface. The adapter and
 * the network share that one interface, so closing the adapter ends the network's traffic too.
 */
#include "internal/engine/netstack_tun.h"

#include <algorithm>
#include <vector>

#include "internal/netstack/interface.h"
#include "internal/netstack/packet_queue.h"

namespace tarn::engine {
namespace {

// Packets the stack may queue for the device; more are dropped, as a full link drops them.
constexpr size_t kQueuePackets = 1024;
constexpr size_t kBatch = 64;

class NetstackAdapter : public wireguard::Adapter {
 public:
  NetstackAdapter(std::shared_ptr<netstack::Interface> iface,
                  std::shared_ptr<netstack::PacketQueue> queue)
      : iface_(std::move(iface)), queue_(std::move(queue)) {}
  // Closes again even after an explicit Close, so the three calls in Close must bear being
  // repeated.
  ~NetstackAdapter() override { (void)Close(); }

  size_t BatchSize() override { return kBatch; }

  base::Result<void> Close() override {
    events_->Close();
    queue_->Close();
    iface_->Close();
    return {};
  }

  std::shared_ptr<wireguard::AdapterEvents> Events() override { return events_; }
  int File() override { return -1; }
  base::Result<int> MTU() override { return iface_->MTU(); }
  base::Result<std::string> Name() override { return std::string(kNetstackTUNName); }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    if (bufs.empty() || sizes.empty()) return size_t{0};
    const size_t n = netstack::ReadPackets(*queue_, taken_, bufs, sizes, offset);
    if (n == 0) return base::Fail(base::Error(wireguard::ErrAdapterClosed));
    return n;
  }

  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (queue_->Closed()) return base::Fail(base::Error(wireguard::ErrAdapterClosed));
    written_.clear();
    for (auto b : bufs) {
      // A buffer with nothing after offset is passed over but still counts in the returned number.
      if (b.size() > offset) written_.push_back(b.subspan(offset));
    }
    iface_->Inject(written_);
    return bufs.size();
  }

 private:
  std::shared_ptr<netstack::Interface> iface_;
  std::shared_ptr<netstack::PacketQueue> queue_;
  std::shared_ptr<wireguard::AdapterEvents> events_ = std::make_shared<wireguard::AdapterEvents>();
  // Both lists are kept between calls to reuse their memory and have no lock, so at most one Read
  // and one Write may run at a time.
  std::vector<base::Bytes> taken_;         // the reader's
  std::vector<base::ByteView> written_;  // the writer's
};

}  // namespace

base::Result<NetstackTUN> NewNetstackTUN(const net::Addr& address, int mtu) {
  auto queue = std::make_shared<netstack::PacketQueue>(kQueuePackets);
  // The callback holds its own reference, so the queue lives as long as the interface can send.
  auto iface = netstack::Interface::Create(
      {address, mtu, [queue](base::Bytes p) { queue->TryPush(std::move(p)); }});
  if (!iface) return base::Fail(iface.error());
  NetstackTUN tun;
  tun.network = std::make_shared<netstack::Network>(*iface);
  tun.adapter = std::make_shared<NetstackAdapter>(*iface, std::move(queue));
  return tun;
}

}  // namespace tarn::engine
