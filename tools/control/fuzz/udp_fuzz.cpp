// Fuzz target over tarnex-control's UDP responders, the relay and the STUN responder, as
// nodes and strangers reach them: the input after its first byte is a run of datagrams, each
// with its length in two bytes (big-endian) before it, sent on real sockets on loopback to
// the responder that the first byte picks. The datagrams come from a node that said a good
// hello first, so that frames from a registered sender are forwarded too. After each input
// both responders must still answer: a binding request gets its response, and the node's
// hello its acknowledgement.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/control/client.h"
#include "internal/keys/keys.h"
#include "internal/magic/stun.h"
#include "internal/net/udp_socket.h"
#include "internal/relay/frames.h"
#include "tools/control/passwords.h"
#include "tools/control/server.h"

namespace {

using namespace tarn;
using namespace tarn::controlserver;
using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1.
struct Socket {
  net::UdpSocket sock;

  Socket() {
    auto opened = net::OpenUdp({.address = net::Addr::V4({127, 0, 0, 1})}, "fuzz");
    if (!opened) __builtin_trap();
    sock = std::move(*opened);
  }
  void Send(const net::AddrPort& to, std::span<const uint8_t> data) const {
    const auto sa = net::ToSockAddr(to, sock.family);
    if (!sa) __builtin_trap();
    (void)::sendto(sock.fd.Get(), data.data(), data.size(), 0,
                   static_cast<const sockaddr*>(sa->Data()), sa->Size());
  }
  // The next datagram within `limit`.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds limit) const {
    pollfd p{sock.fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(70000);
    const ssize_t n = ::recv(sock.fd.Get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
  void Drain() const {
    while (Recv(0ms)) {
    }
  }
};

struct Harness {
  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<ControlServer> server;
  net::AddrPort relay, stun;
  std::array<uint8_t, relay::kHelloSize> hello{};
  Socket node, probe;

  Harness() {
    auto started = ControlServer::Start(
        {.args = {"--listen", "127.0.0.1:0", "--relay-listen", "127.0.0.1:0", "--stun-listen",
                  "127.0.0.1:0"},
         .log = [this](std::string_view line) {
           std::lock_guard lock(mu);
           lines.emplace_back(line);
         },
         .password_cost = TestCost()});
    if (!started) __builtin_trap();
    server = std::move(*started);
    relay = Logged("relay: listening on UDP ");
    stun = Logged("stun: listening on UDP ");
    auto reg = control::NewClient(server->URL())
                   .Register(base::Context::Background(),
                             {.anonymous = true,
                              .device_name = "pc",
                              .public_key = keys::NewPrivateKey()->Public().String(),
                              .os = "linux",
                              .version = "1.0.0"});
    if (!reg) __builtin_trap();
    auto token = base::HexDecode(reg->relay.token);
    relay::Token t{};
    if (!token || token->size() != t.size()) __builtin_trap();
    std::copy(token->begin(), token->end(), t.begin());
    hello = relay::EncodeHello(reg->node.id, t);
  }

  net::AddrPort Logged(std::string_view prefix) {
    std::lock_guard lock(mu);
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) {
        if (auto ap = net::ParseAddrPort(line.substr(prefix.size()))) return *ap;
      }
    }
    __builtin_trap();
  }

  // Whether the relay acknowledges the node's hello from the probe socket, and the STUN
  // responder answers its binding request.
  bool BothAnswer() const {
    probe.Drain();
    probe.Send(relay, hello);
    auto ack = probe.Recv(5s);
    if (!ack || !relay::DecodeHelloAck(*ack)) return false;
    auto request = magic::NewBindingRequest();
    if (!request) return false;
    probe.Send(stun, request->bytes);
    auto answer = probe.Recv(5s);
    if (!answer) return false;
    auto response = magic::ParseBindingResponse(*answer);
    return response && response->tx == request->tx;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const net::AddrPort& to = data[0] % 2 == 0 ? h.relay : h.stun;
  h.node.Drain();
  h.node.Send(h.relay, h.hello);
  for (size_t at = 1; at + 2 <= size;) {
    const size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
    h.node.Send(to, {data + at + 2, n});
    at += 2 + n;
  }
  if (!h.BothAnswer()) __builtin_trap();
  return 0;
}
