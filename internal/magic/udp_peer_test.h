// Test helpers: a UDP socket on 127.0.0.1 that plays a peer, the relay or a STUN server, and
// a task that runs a transport's receive function the way the WireGuard device does.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/ip_addr.h"
#include "internal/net/udp_socket.h"
#include "internal/wireguard/transport.h"

namespace tarn::magic::testing {

using Bytes = std::vector<uint8_t>;
using net::Addr;
using net::AddrPort;

inline AddrPort Loopback(uint16_t port) { return AddrPort(Addr::V4({127, 0, 0, 1}), port); }

class UdpPeer {
 public:
  // Binds 127.0.0.1 (or another IPv4 address) at the port (0: a free one).
  explicit UdpPeer(std::array<uint8_t, 4> ip = {127, 0, 0, 1}, uint16_t port = 0) {
    auto sock = net::OpenUdp({.address = Addr::V4(ip), .port = port}, "test peer");
    EXPECT_TRUE(sock) << sock.error().Text();
    if (!sock) return;
    addr_ = AddrPort(Addr::V4(ip), sock->port);
    sock_ = std::move(*sock);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const AddrPort& Addr() const { return addr_; }

  void SendTo(const AddrPort& to, std::span<const uint8_t> data) const {
    const auto sa = net::ToSockAddr(to, net::SocketFamily::kIPv4);
    ASSERT_TRUE(sa) << to.String();
    ASSERT_EQ(::sendto(sock_.fd.Get(), data.data(), data.size(), 0,
                       static_cast<const sockaddr*>(sa->Data()), sa->Size()),
              ssize_t(data.size()));
  }

  struct Datagram {
    Bytes data;
    AddrPort from;
  };
  // The next datagram, or nothing within `limit`.
  std::optional<Datagram> Recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    pollfd p{sock_.fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    Bytes buf(70000);
    net::SockAddr from;
    socklen_t len = net::SockAddr::kCapacity;
    const ssize_t n = ::recvfrom(sock_.fd.Get(), buf.data(), buf.size(), 0,
                                 static_cast<sockaddr*>(from.Data()), &len);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return Datagram{std::move(buf), net::FromSockAddr(from)};
  }
  // Every datagram already queued, without waiting.
  std::vector<Datagram> Drain() const {
    std::vector<Datagram> out;
    while (auto d = Recv(std::chrono::milliseconds(0))) out.push_back(std::move(*d));
    return out;
  }

 private:
  net::UdpSocket sock_;
  AddrPort addr_;
};

// Runs a receive function on a thread of its own and queues what it returns.
class Receiver {
 public:
  struct Packet {
    Bytes data;
    std::string endpoint;
    wireguard::EndpointPtr ep;
  };

  // Closes the transport when it goes, which ends the receive function.
  Receiver(std::shared_ptr<wireguard::Transport> transport, wireguard::ReceiveFunc fn)
      : transport_(std::move(transport)), fn_(std::move(fn)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Receiver() {
    (void)transport_->Close();
    thread_.join();
  }

  // The next packet, or nothing within `limit`.
  std::optional<Packet> Next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
    Packet p = std::move(queue_.front());
    queue_.pop_front();
    return p;
  }
  // Waits for the receive function to return an error, and gives it.
  std::optional<base::Error> Ended(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return end_.has_value(); });
    return end_;
  }

 private:
  void Run() {
    Bytes buf(69632);
    for (;;) {
      std::span<uint8_t> bufs[1] = {buf};
      size_t sizes[1] = {0};
      wireguard::EndpointPtr eps[1];
      auto got = fn_(bufs, sizes, eps);
      std::lock_guard lock(mu_);
      if (!got) {
        end_ = got.error();
        cv_.notify_all();
        return;
      }
      queue_.push_back({Bytes(buf.begin(), buf.begin() + sizes[0]), eps[0]->DstToString(), eps[0]});
      cv_.notify_all();
    }
  }

  std::shared_ptr<wireguard::Transport> transport_;
  wireguard::ReceiveFunc fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  std::optional<base::Error> end_;
  std::thread thread_;
};

}  // namespace tarn::magic::testing
