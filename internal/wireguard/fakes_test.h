// In-memory stand-ins for the transport and the adapter, so whole devices can talk to each
// other inside one test process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/wireguard/adapter.h"
#include "internal/wireguard/transport.h"

namespace tarn::wireguard::testing {

// Carries packets between devices through queues in memory instead of a tunnel interface and
// sockets. A packet passed to Inject waits for the device's Read; the datagrams the device makes
// of it go through Send and Route into the target's inbox, where the receiver from Open picks them
// up, and what that device writes is handed out by Await. A transport can be reached by its name
// only between Open and Close, and it must be owned by a shared_ptr. Where two locks nest, the
// transport's is taken before the network's.
class MemEndpoint : public Endpoint {
 public:
  explicit MemEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return name_; }
  std::vector<uint8_t> DstToBytes() const override { return {name_.begin(), name_.end()}; }
  net::Addr DstIP() const override { return net::Addr::V4({10, 0, 0, uint8_t(name_.size())}); }
  net::Addr SrcIP() const override { return net::Addr(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Declared ahead because MemTransport holds a pointer to it; the members that call it are defined
// below, once the class is complete.
class MemNetwork;

// A transport whose address is a name ("mem:a"); datagrams travel through MemNetwork.
class MemTransport : public Transport, public std::enable_shared_from_this<MemTransport> {
 public:
  MemTransport(std::shared_ptr<MemNetwork> net, std::string name) : net_(net), name_(name) {}
  size_t BatchSize() override { return 8; }
  base::Result<void> Close() override;
  base::Result<OpenResult> Open(uint16_t port) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    if (!text.starts_with("mem:")) return base::Fail(base::Error("bad mem endpoint"));
    // The prefix stays part of the name, since Route looks up the full "mem:..." text.
    return std::make_shared<MemEndpoint>(std::string(text));
  }
  base::Result<void> Send(std::span<const std::span<const uint8_t>> packets,
                          const EndpointPtr& endpoint) override;
  base::Result<void> SetMark(uint32_t) override { return {}; }

  // Datagrams now appear to come from `name` (roaming).
  void Rename(std::string name);
  // While held, Send waits (as on a full socket); HeldSends counts the calls waiting.
  void HoldSends(bool hold) {
    std::lock_guard l(mu_);
    hold_ = hold;
    // Receivers and held Sends wait on the same cv_, so waking just one could pick a receiver and
    // leave a Send asleep.
    cv_.notify_all();
  }
  size_t HeldSends() {
    std::lock_guard l(mu_);
    return held_;
  }
  void Deliver(const std::string& from, std::vector<uint8_t> datagram);
  size_t Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  std::vector<std::vector<uint8_t>> TakeSent() {
    std::lock_guard l(mu_);
    // Moving out leaves the log empty, so the next call returns just what was sent since; the
    // sent_ total is not reset.
    return std::move(sent_log_);
  }

 private:
  std::shared_ptr<MemNetwork> net_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  bool open_ = false;
  bool hold_ = false;
  size_t held_ = 0;
  std::deque<std::pair<std::string, std::vector<uint8_t>>> inbox_;
  size_t sent_ = 0;
  std::vector<std::vector<uint8_t>> sent_log_;
};

class MemNetwork {
 public:
  void Attach(const std::string& name, std::weak_ptr<MemTransport> t) {
    std::lock_guard l(mu_);
    // A weak pointer, because transports own the network and a strong one here would form a cycle.
    // A second Attach under a name takes the entry over.
    nodes_[name] = t;
  }
  void Detach(const std::string& name) {
    std::lock_guard l(mu_);
    nodes_.erase(name);
  }
  void Route(const std::string& from, const std::string& to, std::vector<uint8_t> d) {
    std::shared_ptr<MemTransport> t;
    {
      std::lock_guard l(mu_);
      auto it = nodes_.find(to);
      // A datagram to an unknown name is dropped silently, as with UDP, and its Send still
      // succeeds.
      if (it == nodes_.end()) return;
      t = it->second.lock();
    }
    // Called after mu_ is released: Deliver takes the transport's lock, and Open, Close and Rename
    // take the two in the opposite order.
    if (t) t->Deliver(from, std::move(d));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<MemTransport>> nodes_;
};

inline base::Result<void> MemTransport::Close() {
  std::lock_guard l(mu_);
  if (open_) net_->Detach(name_);
  open_ = false;
  cv_.notify_all();
  return {};
}

inline void MemTransport::Rename(std::string name) {
  std::lock_guard l(mu_);
  // Detach needs the old name, so it runs before the change. While closed, only name_ changes and
  // the next Open attaches it.
  if (open_) net_->Detach(name_);
  name_ = std::move(name);
  if (open_) net_->Attach(name_, weak_from_this());
}

inline base::Result<OpenResult> MemTransport::Open(uint16_t port) {
  std::lock_guard l(mu_);
  if (open_) return base::Fail(base::Error(ErrBindAlreadyOpen));
  open_ = true;
  net_->Attach(name_, weak_from_this());
  OpenResult r;
  r.port = port == 0 ? 40000 : port;
  auto self = shared_from_this();
  // The receiver holds a strong reference, so the transport lives at least as long as the receiver
  // does.
  r.receivers.push_back([self](std::span<const std::span<uint8_t>> packets, std::span<size_t> sizes,
                               std::span<EndpointPtr> eps) -> base::Result<size_t> {
    std::unique_lock l(self->mu_);
    self->cv_.wait(l, [&] { return !self->open_ || !self->inbox_.empty(); });
    // Closing wins over datagrams still queued, which ends a receive loop promptly.
    if (!self->open_) return base::Fail(base::Error(ErrNetClosed));
    size_t n = 0;
    // Takes what is there without waiting for a full batch: ten queued datagrams and eight buffers
    // give 8, then 2.
    while (n < packets.size() && !self->inbox_.empty()) {
      auto& [from, d] = self->inbox_.front();
      std::copy(d.begin(), d.end(), packets[n].begin());
      sizes[n] = d.size();
      eps[n] = std::make_shared<MemEndpoint>(from);
      self->inbox_.pop_front();
      ++n;
    }
    return n;
  });
  return r;
}

inline base::Result<void> MemTransport::Send(std::span<const std::span<const uint8_t>> packets,
                                             const EndpointPtr& endpoint) {
  // The cast gives null for a null endpoint as well as for one of another type, so both fail the
  // same way.
  auto* ep = dynamic_cast<MemEndpoint*>(endpoint.get());
  if (ep == nullptr) return base::Fail(base::Error(ErrWrongEndpointType));
  std::string from;
  {
    std::unique_lock l(mu_);
    // Counted under mu_, which is given up only if the wait blocks, so HeldSends sees just the
    // calls really waiting.
    ++held_;
    cv_.wait(l, [&] { return !hold_ || !open_; });
    --held_;
    if (!open_) return base::Fail(base::Error(ErrNetClosed));
    from = name_;
    sent_ += packets.size();
    for (auto p : packets) sent_log_.emplace_back(p.begin(), p.end());
  }
  // Routed without mu_, since Deliver locks the target: a transport sending to itself, or two
  // sending to each other, could otherwise deadlock.
  for (auto p : packets) net_->Route(from, ep->Name(), {p.begin(), p.end()});
  return {};
}

inline void MemTransport::Deliver(const std::string& from, std::vector<uint8_t> d) {
  std::lock_guard l(mu_);
  // The target may have closed after Route looked it up.
  if (!open_) return;
  inbox_.emplace_back(from, std::move(d));
  cv_.notify_all();
}

// An adapter the test feeds (Inject: packets the system "sends") and reads (Await: packets
// the device wrote).
class MemAdapter : public Adapter {
 public:
  size_t BatchSize() override { return 4; }
  base::Result<void> Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::shared_ptr<AdapterEvents> Events() override { return events_; }
  int File() override { return -1; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("mem"); }
  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !out_.empty(); });
    if (closed_) return base::Fail(base::Error(ErrAdapterClosed));
    size_t n = 0;
    while (n < bufs.size() && !out_.empty()) {
      auto& p = out_.front();
      // The packet starts at offset, but its size leaves the offset out: 24 bytes at offset 16
      // fill bytes 16 to 39 and report 24.
      std::copy(p.begin(), p.end(), bufs[n].begin() + offset);
      sizes[n++] = p.size();
      out_.pop_front();
    }
    return n;
  }
  base::Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard l(mu_);
    if (closed_) return base::Fail(base::Error(ErrAdapterClosed));
    for (auto b : bufs) in_.emplace_back(b.begin() + offset, b.end());
    cv_.notify_all();
    return bufs.size();
  }
  void Inject(std::vector<uint8_t> packet) {
    std::lock_guard l(mu_);
    out_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // The next packet the device wrote, within `limit`; empty when none came.
  std::vector<uint8_t> Await(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    // Close does not end this wait, and packets written before it can still be taken.
    if (!cv_.wait_for(l, limit, [&] { return !in_.empty(); })) return {};
    auto p = std::move(in_.front());
    in_.pop_front();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  // Named from the system's side: out_ holds injected packets for Read, in_ those the device wrote
  // for Await.
  std::deque<std::vector<uint8_t>> out_, in_;
  std::shared_ptr<AdapterEvents> events_ = std::make_shared<AdapterEvents>();
};

// A minimal IPv4 packet with the given addresses and payload.
inline std::vector<uint8_t> Ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                       std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  // Version 4 and a header of five 32-bit words, the 20 bytes allocated above.
  p[0] = 0x45;
  // Total length in network byte order, header included: a 280-byte payload makes 300, stored as 1
  // and 44.
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

}  // namespace tarn::wireguard::testing
