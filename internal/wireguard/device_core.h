// The device's insides, shared by the files that make it up: device.cpp (life cycle and
// threads), send.cpp, receive.cpp, handshake.cpp, config.cpp and peer.cpp. Not part of the
// package's surface.
//
// Threads: one adapter reader, one sender, one adapter writer, the crypto workers, one
// handshake task, one task per receive function and one for adapter events.
// Lock order: ipc_mu_ (one configuration operation at a time), state_mu_ (up, down, closed,
// port, fwmark), static_mu_ (our key pair), peers_mu_ (the peer table), then a peer's own
// locks; the queues' and tables' locks are leaves. A member named ...Locked expects its
// caller to hold state_mu_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/task.h"
#include "internal/wireguard/adapter.h"
#include "internal/wireguard/allowedips.h"
#include "internal/wireguard/constants.h"
#include "internal/wireguard/cookie.h"
#include "internal/wireguard/device.h"
#include "internal/wireguard/index_table.h"
#include "internal/wireguard/messages.h"
#include "internal/wireguard/noise.h"
#include "internal/wireguard/peer.h"
#include "internal/wireguard/peer_table.h"
#include "internal/wireguard/queueing.h"
#include "internal/wireguard/ratelimiter.h"
#include "internal/wireguard/transport.h"

namespace tarn::wireguard {

struct PeerSection;
struct SetRun;

class DeviceCore : public std::enable_shared_from_this<DeviceCore> {
 public:
  DeviceCore(std::shared_ptr<Adapter> adapter, std::shared_ptr<Transport> transport,
             DeviceOptions options);
  ~DeviceCore();

  void Start();
  base::Result<void> Up();
  base::Result<void> Down();
  void Close();

  base::Result<void> IpcSet(std::string_view text);
  base::Result<std::string> IpcGet();

  // Logging.
  template <class... A>
  void Verbose(fmt::format_string<const A&...> f, const A&... args) {
    base::Logf(logger_.verbose, f, args...);
  }
  template <class... A>
  void Errorf(fmt::format_string<const A&...> f, const A&... args) {
    base::Logf(logger_.error, f, args...);
  }

  base::Clock& Clock() { return clock_; }
  IndexTable& Indices() { return indices_; }
  ElementPool& OutboundPool() { return outbound_pool_; }
  bool IsUp() const { return up_.load(std::memory_order_acquire); }

  // Outbound jobs of a peer's staged packets, counters already taken from the keypair.
  void QueueOutbound(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& keypair,
                     Element* const* elems, size_t n);
  // Asks the handshake task for an initiation to the peer.
  void QueueInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  // Sends one handshake datagram to the peer's endpoint and counts it.
  void SendHandshakeDatagram(Peer& peer, std::span<const uint8_t> datagram);

 private:
  friend class Device;

  // device.cpp
  void StartReceivers(std::vector<ReceiveFunc> receivers);
  void StopReceivers();
  // keep_port: without a configured port, open on the one bound before.
  base::Result<void> UpLocked(bool keep_port = false);
  void DownLocked();
  void EventsLoop();
  void CryptoWorker();

  // send.cpp
  void ReadAdapterLoop();
  void SendLoop();
  void Encrypt(Job& job);

  // receive.cpp
  void ReceiveLoop(ReceiveFunc receive);
  void Decrypt(Job& job);
  void WriteAdapterLoop();

  // handshake.cpp
  void HandshakeLoop();
  void HandleHandshakeMessage(HandshakeWork& work);
  void HandleInitiation(const MessageInitiation& msg, const EndpointPtr& from);
  void HandleResponse(const MessageResponse& msg, const EndpointPtr& from);
  void HandleCookieReply(const MessageCookieReply& msg);
  void DoSendInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  // Whether a handshake message may go on: mac1 valid and, under load, mac2 valid and the
  // source within its rate; under load without mac2 it answers with a cookie reply.
  bool AdmitHandshake(std::span<const uint8_t> msg, uint32_t sender, const EndpointPtr& from);
  bool UnderLoad();

  // config.cpp: one set text's lines go to SetDeviceKey until the first public_key, and
  // from there to SetPeerKey for the peer section each public_key begins.
  base::Result<void> ApplySetLines(SetRun& run, std::string_view text);
  base::Result<void> SetDeviceKey(SetRun& run, std::string_view key, std::string_view value);
  PeerSection BeginPeerSection(const Key& key);
  // The section's peer, made now (or taken back from the replaced ones) unless the section is
  // update_only, removed or our own key.
  std::shared_ptr<Peer> SectionPeer(SetRun& run);
  // A replaced peer back in the table, last, without its allowed IPs.
  std::shared_ptr<Peer> TakeBack(std::shared_ptr<Peer> peer);
  void EndPeerSection(SetRun& run);
  base::Result<void> SetPeerKey(SetRun& run, std::string_view key, std::string_view value);
  base::Result<void> SetPrivateKey(const Key& key);
  // After a new private key: the peer's sessions and running handshake end. Under static_mu_.
  void Rekey(Peer& peer);
  base::Result<void> SetListenPort(uint16_t port);
  base::Result<void> SetFwmark(uint32_t mark);
  std::shared_ptr<Peer> NewPeer(const Key& public_key);
  std::shared_ptr<Peer> PeerByKey(const Key& key);
  void RemovePeer(const Key& key);
  void RemoveAllPeers();
  // Drops what a peer that left the table still holds: its allowed IPs, timers and keys.
  void Forget(Peer& peer);

  base::Clock& clock_;
  Logger logger_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<Transport> transport_;
  size_t workers_count_;

  std::mutex ipc_mu_;
  std::mutex state_mu_;
  std::shared_mutex static_mu_;
  StaticIdentity identity_;
  AllowedIPs allowed_ips_;
  std::atomic<bool> up_{false};
  bool closed_ = false;
  uint16_t listen_port_ = 0;
  uint16_t bound_port_ = 0;
  uint32_t fwmark_ = 0;
  std::atomic<int> mtu_{kDefaultMTU};

  std::shared_mutex peers_mu_;
  PeerTable peers_;

  IndexTable indices_;
  CookieChecker cookie_checker_;
  Ratelimiter ratelimiter_;
  std::atomic<int64_t> under_load_until_ns_{0};

  ElementPool outbound_pool_;
  ElementPool inbound_pool_;
  JobPool jobs_;
  WorkQueue work_;
  OrderedQueue send_queue_;
  OrderedQueue write_queue_;
  HandshakeQueue handshakes_;

  // The device's own tasks, grouped by the order Close ends them in: first the tasks that
  // make jobs, then the crypto workers that finish them, then those that take them.
  std::vector<base::Task> producer_tasks_;
  std::vector<base::Task> crypto_tasks_;
  std::vector<base::Task> consumer_tasks_;
  std::vector<base::Task> receivers_;
  base::Context events_ctx_;
  base::CancelFn stop_events_;
};

}  // namespace tarn::wireguard
