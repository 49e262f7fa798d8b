// tarnex-control under the map polls of a whole network: for each N, a real tarnex-control
// process starts from a state file that holds one account whose network has N nodes (records,
// not processes), and a bounded set of keep-alive connections makes the polls that those N
// nodes make at the sync loop's interval: node i's k-th poll falls due at
// (i + k * N) * interval / N, so over one interval every node polls once, evenly spread.
//
// A poll's latency runs from the moment it fell due to the last byte of its answer, so a
// server (or a client) that falls behind shows it in the figures instead of hiding it in a
// slower rate. The server's processor time comes from /proc and covers the polling only.
//
//   tarn_control_load [--control PATH] [--nodes 100,1000,10000] [--interval 15]
//                     [--seconds 15] [--connections 256] [--threads 4]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/unique_fd.h"
#include "internal/control/client.h"
#include "tools/control/control_records.h"
#include "tools/control/mesh_prefix.h"
#include "tools/control/passwords.h"
#include "tools/control/tokens.h"

namespace tarn::controlserver {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr std::string_view kEmail = "ann@example.com";

struct Settings {
  std::string control = TARNEX_CONTROL;
  std::vector<int> nodes = {100, 1000, 10000};
  double interval = 15;  // seconds between two polls of one node
  double seconds = 15;   // how long polls fall due
  int connections = 256;
  int threads = 4;  // of pollers
};

std::string NodeToken(int i) { return fmt::format("bench-token-{:08}", i); }

// A 44-character key in the form of a real one, distinct per node.
std::string NodeKey(int i) { return fmt::format("{:043}=", i); }

// One account with one network of n nodes, each with two endpoints and a shared program.
std::string StateText(int n) {
  StateFile file;
  file.meta.next_node_id = static_cast<uint32_t>(n + 1);
  file.meta.next_network_id = 2;
  auto hash = HashPassword("pw", TestCost());
  if (!hash) throw std::runtime_error(hash.error().Text());
  file.accounts.push_back({.email = std::string(kEmail), .password_hash = *hash, .network_id = 1});
  file.networks.push_back({.id = 1, .name = "bench"});
  const uint32_t first = MeshPrefix::Parse("100.64.0.0/10")->First();
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(i + 1);
    file.nodes.push_back(NodeEntry{.id = id,
                                   .name = fmt::format("pc {}", i),
                                   .ip = FormatIPv4(first + id),
                                   .public_key = NodeKey(i),
                                   .os = "windows",
                                   .version = "1.0.0",
                                   .tarn_id = std::to_string(100000000 + i),
                                   .account = std::string(kEmail),
                                   .network_id = 1,
                                   .token_hash = TokenHash(NodeToken(i)),
                                   .endpoints = {"198.51.100.7:41641", "[2001:db8::7]:41641"},
                                   .services = {{.name = "Files", .port = 445}}});
  }
  return base::json::Encode(file);
}

// The tarnex-control process, stopped when this goes.
class ControlProcess {
 public:
  ControlProcess(const std::string& program, const std::filesystem::path& state) {
    auto p = base::StartProcess(
        {.argv = {program, "--listen", "127.0.0.1:0", "--state", state.string(), "--account",
                   std::string(kEmail) + ":pw"}});
    if (!p) throw std::runtime_error(p.error().Text());
    pid_ = p->pid;
    out_ = std::move(p->out);
    err_ = std::move(p->err);
    // The first line names the address.
    std::string line;
    char c = 0;
    while (::read(out_.Get(), &c, 1) == 1 && c != '\n') line += c;
    const size_t at = line.find("http://");
    if (at == std::string::npos) throw std::runtime_error("tarnex-control did not start: " + line);
    url_ = line.substr(at);
    port_ = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }
  ~ControlProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ControlProcess(const ControlProcess&) = delete;
  ControlProcess& operator=(const ControlProcess&) = delete;

