// Test-only: header lines that frame a request's body so that its end cannot be told, which a
// server must refuse with 400 and then end the connection. Each request is followed on its
// connection by Smuggled(), which a server that took the framing for chunked or for "no body"
// would read and answer as well.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace tarn::httpserve::testing {

struct HiddenBodyEnd {
  std::string_view label;
  std::string_view fields;  // header lines, each ending in CRLF
};

inline constexpr HiddenBodyEnd kHiddenBodyEnds[] = {
    {"a last coding that is not chunked", "Transfer-Encoding: chunked, identity\r\n"},
    {"a coding that only ends in chunked", "Transfer-Encoding: xchunked\r\n"},
    {"no chunked coding at all", "Transfer-Encoding: gzip\r\n"},
    {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n"},
    {"a coding before a length", "Transfer-Encoding: identity\r\nContent-Length: 0\r\n"},
    {"chunked after a length", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
    // The parser reads these lists only up to the stray character, as if they ended in chunked.
    {"a coding after chunked with a parameter", "Transfer-Encoding: chunked;x, identity\r\n"},
    {"a coding after a stray character", "Transfer-Encoding: chunked x, identity\r\n"},
    {"chunked with a parameter it does not take", "Transfer-Encoding: identity, chunked;x\r\n"},
};

// The body of the requests above: an empty chunked body, then a whole request of its own,
// which a server that took the framing for chunked would read and answer next.
inline std::string Smuggled(std::string_view path) {
  return "0\r\n\r\nGET " + std::string(path) + " HTTP/1.1\r\nHost: smuggled\r\n\r\n";
}

// What a socket receives until its server ends the connection, or 10 s pass without a byte.
inline std::string ReceiveToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN};
    if (::poll(&p, 1, 10000) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// The answers that begin in what a client received.
inline size_t AnswersIn(std::string_view received) {
  size_t count = 0;
  for (size_t at = received.find("HTTP/1."); at != std::string_view::npos;
       at = received.find("HTTP/1.", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace tarn::httpserve::testing
