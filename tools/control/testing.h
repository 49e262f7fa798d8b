// Helpers for tests that run tarnex-control in-process: start one on a free loopback port
// with the test interface on and cheap password hashing, and script it through /test.
// For tests only; each helper is safe from any thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/control/http_client.h"
#include "internal/keys/keys.h"
#include "tools/control/server.h"
#include "tools/control/test_api.h"

namespace tarn::controlserver::testing {

// A file's whole text; empty when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines a server logs, for tests that look for one. Safe from any thread.
class LogLines {
 public:
  base::LogFn Fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // The first line that begins with prefix, without it.
  std::optional<std::string> After(std::string_view prefix) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    }
    return std::nullopt;
  }
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(lines_,
                                 [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A server with --test-api and the given further options, on a free port of 127.0.0.1 unless
// they say where, and on the given clock.
inline std::unique_ptr<ControlServer> StartServer(std::vector<std::string> args = {},
                                                  base::Clock* clock = &base::RealClock()) {
  args.insert(args.begin(), "--test-api");
  if (std::ranges::find(args, "--listen") == args.end()) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
  }
  auto server = ControlServer::Start(
      {.args = std::move(args), .clock = clock, .password_cost = TestCost()});
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// Sends a record to a route of the server's test interface and returns the reply.
template <class T>
control::HttpReply Call(const ControlServer& server, std::string method, std::string path,
                        const T& record) {
  static const control::HttpClient http(control::HttpOptions{});
  auto reply = http.Send(base::Context::Background(),
                         control::HttpCall{.method = std::move(method),
                                           .url = server.URL() + path,
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = base::json::Encode(record),
                                           .max_reply = 16 << 20});
  EXPECT_TRUE(reply.has_value()) << reply.error().Text();
  return reply ? *reply : control::HttpReply{};
}

inline void Script(const ControlServer& server, const TestFault& fault) {
  EXPECT_EQ(Call(server, "POST", "/test/fault", fault).code, 200);
}

// A plain TCP connection to the server, for what the node's client never sends: a header
// without its body, a connection left idle, a request the server must refuse unread.
class RawConnection {
 public:
  // From the loopback address `from`, which the server takes for another caller's.
  explicit RawConnection(uint16_t port, std::string_view from = "127.0.0.1") : socket_(io_) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    socket_.open(asio::ip::tcp::v4(), ec);
    if (!ec) socket_.bind({asio::ip::make_address(from), 0}, ec);
    if (!ec) socket_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  explicit RawConnection(const ControlServer& server, std::string_view from = "127.0.0.1")
      : RawConnection(Port(server), from) {}

  static uint16_t Port(const ControlServer& server) {
    const std::string url = server.URL();
    uint16_t port = 0;
    const std::string_view digits = std::string_view(url).substr(url.rfind(':') + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return port;
  }

  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
  };
  // The next reply (an interim 100 Continue too), or none when the server closed the
  // connection or sent nothing whole within the limit. The reply to a HEAD (`to_head`) is its
  // head alone, whatever length that names.
  std::optional<Reply> ReadReply(std::chrono::milliseconds limit = std::chrono::seconds(10),
                                 bool to_head = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(deadline)) return std::nullopt;
    }
    Reply r{.head = pending_.substr(0, end + 2)};
    pending_.erase(0, end + 4);
    if (r.head.size() > 12) std::from_chars(r.head.data() + 9, r.head.data() + 12, r.status);
    size_t length = 0;
    if (to_head) return r;
    if (const size_t at = Lower(r.head).find("content-length:"); at != std::string::npos) {
      size_t from = at + 15;
      while (from < r.head.size() && r.head[from] == ' ') ++from;
      std::from_chars(r.head.data() + from, r.head.data() + r.head.size(), length);
    }
    while (pending_.size() < length) {
      if (!ReadSome(deadline)) return std::nullopt;
    }
    r.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return r;
  }

  // Sends the bytes; the status of the next reply, 0 when none came.
  int Exchange(std::string_view bytes) {
    Send(bytes);
    auto reply = ReadReply();
    return reply ? reply->status : 0;
  }

  // Whether the server ends the connection within the limit.
  bool ClosedByServer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    return closed_;
  }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Reads what arrives before the deadline; false at the deadline or the end of the stream.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    char buf[4096];
    bool got = false;
    socket_.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      if (ec) {
        closed_ = ec != boost::asio::error::operation_aborted;
        return;
      }
      pending_.append(buf, n);
      got = true;
    });
    io_.restart();
    io_.run_until(deadline);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return got;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  bool closed_ = false;
};

// The head of a request: the request line, the given header lines and a Content-Length.
inline std::string RequestHead(std::string_view method, std::string_view path,
                               std::vector<std::string> headers, size_t content_length) {
  std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  return out + "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// A fresh WireGuard public key in base64.
inline std::string NewPublicKey() { return keys::NewPrivateKey()->Public().String(); }

}  // namespace tarn::controlserver::testing
