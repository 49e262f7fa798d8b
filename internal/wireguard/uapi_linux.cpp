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

#include "internal/base/task.h"
#include "internal/base/closable_fd.h"

namespace tarn::wireguard {
namespace {

constexpr size_t kMaxRequest = 64 << 20;

base::Error SysError(std::string_view what, int err) {
  return base::Error(fmt::format("uapi: {}: {}", what, std::strerror(err)));
}

bool MakeAddress(const std::string& path, sockaddr_un& sun) {
  std::memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  if (path.size() >= sizeof sun.sun_path) return false;
  std::memcpy(sun.sun_path, path.data(), path.size());
  return true;
}

// Whether something answers on the socket path.
bool Alive(const std::string& path) {
  sockaddr_un sun;
  if (!MakeAddress(path, sun)) return false;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
  ::close(s);
  return ok;
}

bool WriteAll(const base::ClosableFd::Use& use, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL);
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
  std::unique_ptr<base::ClosableFd> listener;
  base::Task accept_task;
  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<base::ClosableFd>> conns;
  std::vector<base::Task> conn_tasks;

  void AcceptLoop();
  void Serve(std::shared_ptr<base::ClosableFd> conn);
  std::string Answer(std::string_view op, std::string_view body);
};

std::string UapiSocketPath(std::string_view interface_name) {
  return fmt::format("/var/run/wireguard/{}.sock", interface_name);
}

base::Result<std::unique_ptr<UapiServer>> UapiServer::Listen(std::string path,
                                                             std::shared_ptr<Device> device,
                                                             base::LogFn log) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail(base::Error(fmt::format("uapi: create {}: {}", dir.string(), ec.message())));
    ::chmod(dir.c_str(), 0755);
  }
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    if (Alive(path)) return base::Fail(SysError(path, EADDRINUSE));
    std::filesystem::remove(path, ec);
  }
  sockaddr_un sun;
  // Bound under a temporary name and renamed once it is 0600, so nobody but root can ever
  // connect to it.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  if (!MakeAddress(tmp, sun)) return base::Fail(base::Error("uapi: socket path too long: " + path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("socket", errno));
  ::unlink(tmp.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
      ::chmod(tmp.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(SysError("listen on " + path, err));
  }
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->device = std::move(device);
  state->log = std::move(log);
  state->listener = std::make_unique<base::ClosableFd>(fd);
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
    int c = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        if (!use.Wait(POLLIN)) return;
        continue;
      }
      base::Logf(log, "uapi: accept: {}", std::strerror(errno));
      if (!use.Wait(POLLIN)) return;
      continue;
    }
    auto conn = std::make_shared<base::ClosableFd>(c);
    std::lock_guard lock(mu);
    if (closed) return;
    std::erase_if(conn_tasks, [](const base::Task& t) { return t.Done(); });
    std::erase_if(conns, [](const std::shared_ptr<base::ClosableFd>& f) { return f->Closed(); });
    conns.push_back(conn);
    auto self = shared_from_this();
    conn_tasks.push_back(base::StartTask("wg uapi conn", [self, conn] { self->Serve(conn); }));
  }
}

std::string UapiServer::State::Answer(std::string_view op, std::string_view body) {
  if (op == "get=1") {
    auto text = device->IpcGet();
    if (!text) return fmt::format("errno={}\n\n", IpcErrnoOf(text.error()));
    return *text + "errno=0\n\n";
  }
  if (op == "set=1") {
    auto r = device->IpcSet(body);
    if (!r) {
      base::Logf(log, "uapi: set: {}", r.error());
      return fmt::format("errno={}\n\n", IpcErrnoOf(r.error()));
    }
    return "errno=0\n\n";
  }
  return fmt::format("errno={}\n\n", EINVAL);
}

void UapiServer::State::Serve(std::shared_ptr<base::ClosableFd> conn) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    // A request is its operation line and lines up to a blank line.
    size_t end = buf.find("\n\n");
    if (end == std::string::npos && buf.starts_with("\n")) end = 0;
    if (end != std::string::npos) {
      std::string_view req(buf.data(), end + 1);
      const size_t nl = req.find('\n');
      std::string_view op = req.substr(0, nl);
      std::string_view body = req.substr(nl + 1);
      std::string answer = Answer(op, body);
      buf.erase(0, end + 2);
      auto use = conn->Enter();
      if (!use || !WriteAll(use, answer)) break;
      if (op != "get=1" && op != "set=1") break;
      continue;
    }
    auto use = conn->Enter();
    if (!use) break;
    ssize_t n = ::recv(use.fd(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, size_t(n));
      if (buf.size() > kMaxRequest) break;
      continue;
    }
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
