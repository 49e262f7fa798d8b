// Local: the client of the local API, one per address, used by the command line, the tray and
// the window program. Each method is one request through Call; a failed request gives the
// service's own error text when its reply carries one, "local API PATH: CODE" when it does
// not, and, when no service answered, an error of kind ErrNoService that says in a sentence
// what became of the request (nothing listens, the connection closed before an answer, no
// answer in time), with the control::Unanswered as its detail. Every request goes only to a
// listener that the system names the service's (ErrNotTheService otherwise): whatever another
// account listens with on the address while the service is down hears nothing and is not
// believed. Nothing here knows what the records mean.
//
// Thread-safety: a Local is immutable; any number of tasks may call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/snapshot.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/client/localapi/backup_view.h"
#include "internal/client/localapi/records.h"
#include "internal/client/status.h"
#include "internal/control/exit.h"
#include "internal/control/http_client.h"
#include "internal/control/service.h"

namespace tarn::client {

inline constexpr std::string_view kDefaultLocalAPI = "127.0.0.1:41821";
// The environment variable that tells the tray where the local API is.
inline constexpr std::string_view kLocalAPIEnv = "TARNEX_LOCAL_API";

// No service answered on the address: refused, unreachable, closed or out of time. The error's
// detail is the control::Unanswered that says which.
inline constexpr base::ErrorKind ErrNoService{"local API: no answer"};

// Whether the request met a service that was going away: the connection reset or closed before
// any byte of an answer, as while a service stops, or in the moment after it was killed; or
// the service answered that it is stopping.
bool MetAServiceGoingAway(const base::Error& err);

// What listens on the address runs as neither the administrator nor this program's account,
// so it is not the service: nothing is sent to it and no answer taken from it.
inline constexpr base::ErrorKind ErrNotTheService{
    "local API: what listens there runs as another user, not as the service"};

// The detail of an error the service answered with; find it with base::As.
struct ApiStatus {
  int code = 0;
};

// The limit of every request.
inline constexpr auto kLocalCallLimit = std::chrono::seconds(45);
// How much of a reply is read: 1 MiB, and 64 MiB of the task stacks.
inline constexpr size_t kLocalReplyLimit = 1 << 20;
inline constexpr size_t kStacksLimit = 64 << 20;

class Local {
 public:
  // A client of the local API at `addr` (host:port); empty: kDefaultLocalAPI.
  explicit Local(std::string addr = {});

  const std::string& Addr() const { return addr_; }

  // One request: `request`, when given, goes as the JSON body; on a 2xx reply the body is
  // decoded into `reply` when one is given (a decoding error is the error), else not read.
  // Every request says Content-Type "application/json".
  template <class Request = std::nullptr_t, class Reply = std::nullptr_t>
  base::Result<void> Call(std::string_view method, std::string_view path,
                          const Request* request = nullptr, Reply* reply = nullptr) const;

  // ---- The requests, one per route that a program of the system uses.
  base::Result<client::Status> Status() const;
  // An empty server URL lets the service choose its default.
  base::Result<client::Status> Login(std::string server_url, std::string email,
                                     std::string password, std::string device_name) const;
  // Succeeds also when the service only warns that the control server did not hear of it.
  base::Result<void> Logout() const;
  base::Result<void> Up() const;
  base::Result<void> Down() const;
  base::Result<std::vector<control::Exit>> Exits() const;
  // id 0: no public server.
  base::Result<client::Status> SetExit(int64_t id, std::string country_code,
                                       std::string city) const;
  // node id 0: via off.
  base::Result<client::Status> SetVia(uint32_t node_id) const;
  base::Result<void> SetShare(bool on) const;
  // Shared programs and the file-sharing switch (client_share.cpp).
  base::Result<client::Status> AddService(const control::Service& svc) const;
  base::Result<client::Status> RemoveService(int64_t port) const;
  base::Result<client::Status> SetFileShare(bool on) const;
  base::Result<void> Rename(std::string name) const;
  base::Result<UpdateStatus> Update() const;
  // A failed check gives only its error.
  base::Result<UpdateStatus> CheckUpdate() const;
  base::Result<void> InstallUpdate() const;
  base::Result<void> SetAutoUpdate(bool on) const;
  base::Result<void> SetRemote(bool on) const;
  base::Result<void> NewRemotePIN() const;
  base::Result<void> SetUnattended(std::string device, bool on) const;
  // The tray's remote-desktop agent: its loopback port and 16-byte token in hex.
  base::Result<void> RegisterAgent(int64_t port, std::string token) const;
  base::Result<BackupView> Backup() const;
  base::Result<BackupView> SetBackup(const BackupRequest& request) const;
  base::Result<BackupView> SetBackupStore(const StoreSettings& request) const;
  base::Result<std::vector<SourceView>> BackupSources() const;
  base::Result<std::vector<EntryView>> BackupBrowse(uint32_t source, std::string_view snapshot,
                                                    std::string_view dir) const;
  // A session with the PC of a Tarn ID and its PIN (client_remote.cpp).
  base::Result<ConnectReply> ConnectRemote(std::string tarn_id, std::string pin) const;
  base::Result<void> BackupNow() const;
  base::Result<void> BackupRestore(const RestoreRequest& request) const;
  // The snapshots of a source device (0: this PC); an empty list with an error.
  base::Result<std::vector<backup::Snapshot>> BackupSnapshots(uint32_t source) const;
  base::Result<void> BackupCancel() const;
  base::Result<void> AckBackupAlert() const;
  base::Result<void> SetAntivirusAuto(bool on) const;
  // Stops the service; it answers before it goes.
  base::Result<void> Stop() const;

  // The service's task stacks as text, at most 64 MiB of it.
  base::Result<std::string> Stacks() const;

 private:
  // The request and its reply's body; the error of a failed status as described above.
  base::Result<std::string> Send(std::string_view method, std::string_view path,
                                 std::optional<std::string> body) const;

  std::string addr_;
  std::shared_ptr<control::HttpClient> http_;
};

// The status of the service at `addr` (empty: kDefaultLocalAPI), in one request.
base::Result<client::Status> FetchStatus(std::string addr);

template <class Request, class Reply>
base::Result<void> Local::Call(std::string_view method, std::string_view path,
                               const Request* request, Reply* reply) const {
  std::optional<std::string> body;
  if constexpr (!std::is_same_v<Request, std::nullptr_t>) {
    if (request != nullptr) body = base::json::Encode(*request);
  }
  auto answer = Send(method, path, std::move(body));
  if (!answer) return base::Fail(answer.error());
  if constexpr (!std::is_same_v<Reply, std::nullptr_t>) {
    if (reply != nullptr) {
      auto decoded = base::json::Decode<Reply>(*answer);
      if (!decoded) return base::Fail(decoded.error());
      *reply = std::move(*decoded);
    }
  }
  return {};
}

}  // namespace tarn::client