  const std::string& URL() const { return url_; }
  uint16_t Port() const { return port_; }
  // User and system time of the process so far, in seconds.
  double CPUSeconds() const {
    std::ifstream f(fmt::format("/proc/{}/stat", pid_));
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / ticks;
  }

 private:
  int pid_ = -1;
  base::UniqueFd out_, err_;
  std::string url_;
  uint16_t port_ = 0;
};

// One keep-alive connection that carries one poll at a time.
struct Connection {
  base::UniqueFd fd;
  bool busy = false;
  Clock::time_point due;     // of the poll in flight
  std::string head;          // of the answer, until its blank line
  size_t body_left = 0;
  bool in_body = false;
  int status = 0;
};

base::UniqueFd Connect(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw std::runtime_error(std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(0x7f000001)}};
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    throw std::runtime_error(std::strerror(errno));
  }
  return fd;
}

struct Figures {
  int n = 0;
  double offered = 0;  // polls per second the nodes make
  size_t done = 0, failed = 0, unfinished = 0;
  double rate = 0;  // polls answered per second
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double cpu_cores = 0, cpu_ms_per_poll = 0;
  double client_cores = 0;  // of this program's pollers, which must not be what limits
  size_t answer_bytes = 0;
};

// What one thread of pollers saw.
struct Outcome {
  std::vector<double> latencies_ms;  // of the polls answered with 200
  size_t polls = 0, failed = 0;
  Clock::time_point last;  // when the last answer came
  size_t answer_bytes = 0;
};

// One thread's share of the polls (those whose number leaves `share` divided by `shares`),
// on its own connections.
class Pollers {
 public:
  Pollers(const Settings& s, int n, uint16_t port, int connections)
      : s_(s), n_(n), port_(port) {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    conns_.resize(static_cast<size_t>(connections));
    for (size_t i = 0; i < conns_.size(); ++i) Open(i);
    body_ = R"({"endpoints":["198.51.100.7:41641","[2001:db8::7]:41641"],"version":"1.0.0"})";
  }

