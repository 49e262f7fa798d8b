// The inner records of remote desktop in the daemon (control.h): the running listener,
// a viewer being admitted, a viewer's agent slot and an outgoing session, with the small text
// rules they share. Only the feature's own files include this.
//
// Thread-safety: as each record says.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/stream.h"
#include "internal/base/time.h"
#include "internal/client/remote/control.h"
#include "internal/control/node.h"
#include "internal/control/session.h"
#include "internal/remote/writer.h"

namespace tarn::client {

// The text without any white space, also between the characters.
std::string RemoveSpace(std::string_view s);
// Equal under Unicode case folding (simple folding, code point by code point).
bool EqualFold(std::string_view a, std::string_view b);
// The first peer named by the device text: its decimal id, its name (any case) or its mesh
// address; null when none is.
const control::Node* FindPeer(const std::vector<control::Node>& peers, std::string_view device);

// The listener while the mesh is up. The members after `mu` are guarded by it.
struct RemoteControl::Listener {
  // A place for one more connection from the viewer's address; false when the listener, or
  // that address, has as many connections as it serves at once.
  bool TakePlace(const std::string& address);
  void GivePlace(const std::string& address);

  base::Context ctx = base::Context::Background();
  base::CancelFn cancel;
  base::Context done = base::Context::Background();  // ended once the listener's task has finished
  base::CancelFn mark_done;
  std::mutex mu;
  int64_t active = 0;
  size_t connections = 0;
  std::map<std::string, size_t> by_address;  // connections by the viewer's address
};

// What admission found out about one connection.
struct RemoteControl::Viewer {
  control::Node node;
  std::optional<control::Session> session;  // the guest session that admits it
  bool guest = false;
  bool unattended = false;
  bool remote_on = false;
};

// The agent a viewer is attached to; all members under `mu_`. Writes to the attached agent go
// through its one Writer, after the lock is released.
class RemoteControl::AgentSlot {
 public:
  // Attaches a new agent and replays the viewer's last display size to it; false (and the
  // stream closed) once the viewer has ended.
  bool Set(std::shared_ptr<base::Stream> stream);
  std::pair<std::shared_ptr<base::Stream>, int> Get();
  bool Ended();
  // Sends to the attached agent; false when none is attached or the write fails.
  bool Write(remote::MsgType type, base::ByteView payload);
  // Detaches the stream when it is still the one of `gen`, and closes it.
  void Drop(const std::shared_ptr<base::Stream>& stream, int gen);
  void Close();

 private:
  std::mutex mu_;
  std::shared_ptr<base::Stream> a_;
  std::shared_ptr<remote::Writer> w_;
  int gen_ = 0;
  std::optional<base::Bytes> view_;
  bool closed_ = false;
};

// One session this PC opened by Tarn ID; the members from `pin` on change under the remote lock.
struct RemoteControl::OutSession {
  control::Session sess;
  // Secret: answers the other PC's first PIN prompt, once. The other PC makes a new PIN when
  // one is used, so a later view's prompt goes to the person.
  std::string pin;
  int conns = 0;
  bool used = false;
  bool ended = false;
  std::string why;
  base::Context stop = base::Context::Background();  // ends when the session ends
  base::CancelFn close_stop;
  base::MonoTime created;
};

// A guest viewer being watched. A sync that leaves its session no longer live cuts it
// through `cut` (with `why`, under the remote lock) and waits on `told`: the daemon removes
// the guest's peer after the sync, and the goodbye must go while the peer still carries it.
struct RemoteControl::GuestWatch {
  std::string why;
  base::Context cut = base::Context::Background();
  base::CancelFn do_cut;
  base::Context told = base::Context::Background();  // ends once the watch has said goodbye
  base::CancelFn done_telling;
};

}  // namespace tarn::client
