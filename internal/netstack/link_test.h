// Test helpers: interfaces joined back to back through queues, each with a task that carries
// packets across, and a collector for what an interface sends.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "internal/netstack/interface.h"
#include "internal/netstack/network.h"
#include "internal/netstack/packet_queue.h"

namespace tarn::netstack::testing {

inline net::Addr A4(const char* text) { return *net::ParseAddr(text); }
inline net::AddrPort AP(const char* text) { return *net::ParseAddrPort(text); }

// Carries what one side sends to a sink, on its own thread, until stopped.
class Pump {
 public:
  explicit Pump(std::function<void(base::Bytes)> sink)
      : queue_(std::make_shared<PacketQueue>(4096)), thread_([q = queue_, sink = std::move(sink)] {
          while (auto p = q->Pop()) sink(std::move(*p));
        }) {}
  ~Pump() {
    queue_->Close();
    thread_.join();
  }
  // An output function for an interface: queues the packet unless the link is cut.
  Interface::OutputFn Output() {
    return [q = queue_, cut = cut_](base::Bytes p) {
      if (!*cut) q->TryPush(std::move(p));
    };
  }
  void Cut(bool cut) { *cut_ = cut; }

 private:
  std::shared_ptr<PacketQueue> queue_;
  std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Two interfaces, each receiving what the other sends.
struct Wire {
  Wire(const char* a, const char* b, int mtu = 1420)
      : to_b([this](base::Bytes p) {
          if (auto i = ib) i->Inject(p);
        }),
        to_a([this](base::Bytes p) {
          if (auto i = ia) i->Inject(p);
        }) {
    ia = *Interface::Create({A4(a), mtu, to_b.Output()});
    ib = *Interface::Create({A4(b), mtu, to_a.Output()});
    na = std::make_shared<Network>(ia);
    nb = std::make_shared<Network>(ib);
  }
  ~Wire() {
    ia->Close();
    ib->Close();
  }
  // Declared first so that the pumps stop before these go.
  std::shared_ptr<Interface> ia, ib;
  std::shared_ptr<Network> na, nb;
  Pump to_b, to_a;
};

}  // namespace tarn::netstack::testing
