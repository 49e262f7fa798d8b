/*
 * Binds the socket, then runs one accept task and one task per connection, which share a State
 * through shared_ptr. A connection task takes finished requests from its UapiRequestReader, passes
 * each to Answer, which calls the device, and writes the reply; it receives more bytes only when
 * no finished request is left. The mutex guards the closed flag and the lists of connections and
 * tasks. Close raises that flag first, then ends the accept task, then the connections, so none
 * can be added behind its back.
 */
#include "internal/wireguard/uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "internal/base/closable_fd.h"
#include "internal/base/system_error.h"
#include "internal/base/task.h"
#include "internal/base/unique_fd.h"
#include "internal/wireguard/uapi_request.h"

namespace tarn::wireguard {
namespace {

bool MakeAddress(const std::string& path, sockaddr_un& sun) {
  std::memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the memset has already put there: with
  // the 108 bytes Linux gives sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof sun.sun_path) return false;
  std::memcpy(sun.sun_path, path.data(), path.size());
  return true;
}

// Whether something answers on the socket path.
bool Alive(const std::string& path) {
  sockaddr_un sun;
  if (!MakeAddress(path, sun)) return false;
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.Valid()) return false;
  // A socket file left by a process that has ended refuses the connection, so only a listening
  // server makes this true. The probe connection closes again on return.
  return ::connect(s.Get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
}

// A listening socket at `path` that only root can ever connect to: bound under a temporary
// name, made 0600, and only then renamed into place.
base::Result<base::UniqueFd> ListenPrivately(const std::string& path) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  sockaddr_un sun;
  // The longer temporary name is what must fit, so the limit on `path` is tighter than the
  // system's: with process id 1234 the suffix ".tmp1234" takes 8 characters and leaves 99 for
  // `path`.
  if (!MakeAddress(tmp, sun)) return base::Fail(base::Error("uapi: socket path too long: " + path));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Fail(base::ErrnoError("uapi: socket"));
  ::unlink(tmp.c_str());
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
      ::chmod(tmp.c_str(), 0600) != 0 || ::listen(fd.Get(), 16) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError("uapi: listen on " + path, err));
  }
  return fd;
}

// Sends all of `data`, however little each send takes: if 60 of 100 bytes go out, the next round
// offers the other 40. A full send buffer waits for room; false means the connection closed or
// failed, perhaps with part of the data sent. MSG_NOSIGNAL turns a vanished client into an error
// instead of a SIGPIPE, which by default would end the process.
bool WriteAll(const base::ClosableFd::Use& use, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(use.Fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!use.Wait(POLLOUT)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

struct UapiServer::State : std::enable_shared_from_this<UapiServer::State> {
  std::string path;
  std::shared_ptr<Device> device;
  base::LogFn log;
  size_t max_request_bytes = 0;
  std::unique_ptr<base::ClosableFd> listener;
  base::Task accept_task;
  std::mutex mu;
  bool closed = false;
  // Entries of finished connections stay here and in conn_tasks until the next accept prunes them.
  std::vector<std::shared_ptr<base::ClosableFd>> conns;
  std::vector<base::Task> conn_tasks;

  void AcceptLoop();
  void Serve(std::shared_ptr<base::ClosableFd> conn);
  std::string Answer(const UapiRequest& request);
};

std::string UapiSocketPath(std::string_view interface_name) {
  return fmt::format("/var/run/wireguard/{}.sock", interface_name);
}

base::Result<std::unique_ptr<UapiServer>> UapiServer::Listen(std::string path,
                                                             std::shared_ptr<Device> device,
                                                             base::LogFn log,
                                                             size_t max_request_bytes) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // Only a directory made here gets its mode set; an existing one keeps its own. The chmod makes
  // the mode independent of the umask.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::ErrnoError("uapi: create " + dir.string(), ec.value()));
    ::chmod(dir.c_str(), 0755);
  }
  // symlink_status does not follow links, so a dangling link at the path also counts as present
  // and is removed.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    if (Alive(path)) return base::Fail(base::ErrnoError("uapi: " + path, EADDRINUSE));
    std::filesystem::remove(path, ec);
  }
  auto fd = ListenPrivately(path);
  if (!fd) return base::Fail(fd.error());
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->device = std::move(device);
  state->log = std::move(log);
  state->max_request_bytes = max_request_bytes;
  state->listener = std::make_unique<base::ClosableFd>(fd->Release());
  // Started last, since AcceptLoop reads the fields set above. The captured pointer keeps the
  // State alive while the task runs.
  state->accept_task = base::StartTask("wg uapi", [state] { state->AcceptLoop(); });
  return std::unique_ptr<UapiServer>(new UapiServer(state));
}