  // Makes the polls as they fall due and waits for their answers, a minute at most.
  Outcome Run(Clock::time_point start, size_t share, size_t shares) {
    const auto total = static_cast<size_t>(s_.seconds * n_ / s_.interval);
    const auto due = [&](size_t poll) {
      return start + std::chrono::duration_cast<Clock::duration>(
                         duration<double>(s_.interval * static_cast<double>(poll) / n_));
    };
    const Clock::time_point give_up = due(total) + std::chrono::minutes(1);
    size_t next = share;
    std::vector<epoll_event> events(conns_.size());
    std::vector<char> buf(1 << 20);
    out_.last = start;
    while ((next < total || InFlight() > 0) && Clock::now() < give_up) {
      for (const auto now = Clock::now(); next < total && due(next) <= now && !free_.empty();
           next += shares) {
        const size_t c = free_.front();
        free_.pop_front();
        Send(c, static_cast<int>(next % static_cast<size_t>(n_)), due(next));
        ++out_.polls;
      }
      int wait_ms = 100;
      if (next < total && !free_.empty()) {
        wait_ms = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(due(next) - Clock::now())
                   .count()));
      }
      const int got = ::epoll_wait(epoll_.Get(), events.data(), static_cast<int>(events.size()),
                                   wait_ms);
      for (int e = 0; e < got; ++e) {
        const size_t c = events[static_cast<size_t>(e)].data.u64;
        if (Read(c, buf)) out_.last = Clock::now();
      }
    }
    // Polls that never went out count as unanswered too.
    for (; next < total; next += shares) ++out_.polls;
    return std::move(out_);
  }

 private:
  void Open(size_t c) {
    if (conns_[c].fd.Valid()) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, conns_[c].fd.Get(), nullptr);
    conns_[c] = Connection{.fd = Connect(port_)};
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = c}};
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, conns_[c].fd.Get(), &ev);
    free_.push_back(c);
  }

  size_t InFlight() const { return conns_.size() - free_.size(); }

  void Send(size_t c, int node, Clock::time_point due) {
    Connection& conn = conns_[c];
    const std::string req = fmt::format(
        "POST /api/v1/map HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Accept: application/json\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
        NodeToken(node), body_.size(), body_);
    // The request is far smaller than a socket's buffer; a connect still in progress is
    // waited for here, once.
    size_t sent = 0;
    while (sent < req.size()) {
      const ssize_t w = ::send(conn.fd.Get(), req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) {
        ::usleep(100);
      } else {
        throw std::runtime_error(fmt::format("send: {}", std::strerror(errno)));
      }
    }
    conn.busy = true;
    conn.due = due;
  }

  // Reads what arrived; true when an answer completed.
  bool Read(size_t c, std::vector<char>& buf) {
    Connection& conn = conns_[c];
    bool completed = false;
    for (;;) {
      const ssize_t r = ::recv(conn.fd.Get(), buf.data(), buf.size(), 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return completed;
      if (r <= 0) {  // the server closed the connection
        if (conn.busy) ++out_.failed;
        std::erase(free_, c);
        Open(c);
        return completed;
      }
      size_t at = 0;
      const auto len = static_cast<size_t>(r);
      while (at < len) {
        if (!conn.in_body) {
          const size_t before = conn.head.size();
          conn.head.append(buf.data() + at, len - at);
          const size_t end = conn.head.find("\r\n\r\n");
          if (end == std::string::npos) {
            at = len;
            continue;
          }
          at += end + 4 - before;
          conn.head.resize(end);
          conn.status = std::stoi(conn.head.substr(9, 3));
          conn.body_left = ContentLength(conn.head);
          conn.in_body = true;
        }
        const size_t take = std::min(conn.body_left, len - at);
        conn.body_left -= take;
        at += take;
        if (conn.body_left == 0) {
          Finish(conn, c);
          completed = true;
        }
      }
    }
  }

  void Finish(Connection& conn, size_t c) {
    if (conn.status == 200) {
      out_.latencies_ms.push_back(duration<double, std::milli>(Clock::now() - conn.due).count());
      out_.answer_bytes = ContentLength(conn.head);
    } else {
      ++out_.failed;
    }
    conn.head.clear();
    conn.in_body = false;
    conn.busy = false;
    free_.push_back(c);
  }

  static size_t ContentLength(const std::string& head) {
    std::string lower = head;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = lower.find("content-length:");
    if (at == std::string::npos) throw std::runtime_error("an answer without Content-Length");
    return std::stoul(head.substr(at + 15));
  }

  const Settings& s_;
  const int n_;
  const uint16_t port_;
  base::UniqueFd epoll_;
  std::vector<Connection> conns_;
  std::deque<size_t> free_;
  std::string body_;
  Outcome out_;
};

// Runs the pollers on their threads, all from one start, and sums up what they saw.
Figures Poll(const Settings& s, int n, uint16_t port) {
  const int threads = std::min(s.threads, n);
  std::vector<std::unique_ptr<Pollers>> pollers;
  for (int t = 0; t < threads; ++t) {
    pollers.push_back(std::make_unique<Pollers>(
        s, n, port, std::max(1, std::min(s.connections, n) / threads)));
  }
  std::vector<Outcome> outcomes(static_cast<size_t>(threads));
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(10);
  {
    std::vector<std::jthread> running;
    for (size_t t = 0; t < pollers.size(); ++t) {
      running.emplace_back([&, t] {
        outcomes[t] = pollers[t]->Run(start, t, pollers.size());
      });
    }
  }
  Figures f{.n = n, .offered = n / s.interval};
  std::vector<double> all;
  Clock::time_point last = start;
  size_t polls = 0;
  for (const Outcome& o : outcomes) {
    all.insert(all.end(), o.latencies_ms.begin(), o.latencies_ms.end());
    polls += o.polls;
    f.failed += o.failed;
    last = std::max(last, o.last);
    f.answer_bytes = std::max(f.answer_bytes, o.answer_bytes);
  }
  f.done = all.size();
  f.unfinished = polls - f.done - f.failed;
  const double elapsed = duration<double>(last - start).count();
  f.rate = static_cast<double>(f.done) / elapsed;
  std::ranges::sort(all);
  const auto at = [&](double q) {
    if (all.empty()) return 0.0;
    return all[std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())))];
  };
  f.p50_ms = at(0.50);
  f.p99_ms = at(0.99);
  f.max_ms = all.empty() ? 0 : all.back();
  return f;
}

double OwnCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

Figures Measure(const Settings& s, int n) {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("tarn-control-load-{}-{}", ::getpid(), n);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "control.json") << StateText(n);
  }
  Figures f;
  {
    ControlProcess server(s.control, dir / "control.json");
    // One poll through the node's own client first: the answer must carry every other node.
    auto check = control::NewClient(server.URL())
                     .Map(base::Context::Background(), NodeToken(0),
                          {.endpoints = std::vector<std::string>{"198.51.100.7:41641",
                                                                 "[2001:db8::7]:41641"},
                           .version = "1.0.0"});
    if (!check) throw std::runtime_error(check.error().Text());
    if (check->peers.size() != static_cast<size_t>(n - 1)) {
      throw std::runtime_error(fmt::format("{} peers in the answer, not {}", check->peers.size(), n - 1));
    }
    const double cpu_start = server.CPUSeconds();
    const double client_start = OwnCPUSeconds();
    const Clock::time_point start = Clock::now();
    f = Poll(s, n, server.Port());
    const double elapsed = duration<double>(Clock::now() - start).count();
    const double cpu = server.CPUSeconds() - cpu_start;
    f.client_cores = (OwnCPUSeconds() - client_start) / elapsed;
    f.cpu_cores = cpu / elapsed;
    f.cpu_ms_per_poll = f.done > 0 ? cpu * 1e3 / static_cast<double>(f.done) : 0;
  }
  std::filesystem::remove_all(dir);
  return f;
}

Settings ParseArgs(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--control") {
      s.control = value;
    } else if (flag == "--nodes") {
      s.nodes.clear();
      std::istringstream list(value);
      for (std::string n; std::getline(list, n, ',');) s.nodes.push_back(std::stoi(n));
    } else if (flag == "--interval") {
      s.interval = std::stod(value);
    } else if (flag == "--seconds") {
      s.seconds = std::stod(value);
    } else if (flag == "--connections") {
      s.connections = std::stoi(value);
    } else if (flag == "--threads") {
      s.threads = std::max(1, std::stoi(value));
    } else {
      throw std::runtime_error(fmt::format("unknown flag {}", flag));
    }
  }
  return s;
}

}  // namespace
}  // namespace tarn::controlserver

int main(int argc, char** argv) {
  using namespace tarn::controlserver;
  try {
    const Settings s = ParseArgs(argc, argv);
    std::printf(
        "every node polls every %.0f s; polls fall due for %.0f s on up to %d connections of %d "
        "threads\n",
        s.interval, s.seconds, s.connections, s.threads);
    std::printf("%8s %10s %10s %8s %8s %8s %8s %10s %11s %10s %12s\n", "nodes", "offered/s",
                "polls/s", "p50 ms", "p99 ms", "max ms", "failed", "cpu cores", "cpu ms/poll",
                "answer KB", "client cores");
    for (const int n : s.nodes) {
      const Figures f = Measure(s, n);
      std::printf("%8d %10.1f %10.1f %8.2f %8.2f %8.2f %8zu %10.2f %11.3f %10.1f %12.2f\n", f.n,
                  f.offered, f.rate, f.p50_ms, f.p99_ms, f.max_ms, f.failed + f.unfinished,
                  f.cpu_cores, f.cpu_ms_per_poll, static_cast<double>(f.answer_bytes) / 1024,
                  f.client_cores);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn_control_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
