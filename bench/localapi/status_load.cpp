// tarn_localapi_bench: GET /status against a running local API at a steady rate from a number
// of keep-alive connections, as the tray and the web page poll it. Prints the latency
// percentiles and, given the service's process id, its peak resident memory. Latency is
// counted from when each request was due, so a slow answer also counts against the requests
// that had to wait behind it. The same load then goes to an anchor in this process, a bare
// server that answers every request with a canned reply of the same size, so that what the
// machine itself adds (other work, scheduling) shows beside the service's figures.
//
//   tarn_localapi_bench --addr 127.0.0.1:41821 [--rate 200] [--seconds 30]
//                       [--connections 16] [--pid PID]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string addr;
  double rate = 200;
  int seconds = 30;
  int connections = 16;
  long pid = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--addr") o.addr = value;
    else if (flag == "--rate") o.rate = std::stod(value);
    else if (flag == "--seconds") o.seconds = std::stoi(value);
    else if (flag == "--connections") o.connections = std::stoi(value);
    else if (flag == "--pid") o.pid = std::stol(value);
  }
  if (o.addr.empty() || o.rate <= 0 || o.seconds <= 0 || o.connections <= 0) {
    std::fprintf(stderr,
                 "usage: tarn_localapi_bench --addr HOST:PORT [--rate N] [--seconds N] "
                 "[--connections N] [--pid PID]\n");
    std::exit(2);
  }
  return o;
}

// The process's peak resident set in KiB (0 when it cannot be read).
long PeakRSS(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Outcome {
  std::vector<double> latencies_ms;
  long failures = 0;
  size_t reply_bytes = 0;
};

// One connection's share: its requests fall due one interval apart, offset from the others.
void RunConnection(const Options& o, const std::string& addr, int index,
                   Clock::time_point start, Outcome& out) {
  boost::asio::io_context io;
  const size_t colon = addr.rfind(':');
  tcp::endpoint endpoint(boost::asio::ip::make_address(addr.substr(0, colon)),
                         static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(endpoint, ec);
  if (ec) {
    ++out.failures;
    return;
  }
  socket.set_option(tcp::no_delay(true));
  http::request<http::empty_body> req{http::verb::get, "/status", 11};
  req.set(http::field::host, addr);
  req.keep_alive(true);
  beast::flat_buffer buffer;

  const auto interval = std::chrono::duration<double>(o.connections / o.rate);
  const auto offset = interval * (static_cast<double>(index) / o.connections);
  const auto end = start + std::chrono::seconds(o.seconds);
  for (long k = 0;; ++k) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(offset + interval * k);
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    http::write(socket, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(socket, buffer, res, ec);
    if (ec || res.result_int() != 200) {
      ++out.failures;
      if (ec) return;
      continue;
    }
    out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
    out.reply_bytes = res.body().size();
  }
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

struct Figures {
  size_t answered = 0;
  long failures = 0;
  double p50 = 0, p99 = 0, worst = 0;
  size_t reply_bytes = 0;
};

Figures Measure(const Options& o, const std::string& addr) {
  std::vector<Outcome> outcomes(o.connections);
  std::vector<std::thread> threads;
  const auto start = Clock::now() + std::chrono::milliseconds(200);
  for (int i = 0; i < o.connections; ++i) {
    threads.emplace_back([&, i] { RunConnection(o, addr, i, start, outcomes[i]); });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  Figures f;
  for (auto& out : outcomes) {
    all.insert(all.end(), out.latencies_ms.begin(), out.latencies_ms.end());
    f.failures += out.failures;
    f.reply_bytes = std::max(f.reply_bytes, out.reply_bytes);
  }
  f.answered = all.size();
  f.p50 = Percentile(all, 0.50);
  f.p99 = Percentile(all, 0.99);
  f.worst = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  return f;
}

// The anchor: a bare HTTP/1.1 server, a thread per connection, every request answered with the
// same canned reply. Gives its address.
std::string StartAnchor(size_t body_bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("anchor");
    std::exit(1);
  }
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body_bytes) + "\r\n\r\n" + std::string(body_bytes, 'x');
  std::thread([listener, reply] {
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, reply] {
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in;
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          for (size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
            in.erase(0, end + 4);
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void Print(const char* what, const Figures& f) {
  std::printf("%s: %zu answered, %ld failed; p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what,
              f.answered, f.failures, f.p50, f.p99, f.worst);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const Figures service = Measure(o, o.addr);
  const long peak = o.pid > 0 ? PeakRSS(o.pid) : 0;
  const Figures anchor = Measure(o, StartAnchor(service.reply_bytes));
  std::printf("GET /status at %.0f/s from %d keep-alive connections for %d s, %zu-byte replies\n",
              o.rate, o.connections, o.seconds, service.reply_bytes);
  Print("service", service);
  Print("anchor (a bare server with a canned reply, same load)", anchor);
  if (anchor.p50 > 0 && anchor.p99 > 0) {
    std::printf("service / anchor: p50 %.2fx, p99 %.2fx\n", service.p50 / anchor.p50,
                service.p99 / anchor.p99);
  }
  std::printf("goal p99 under 5 ms: %s\n", service.p99 < 5.0 ? "met" : "missed");
  if (o.pid > 0) std::printf("service peak memory: %ld KiB\n", peak);
  return service.failures == 0 ? 0 : 1;
}
