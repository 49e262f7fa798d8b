// A small HTTP(S) client on libcurl for the control client and the update feed: one request
// at a time per call, ended at once when its Context ends, with time limits, certificate
// checks and either a cap on the reply body or a sink that takes the body as it arrives (for
// downloads). Connections, TLS sessions and name lookups are shared between calls.
// Safe to use from several threads at once; a call's sink is called on the calling thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tarn::control {

// A request that did not get a reply: no connection, name lookup, TLS, time limit, a
// cancelled context. The Context's error, when it ended the request, is the cause. Every such
// error carries an Unanswered detail (base::As) that says which, so that callers can tell people
// what happened in words of their own rather than the transfer library's.
inline constexpr base::ErrorKind ErrNetwork{"control: network error"};

enum class Unanswered {
  kRefused,      // nothing takes connections at the address
  kUnreachable,  // the connection could not be set up: no route, the host is down, a firewall
  kNameUnknown,  // the server's name could not be looked up
  kClosedEarly,  // the connection was reset or closed before any byte of a reply
  kTimedOut,     // a time limit of the call ran out
  kInsecure,     // the secure connection could not be set up (handshake, certificate)
  kCancelled,    // the caller's context ended
  kRedirectLoop,  // the server only sent the request on to other addresses, past the limit
  kBroken,       // anything else: the transfer broke off or went wrong part way
};

// What a person reads for the failure, without a subject: "the connection was refused".
std::string_view Describe(Unanswered why);

// What became of the request, when the error is one of a request that got no reply.
std::optional<Unanswered> UnansweredOf(const base::Error& err);

struct HttpReply {
  int code = 0;
  // The headers of the final reply (after redirects), names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most max_reply bytes; empty when a sink took the body

  // The first value of a header (name in any case), or empty.
  std::string_view Header(std::string_view name) const;
};

// Takes a reply as it arrives, for bodies too large to hold. An error from either call ends
// the transfer, and Send returns that error unchanged.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // The status and headers (no body), once, before any piece of the body.
  virtual base::Result<void> Head(const HttpReply& head) = 0;
  virtual base::Result<void> Body(std::string_view piece) = 0;
};

// The connection a request goes out on: its own end and the server's.
struct HttpConnection {
  std::string local_ip;
  int local_port = 0;
  std::string remote_ip;
  int remote_port = 0;
};

struct HttpCall {
  std::string method;  // GET, POST, PUT, ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: the request has no body
  size_t max_reply = 16 << 20;      // bytes of the reply body kept; the rest is not read
  HttpBodySink* sink = nullptr;     // set: the body goes there, and max_reply does not apply
  // Set: asked about the connection right before the request goes out on it (a new or a
  // reused one, after each redirect too); an error stops the request before any of it is
  // sent, and Send returns that error unchanged.
  std::function<base::Result<void>(const HttpConnection&)> check_connection;
};

// A zero duration leaves that limit out.
struct HttpOptions {
  base::Duration timeout = std::chrono::seconds(30);  // the whole call, connection to body
  // Setting up the TCP connection; a TLS handshake then has tls_timeout more.
  base::Duration connect_timeout{};
  base::Duration tls_timeout{};
  // From the moment the request went out to the end of the reply's headers.
  base::Duration header_timeout{};
  base::Duration keepalive{};      // TCP keep-alive probes on a quiet connection
  bool follow_redirects = false;   // up to 10, to http and https addresses only
  bool ask_compressed = true;      // offer to take compressed replies
  // Straight to the address, whatever proxy the environment names (http_proxy, all_proxy):
  // for the service's own loopback API, which no proxy can reach.
  bool no_proxy = false;
  std::string ca_file;  // PEM trust anchors in place of the system's; empty: the system's
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the call and reads the reply. Any status code is a reply; ErrNetwork otherwise.
  base::Result<HttpReply> Send(const base::Context& ctx, const HttpCall& call) const;

 private:
  struct Shared;
  HttpOptions opts_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace tarn::control
