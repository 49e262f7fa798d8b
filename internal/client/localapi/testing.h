// Test-only: a raw HTTP/1.1 client for the local API's tests, which must send what a well-
// behaved client never would (odd hosts and origins, half a header, an oversized body, a
// dropped connection), and a WebSocket client for the remote view.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tarn::client::testing {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

using Response = http::response<http::string_body>;

// "127.0.0.1:41821" -> endpoint.
inline tcp::endpoint EndpointOf(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  std::string host(addr.substr(0, colon));
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return {boost::asio::ip::make_address(host),
          static_cast<unsigned short>(std::stoi(std::string(addr.substr(colon + 1))))};
}

// One connection; each call blocks. A read that does not finish within the limit fails the
// test instead of hanging it.
class RawConn {
 public:
  explicit RawConn(std::string_view addr) : socket_(io_) { socket_.connect(EndpointOf(addr)); }

  void Send(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // The next response; none when the connection ended first.
  std::optional<Response> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    auto ec = Within([&](auto done) { http::async_read(socket_, buffer_, parser, done); });
    if (ec) return std::nullopt;
    return parser.release();
  }

  // Sends a request and reads its response.
  std::optional<Response> Exchange(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }

  // Whether the server closed the connection (reading gives the end of the stream).
  bool Closed() {
    char c;
    auto ec = Within([&](auto done) { socket_.async_read_some(boost::asio::buffer(&c, 1), done); });
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

  void Close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket& Socket() { return socket_; }

 private:
  // Runs one read; one that does not finish within a generous limit fails the test instead of
  // hanging it.
  template <class Start>
  beast::error_code Within(Start start) {
    beast::error_code result = boost::asio::error::timed_out;
    bool done = false;
    start([&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
    if (!done) {
      ADD_FAILURE() << "the server did not answer";
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return result;
  }

  boost::asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A request's text with the given lines after the request line, and a body.
inline std::string Request(std::string_view method, std::string_view target,
                           std::vector<std::string> headers = {"Host: 127.0.0.1"},
                           std::string_view body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// One request on a connection of its own.
inline std::optional<Response> Fetch(std::string_view addr, std::string_view method,
                                     std::string_view target,
                                     std::vector<std::string> headers = {"Host: 127.0.0.1"},
                                     std::string_view body = {}) {
  RawConn conn(addr);
  return conn.Exchange(Request(method, target, std::move(headers), body), method == "HEAD");
}

// The value of a response header; empty when absent.
inline std::string HeaderOf(const Response& r, std::string_view name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : std::string(it->value());
}

}  // namespace tarn::client::testing
