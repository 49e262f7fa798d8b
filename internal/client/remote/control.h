// Remote desktop in the daemon: whether other devices may view and control this PC, the PIN a
// viewer types (its salted proof goes to the control server), unattended grants, the tray
// agent's registration, the listener on TCP 41823 of the mesh address that admits viewers and
// relays them to a screen agent, the sessions by Tarn ID and the guests they bring, and this
// PC's own outgoing sessions with the bridge between the local web page's WebSocket and the
// other PC's listener.
//
// Thread-safety: every public member may be called from any task. `mu_` (the remote lock)
// guards the PIN, the tray registration, the listener handle and the outgoing sessions; it is
// never held while the host is called (the host takes the state lock), nor across a network
// call or a wait. The listener's viewer count has its own lock. Every task the feature starts
// is counted, and Stop returns once all of them have ended.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/stream.h"
#include "internal/base/time.h"
#include "internal/client/feature.h"
#include "internal/client/remote/view_route.h"
#include "internal/platform/account.h"
#include "internal/remote/writer.h"

namespace tarn::remote {
class ConsoleAgent;
}

namespace tarn::client {

// The port of every PC's remote-desktop listener on its mesh address.
inline constexpr uint16_t kRemotePort = 41823;

// An opened screen agent: its stream and the payload of its MsgHello.
struct RemoteControlAgent {
  std::shared_ptr<base::Stream> stream;
  base::Bytes hello;
};

// checkPIN's answers.
enum class PINCheck { kWrong, kRight, kRenewed };

class RemoteControl : public RemoteDesktop, public std::enable_shared_from_this<RemoteControl> {
 public:
  explicit RemoteControl(const FeatureEnv& env);
  ~RemoteControl() override;

  // Feature.
  void Start(const base::Context& ctx) override;
  void Stop() override;
  void AddRoutes(ApiRoutes& routes) override;  // routes.cpp

  // MeshService: the listener on the mesh address.
  void StartServing(const State& st, const net::Addr& mesh_ip) override;
  void StopServing() override;

  // RemoteDesktop.
  void EndAllOut() override;
  std::vector<control::Session> MergeSessions(std::vector<control::Session> from_server) override;
  std::optional<control::PINProof> PinProof() override;
  RemoteStatus View(const State* st) override;

  // ---- Settings (settings.cpp).
  base::Result<void> SetRemote(bool enabled);
  void NewRemotePIN();
  base::Result<void> SetUnattended(std::string_view device, bool enabled);
  // The tray agent of `account` (the caller's) listens on the loopback port: the token goes
  // only to a connection that the system says is that account's.
  base::Result<void> RegisterAgent(int64_t port, std::string_view token,
                                   platform::AccountID account);
  bool TrayFresh();
  // Drops the tray's registration of `port`, whose agent has gone.
  void ForgetTray(int64_t port);
  PINCheck CheckPIN(std::string_view typed);

  // ---- Outgoing sessions (outgoing.cpp).
  base::Result<control::Session> ConnectRemote(const base::Context& ctx, std::string_view tarn_id,
                                               std::string_view pin);
  // Connects to the other PC's listener and gives the bridge that serves the page's stream.
  base::Result<ViewBridgeFn> OpenView(const base::Context& ctx, uint32_t peer_id,
                                      int64_t session_id);
  // Open view bridges (this PC viewing others); admitted viewers of this PC.
  int32_t Viewing() const { return viewing_.load(); }
  int64_t Active();
  // A view of this PC's user or an admitted viewer (the updater waits for its end).
  bool InUse() override { return Viewing() > 0 || Active() > 0; }

 private:
  struct OutSession;
  struct Listener;
  class AgentSlot;
  struct Viewer;
  struct GuestWatch;

  // ---- Tasks.
  // Starts a counted task; false (and fn not run) once Stop has begun or when no thread can
  // be started.
  bool Go(std::string name, std::function<void()> fn);
  base::Context FeatureContext();
  // Streams closed when the feature stops, so that the tasks reading them end.
  uint64_t Track(std::shared_ptr<base::Stream> stream);
  void Untrack(uint64_t id);

  // ---- Settings.
  void SetPINLocked();
  void WakeSyncSoon();

