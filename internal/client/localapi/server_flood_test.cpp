// Floods against the local API's server on real loopback connections, with the server's own
// tasks under a small limit of their own (a pids control group around its I/O thread, whose
// tasks its connections' tasks are): idle keep-alive connections, silent ones, and more
// connections than the server holds. A normal request is answered during and after each, and
// no task that cannot start ends the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/task.h"
#include "internal/client/localapi/server.h"
#include "internal/client/localapi/testing.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A pids control group that holds the given thread, and what it starts, to `max` tasks.
class TaskLimit {
 public:
  TaskLimit(int64_t thread, int max)
      : dir_(fmt::format("/sys/fs/cgroup/pids/tarn-localapi-flood-{}", ::getpid())) {
    std::error_code ec;
    fs::create_directory(dir_, ec);
    ok_ = !ec && Write("pids.max", std::to_string(max)) && Write("tasks", std::to_string(thread));
    thread_ = thread;
  }
  ~TaskLimit() {
    // Back to the root group, then the group can go.
    std::ofstream("/sys/fs/cgroup/pids/tasks") << thread_ << "\n";
    std::error_code ec;
    for (int i = 0; i < 100 && !fs::remove(dir_, ec); ++i) std::this_thread::sleep_for(50ms);
  }
  bool Ok() const { return ok_; }

 private:
  bool Write(const std::string& file, const std::string& value) {
    std::ofstream out(dir_ + "/" + file);
    out << value << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  std::string dir_;
  int64_t thread_ = 0;
  bool ok_ = false;
};

// A plain client socket; a flood holds thousands of them.
class PlainSocket {
 public:
  explicit PlainSocket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in far{.sin_family = AF_INET, .sin_port = htons(port)};
    ::inet_pton(AF_INET, "127.0.0.1", &far.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0;
  }
  ~PlainSocket() { ::close(fd_); }
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;
  bool Ok() const { return ok_; }
  // Sends a request and waits for the first bytes of its answer.
  std::string Ask(std::string_view request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
    return Heard();
  }
  // The first bytes that arrive within 10 s.
  std::string Heard() {
    pollfd p{.fd = fd_, .events = POLLIN};
    if (::poll(&p, 1, 10000) <= 0) return {};
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The thread of the newest task of that name: the I/O thread of an earlier case's server may
// still be finishing its connections.
int64_t ThreadOf(std::string_view task) {
  int64_t newest = 0;
  for (const auto& t : base::RunningTasks()) {  // oldest first
    if (t.name == task && t.thread_id != 0) newest = t.thread_id;
  }
  return newest;
}

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

bool Answered(const std::string& address) {
  auto r = testing::Fetch(address, "GET", "/ping");
  return r && r->result_int() == 200 && r->body() == "pong\n";
}

// Once a flood's connections have closed, the server is busy for a moment noticing that
// every one of them ended (each takes a task for it): it answers again once that is done.
bool AnsweredAfterTheFlood(const std::string& address) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!Answered(address)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ApiServerFlood, FloodsNeitherStopNorEndTheServer) {
  const struct {
    std::string label;
    int connections;
    bool request_first;   // each makes one request and then stays idle; else sends nothing
    bool answered_during;  // a silent flood holds its tasks until their header time-out
  } cases[] = {
      {"150 idle keep-alive connections", 150, true, true},
      {"4,900 idle keep-alive connections", 4900, true, true},
      {"150 silent connections", 150, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::FakeClock clock;
    auto server = ApiServer::Listen(
        "127.0.0.1:0", [](ApiCall&) { return PlainText(200, "pong"); }, {.clock = &clock});
    ASSERT_TRUE(server) << server.error().Text();
    const std::string address = (*server)->Address();
    ASSERT_TRUE(Answered(address));  // the I/O thread is running now
    TaskLimit limit(ThreadOf("local API"), 16);
    if (!limit.Ok()) GTEST_SKIP() << "no pids control group to limit the server's tasks in";
    {
      std::vector<std::unique_ptr<PlainSocket>> flood;
      for (int i = 0; i < c.connections; ++i) {
        flood.push_back(std::make_unique<PlainSocket>(PortOf(address)));
        ASSERT_TRUE(flood.back()->Ok());
        if (c.request_first) {
          // Answered, or refused while the server is busy; either way it stays open.
          (void)flood.back()->Ask(testing::Request("GET", "/ping"));
        }
      }
      if (c.answered_during) {
        EXPECT_TRUE(Answered(address));
      } else {
        // Beyond the tasks the server may start, a connection hears that it is busy.
        EXPECT_TRUE(flood.back()->Heard().starts_with("HTTP/1.1 503")) << "no task limit";
      }
      // The silent ones' header time-out, for each as soon as its task has armed it.
      bool answered = false;
      for (int i = 0; i < 100 && !answered; ++i) {
        clock.Advance(5s);
        answered = Answered(address);
        if (!answered) std::this_thread::sleep_for(100ms);
      }
      EXPECT_TRUE(answered);
    }
    EXPECT_TRUE(AnsweredAfterTheFlood(address));
  }
}

}  // namespace
}  // namespace tarn::client