UapiServer::UapiServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

UapiServer::~UapiServer() { Close(); }

const std::string& UapiServer::Path() const { return state_->path; }

void UapiServer::Close() {
  std::vector<std::shared_ptr<base::ClosableFd>> conns;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    conns = state_->conns;
  }
  (void)state_->listener->Close();
  // Waited for without holding the mutex, which AcceptLoop may need to finish its current round.
  // The connection tasks are moved out under the lock and likewise waited for outside it.
  state_->accept_task.Wait();
  for (auto& c : conns) (void)c->Close();
  std::vector<base::Task> tasks;
  {
    std::lock_guard lock(state_->mu);
    tasks = std::move(state_->conn_tasks);
  }
  for (auto& t : tasks) t.Wait();
  ::unlink(state_->path.c_str());
}

void UapiServer::State::AcceptLoop() {
  for (;;) {
    auto use = listener->Enter();
    if (!use) return;
    int c = ::accept4(use.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      // Nothing to accept, an interrupted call or a client that gave up early is routine, so it is
      // not logged.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        if (!use.Wait(POLLIN)) return;
        continue;
      }
      base::Logf(log, "{}", base::ErrnoError("uapi: accept"));
      if (!use.Wait(POLLIN)) return;
      continue;
    }
    auto conn = std::make_shared<base::ClosableFd>(c);
    std::lock_guard lock(mu);
    // Close copies the connection list under this mutex when it sets the flag; a connection added
    // after that would be missing from the copy, and Close would wait for a task nobody told to
    // stop.
    if (closed) return;
    std::erase_if(conn_tasks, [](const base::Task& t) { return t.Done(); });
    std::erase_if(conns, [](const std::shared_ptr<base::ClosableFd>& f) { return f->Closed(); });
    conns.push_back(conn);
    auto self = shared_from_this();
    conn_tasks.push_back(base::StartTask("wg uapi conn", [self, conn] { self->Serve(conn); }));
  }
}

// Turns one request into its full reply text. Device failures become an errno line, so the
// connection survives them; an unknown operation gets EINVAL.
std::string UapiServer::State::Answer(const UapiRequest& request) {
  if (request.op == "get=1") {
    auto text = device->IpcGet();
    if (!text) return fmt::format("errno={}\n\n", IpcErrnoOf(text.error()));
    return *text + "errno=0\n\n";
  }
  if (request.op == "set=1") {
    auto r = device->IpcSet(request.body);
    if (!r) {
      base::Logf(log, "uapi: set: {}", r.error());
      return fmt::format("errno={}\n\n", IpcErrnoOf(r.error()));
    }
    return "errno=0\n\n";
  }
  return fmt::format("errno={}\n\n", EINVAL);
}

void UapiServer::State::Serve(std::shared_ptr<base::ClosableFd> conn) {
  UapiRequestReader reader(max_request_bytes);
  char chunk[1 << 16];
  for (;;) {
    // Buffered requests go first, so a client that sends several in one write gets its answers in
    // order without another receive.
    if (auto request = reader.Next()) {
      std::string answer = Answer(*request);
      auto use = conn->Enter();
      if (!use || !WriteAll(use, answer)) break;
      // After an unknown operation the client still gets its error reply, but the connection ends.
      if (request->op != "get=1" && request->op != "set=1") break;
      continue;
    }
    auto use = conn->Enter();
    if (!use) break;
    ssize_t n = ::recv(use.Fd(), chunk, sizeof chunk, 0);
    if (n > 0) {
      // Append runs only once Next has found nothing more, so requests already answered do not
      // count towards the limit.
      if (!reader.Append(std::string_view(chunk, size_t(n)))) {
        base::Logf(log, "uapi: a request is longer than {} bytes; closing the connection",
                   max_request_bytes);
        break;
      }
      continue;
    }
    // The client has finished sending; an incomplete request still in the reader is dropped
    // unanswered.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!use.Wait(POLLIN)) break;
      continue;
    }
    break;
  }
  (void)conn->Close();
}

}  // namespace tarn::wireguard
