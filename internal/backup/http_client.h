// The HTTP/1.1 client of the store protocol, over connections that a dial function makes (the
// mesh's dial in the daemon, a plain TCP dial in tools), with Boost.Beast doing the HTTP. It
// keeps idle connections per address and reuses them; a request that finds its reused
// connection closed by the other side before any answer is sent once more on a new one. It
// holds at most kConnectionsPerAddress connections to one address at a time, fewer than a
// store serves from one device, so that side-by-side uploads wait for each other rather than
// meet a refusal.
// Request bodies go from memory and replies are read whole, up to the largest answer of the
// protocol. A context's end closes the connection in use and ends the exchange at once; so
// does a store that keeps quiet past the time limits (a store PC gone to sleep answers nothing
// and closes nothing), which fails the exchange with ErrNoAnswer.
//
// Safe from any thread; exchanges run side by side on connections of their own.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/stream.h"

namespace tarn::backup {

// A TCP connection to host:port (host an IP address, without brackets).
using DialFn = std::function<base::Result<std::shared_ptr<base::Stream>>(
    const base::Context& ctx, std::string_view host, uint16_t port)>;

struct HTTPReply {
  int status = 0;
  base::Bytes body;
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The other side kept quiet for longer than the client's answer limit.
inline constexpr base::ErrorKind ErrNoAnswer{"no answer in time"};

// The most exchanges one client has with one address at once: as many as a backup run's
// upload tasks use side by side.
inline constexpr size_t kConnectionsPerAddress = 32;

struct HTTPLimits {
  // The longest the other side may keep quiet: for the reply's header once the request is
  // written, and between any two pieces while a request is written or a reply read.
  base::Duration answer = std::chrono::seconds(120);
  // An unused connection is closed after this long.
  base::Duration idle = std::chrono::seconds(90);
};

class HTTPClient {
 public:
  explicit HTTPClient(DialFn dial, base::Clock* clock = nullptr, HTTPLimits limits = {});
  // Closes the idle connections.
  ~HTTPClient();

  // One exchange with an http:// URL: the reply's status and body, or why there is none.
  base::Result<HTTPReply> Do(const base::Context& ctx, std::string_view method,
                             std::string_view url, base::ByteView body,
                             const HTTPHeaders& headers = {});

 private:
  struct Idle {
    std::shared_ptr<base::Stream> stream;
    base::MonoTime since;
  };
  // Waits for a place among the address's exchanges; false when the context ended first.
  bool EnterAddress(const base::Context& ctx, const std::string& address);
  void LeaveAddress(const std::string& address);
  // An idle connection to the address younger than the idle limit, if there is one.
  std::shared_ptr<base::Stream> TakeIdle(const std::string& address);
  void PutIdle(const std::string& address, std::shared_ptr<base::Stream> stream);
  base::Clock& Clock() const { return clock_ != nullptr ? *clock_ : base::RealClock(); }

  DialFn dial_;
  base::Clock* clock_;
  HTTPLimits limits_;
  std::mutex mu_;  // guards idle_ and busy_
  std::condition_variable left_;  // an exchange ended: a place may be free
  std::map<std::string, std::vector<Idle>> idle_;
  std::map<std::string, size_t> busy_;  // exchanges in progress per address
};

}  // namespace tarn::backup
