// Helpers for tests of devices on real networks: a UDP transport that stands for a peer's
// network (WatchedTransport), and one value of a device's configuration text.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/wireguard/device.h"
#include "internal/wireguard/udp_transport.h"

namespace tarn::wireguard::testing {

struct SeenDatagram {
  net::AddrPort source;
  size_t size = 0;
};

// Notes the source and size of every datagram that arrives and, while a list of accepted
// sources is set, passes only the datagrams from those to the device (as a peer behind a
// strict firewall would). Safe from any thread.
class WatchedTransport : public Transport {
 public:
  size_t BatchSize() override { return inner_.BatchSize(); }
  base::Result<void> Close() override { return inner_.Close(); }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    return inner_.ParseEndpoint(text);
  }
  base::Result<void> Send(std::span<const std::span<const uint8_t>> packets,
                          const EndpointPtr& endpoint) override {
    return inner_.Send(packets, endpoint);
  }
  base::Result<void> SetMark(uint32_t mark) override { return inner_.SetMark(mark); }

  base::Result<OpenResult> Open(uint16_t port) override {
    auto opened = inner_.Open(port);
    if (!opened) return opened;
    for (ReceiveFunc& fn : opened->receivers) {
      fn = [this, inner = std::move(fn)](std::span<const std::span<uint8_t>> packets,
                                         std::span<size_t> sizes,
                                         std::span<EndpointPtr> eps) -> base::Result<size_t> {
        for (;;) {
          auto n = inner(packets, sizes, eps);
          if (!n) return n;
          size_t kept = 0;
          for (size_t i = 0; i < *n; ++i) {
            if (!Note(static_cast<const UdpEndpoint&>(*eps[i]).Dst(), sizes[i])) continue;
            if (kept != i) {
              std::copy_n(packets[i].begin(), sizes[i], packets[kept].begin());
              sizes[kept] = sizes[i];
              eps[kept] = eps[i];
            }
            ++kept;
          }
          if (kept > 0) return kept;
        }
      };
    }
    return opened;
  }

  // From now on only these sources reach the device; an empty list lets every source in.
  void Accept(std::vector<net::AddrPort> sources) {
    std::lock_guard lock(mu_);
    accepted_ = std::move(sources);
  }

  // Waits until a datagram that fits `match` has arrived, counting from the `from`th one;
  // false after `limit`.
  template <class F>
  bool AwaitSeen(F&& match, size_t from = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return from < seen_.size() &&
             std::any_of(seen_.begin() + ptrdiff_t(from), seen_.end(), match);
    });
  }

  size_t SeenCount() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

  std::vector<SeenDatagram> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Notes a datagram; true when it may pass.
  bool Note(const net::AddrPort& source, size_t size) {
    std::lock_guard lock(mu_);
    seen_.push_back({source, size});
    changed_.notify_all();
    return accepted_.empty() || std::ranges::find(accepted_, source) != accepted_.end();
  }

  UdpTransport inner_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<net::AddrPort> accepted_;
  std::vector<SeenDatagram> seen_;
};

// The value of `key` in the device's configuration text (its first line with that key);
// empty when there is none.
inline std::string ConfigValue(Device& d, const std::string& key) {
  auto text = d.IpcGet();
  if (!text) return "";
  size_t at = text->starts_with(key + "=") ? 0 : text->find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += (at == 0 ? 0 : 1) + key.size() + 1;
  return text->substr(at, text->find('\n', at) - at);
}

}  // namespace tarn::wireguard::testing