  // ---- Listener and admission (listener.cpp).
  void Serve(std::shared_ptr<Listener> l, std::string mesh_ip);
  void Bridge(std::shared_ptr<Listener> l, std::shared_ptr<base::Stream> conn);
  std::optional<Viewer> Identify(const std::string& address);
  // The PIN dialogue; `named` takes the session the viewer names, if it names one.
  bool AskPIN(const std::shared_ptr<base::Stream>& conn, const std::shared_ptr<remote::Writer>& w,
              const std::string& display, const std::string& address, int64_t& named);
  std::optional<std::string> ReadPIN(const std::shared_ptr<base::Stream>& conn,
                                     const std::shared_ptr<remote::Writer>& w, int64_t& named);
  // The pause of a viewer PC after its wrong PINs; false when the feature stops meanwhile.
  bool WaitPINPause(const std::string& address);
  void NoteWrongPIN(const std::string& address);
  void ForgetWrongPINs(const std::string& address);

  // ---- Agents and relays (relay.cpp).
  base::Result<RemoteControlAgent> OpenAgent(const std::string& viewer_name);
  bool WaitMoved(remote::ConsoleAgent& agent);
  base::Result<void> PressSAS(const std::string& viewer_device);
  void RelayViewer(const std::shared_ptr<base::Stream>& conn, AgentSlot& slot, remote::Writer& w,
                   const std::string& viewer_device);
  void FollowAgent(AgentSlot& slot, remote::Writer& w, const std::string& viewer_name);
  // Cuts a guest viewer with a goodbye when its session ends or its time runs out; returns
  // without a word when `stop` ends first.
  void WatchGuest(int64_t id, const base::Context& stop, remote::Writer& w,
                  const std::string& display);
  // Why the guest's session is to be cut; empty when `stop` ended first.
  std::string WatchSession(int64_t id, const base::Context& stop, GuestWatch& watch);

  // ---- Sessions (sessions.cpp).
  // A live session of a guest viewing this PC from the address: the first.
  std::optional<control::Session> GuestViewer(const std::string& address);
  // The same, waiting a little for a sync to bring it: a guest may dial as soon as the control
  // server has made its session, before this PC has heard of it.
  std::optional<control::Session> AwaitGuestViewer(const std::string& address);
  // The live session of a guest's view from the address: the one its viewer named (0: none
  // named, the first), waiting a little for a sync to bring it; none when it does not come.
  std::optional<control::Session> ViewersSession(const std::string& address, int64_t named);
  std::vector<SessionStatus> SessionStatuses();
  // The first live session that `fits`, waiting up to kNamedSessionWait for the syncs that may
  // bring it (the first asked for at once); none when it does not come.
  std::optional<control::Session> AwaitSession(
      const std::function<bool(const control::Session&, base::Time now)>& fits);

  // ---- Outgoing (outgoing.cpp).
  std::shared_ptr<OutSession> AddOut(std::string pin, const control::Session& sess);
  void BeatLoop(std::shared_ptr<OutSession> out);
  void EndOut(const std::shared_ptr<OutSession>& out, const std::string& why);
  base::Result<std::shared_ptr<base::Stream>> DialRetry(const base::Context& ctx,
                                                        const std::string& ip,
                                                        const std::shared_ptr<OutSession>& out);
  void CloseView(const std::shared_ptr<OutSession>& out);
  void ViewBridge(std::shared_ptr<base::Stream> page, std::shared_ptr<base::Stream> conn,
                  std::shared_ptr<OutSession> out);

  FeatureHost& host_;
  const Config& cfg_;

  std::mutex mu_;  // the remote lock
  int64_t tray_port_ = 0;
  std::array<uint8_t, 16> tray_token_{};
  platform::AccountID tray_account_ = 0;
  base::MonoTime tray_at_;
  std::string pin_;  // secret, shown to the user at this PC only
  std::string salt_;
  int wrong_ = 0;
  std::shared_ptr<Listener> listener_;
  std::map<int64_t, std::shared_ptr<OutSession>> outs_;
  struct WrongPINs {
    base::Duration pause{};
    base::MonoTime next_try;
  };
  std::map<std::string, WrongPINs> wrong_by_pc_;  // by the viewer's mesh address
  std::multimap<int64_t, std::shared_ptr<GuestWatch>> guest_watches_;  // by session id
  bool mesh_up_ = false;

  std::atomic<int32_t> viewing_{0};

  // The feature's tasks.
  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  int running_ = 0;
  bool stopping_ = false;
  std::map<uint64_t, std::shared_ptr<base::Stream>> live_;
  uint64_t next_live_ = 0;
  std::optional<base::Context> ctx_;
  base::CancelFn cancel_;
};

std::shared_ptr<RemoteDesktop> NewRemoteControl(const FeatureEnv& env);

}  // namespace tarn::client
