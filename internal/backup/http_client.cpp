/*
 * Carries out one HTTP exchange for each call of Do: it parses the URL, waits for a place at the
 * address, takes an idle connection or dials one, runs Exchange over it and then keeps or closes
 * the connection. Meanwhile WatchedStream reports moving bytes to a Silence, whose timer closes
 * the stream when they stop, and its flag tells Do why the exchange broke off. Calls share the
 * idle lists and busy counts, keyed by the URL's host and port text and guarded by mu_, which is
 * not held while dialling or exchanging.
 */
#include "internal/backup/http_client.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <fmt/format.h>

#include "internal/backup/beast_stream.h"
#include "internal/base/wait.h"

namespace tarn::backup {
namespace {

namespace http = boost::beast::http;

// The largest answer of the protocol is a manifest of 1 GiB.
constexpr uint64_t kReplyLimit = (uint64_t{1} << 30) + (1 << 20);
// Requests are written in pieces of this size, so that a slow link still shows progress
// within the answer limit.
constexpr size_t kWritePiece = 256 << 10;

struct Url {
  std::string host;  // without brackets
  uint16_t port = 80;
  std::string host_header;
  std::string target;
};

// Splits what follows the scheme at its first slash: store:8080/b/17 gives host store, port 8080
// and target /b/17. The Host header keeps the authority as it was written, and Do uses that same
// text as the key of its connection lists.
base::Result<Url> ParseUrl(std::string_view url) {
  auto bad = [&] { return base::Fail(base::Errorf("parse {:?}: not an http URL", url)); };
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return bad();
  std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  Url out;
  out.host_header = std::string(authority);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for behind the closing bracket;
  // anything there that does not begin with a colon is refused.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return bad();
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return bad();
    if (!port.empty()) port.remove_prefix(1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return bad();
  // An empty port leaves the default of 80. The number must fill the rest of the text: 80a stops
  // early and 65536 does not fit, so both are refused.
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || end != port.data() + port.size()) return bad();
  }
  out.host = std::string(host);
  return out;
}

// Closes the connection once the other side has kept quiet for longer than the limit; every
// piece read or written starts the wait anew. Shared with its timer, which may fire late.
class Silence : public std::enable_shared_from_this<Silence> {
 public:
  Silence(base::Clock& clock, base::Duration limit, std::shared_ptr<base::Stream> stream)
      : clock_(clock), limit_(limit), stream_(std::move(stream)), last_(clock.Mono()) {}

  void Start() {
    std::lock_guard lock(mu_);
    Arm(limit_);
  }
  void Stop() {
    std::lock_guard lock(mu_);
    // A timer that has fired but still waits for the lock sees this and leaves the stream alone,
    // which may by then serve another request.
    stopped_ = true;
    if (timer_) timer_->Stop();
  }
  void Moved() {
    std::lock_guard lock(mu_);
    last_ = clock_.Mono();
  }
  bool Broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  // Called with mu_ held.
  void Arm(base::Duration after) {
    timer_ = clock_.AfterFunc(after, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Check();
    });
  }
  void Check() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const base::Duration quiet = clock_.Mono() - last_;
    // Traffic updates last_ and leaves the timer as it is. With a limit of 120 s and the last
    // piece at 50 s, the timer fires at 120 s, finds 70 s of quiet and waits 50 s more.
    if (quiet < limit_) return Arm(limit_ - quiet);
    broken_ = true;
    stream_->Close();
  }

  base::Clock& clock_;
  const base::Duration limit_;
  const std::shared_ptr<base::Stream> stream_;
  std::mutex mu_;  // guards everything below
  base::MonoTime last_;
  std::unique_ptr<base::Timer> timer_;
  bool stopped_ = false;
  bool broken_ = false;
};

// The stream of one exchange, telling its silence of every piece that moves.
class WatchedStream final : public base::Stream {
 public:
  WatchedStream(base::Stream& inner, Silence& silence) : inner_(inner), silence_(silence) {}

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    auto n = inner_.Read(out);
    silence_.Moved();
    return n;
  }
  base::Result<void> Write(base::ByteView data) override {
    // A piece counts once it is written whole: 600 KiB go as 256, 256 and 88, and the wait begins
    // anew after each.
    for (size_t at = 0; at < data.size(); at += kWritePiece) {
      if (auto r = inner_.Write(data.subspan(at, std::min(kWritePiece, data.size() - at))); !r) {
        return r;
      }
      silence_.Moved();
    }
    return {};
  }
  void Close() override { inner_.Close(); }

 private:
  base::Stream& inner_;
  Silence& silence_;
};

struct Exchanged {
  base::Result<HTTPReply> reply;
  bool answered = false;  // some of an answer arrived
  bool keep = false;      // the connection may serve another request
};

Exchanged Exchange(base::Stream& stream, std::string_view method, const Url& url,
                   base::ByteView body, const HTTPHeaders& headers) {
  BeastStream io(stream);
  auto failed = [&](std::string_view step, const boost::system::error_code& ec,
                    bool answered) -> Exchanged {
    if (io.StreamError()) return {base::Fail(*io.StreamError()), answered};
    return {base::Fail(base::Errorf("{}: {}", step, ec.message())), answered};
  };
  http::request<http::span_body<const char>> req{http::string_to_verb(method), url.target, 11};
  req.set(http::field::host, url.host_header);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = {reinterpret_cast<const char*>(body.data()), body.size()};
  req.keep_alive(true);
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(io, req, ec);
  if (ec) return failed("send request", ec, false);

  boost::beast::flat_buffer buffer;
  http::response_parser<http::vector_body<uint8_t>> parser;
  // Beast's default limit for a response is 8 MiB, which a large manifest would exceed.
  parser.body_limit(kReplyLimit);
  http::read(io, buffer, parser, ec);
  // One byte of an answer is enough to show that the server is answering this request, so Do must
  // not send it again.
  if (ec) return failed("read reply", ec, buffer.size() > 0 || parser.got_some());
  auto& res = parser.get();
  return {HTTPReply{static_cast<int>(res.result_int()), std::move(res.body())}, true,
          res.keep_alive()};
}

}  // namespace

HTTPClient::HTTPClient(DialFn dial, base::Clock* clock, HTTPLimits limits)
    : dial_(std::move(dial)), clock_(clock), limits_(limits) {}

HTTPClient::~HTTPClient() {
  for (auto& [address, list] : idle_) {
    for (auto& idle : list) idle.stream->Close();
  }
}

bool HTTPClient::EnterAddress(const base::Context& ctx, const std::string& address) {
  std::unique_lock lock(mu_);
  size_t& busy = busy_[address];
  // The reference to the count stays good while the wait releases the lock, since map entries do
  // not move and none is erased. False means that no place was taken.
  if (!base::WaitUntil(lock, left_, ctx, [&] { return busy < kConnectionsPerAddress; })) {
    return false;
  }
  ++busy;
  return true;
}

void HTTPClient::LeaveAddress(const std::string& address) {
  {
    std::lock_guard lock(mu_);
    --busy_[address];
  }
  left_.notify_all();  // its waiters may be of any address
}

std::shared_ptr<base::Stream> HTTPClient::TakeIdle(const std::string& address) {
  std::lock_guard lock(mu_);
  auto& list = idle_[address];
  // The newest comes first. Connections are added in order of time, so once one is too old, those
  // before it are too and get closed as well.
  while (!list.empty()) {
    Idle idle = std::move(list.back());
    list.pop_back();
    if (Clock().Mono() - idle.since < limits_.idle) return idle.stream;
    idle.stream->Close();
  }
  return nullptr;
}

void HTTPClient::PutIdle(const std::string& address, std::shared_ptr<base::Stream> stream) {
  std::lock_guard lock(mu_);
  auto& list = idle_[address];
  if (list.size() >= kConnectionsPerAddress) {
    stream->Close();
    return;
  }
  list.push_back({std::move(stream), Clock().Mono()});
}

base::Result<HTTPReply> HTTPClient::Do(const base::Context& ctx, std::string_view method,
                                       std::string_view url_text, base::ByteView body,
                                       const HTTPHeaders& headers) {
  auto url = ParseUrl(url_text);
  if (!url) return base::Fail(url.error());
  const std::string address = url->host_header;
  if (!EnterAddress(ctx, address)) return base::Fail(*ctx.Err());
  // Gives the place back on whichever path Do leaves, after a connection worth keeping is in the
  // idle list, where the next waiter can find it.
  struct Leave {
    HTTPClient* client;
    const std::string& address;
    ~Leave() { client->LeaveAddress(address); }
  } leave{this, address};
  // Two rounds at most: the second takes no idle connection, so reused is false and the loop
  // cannot go on.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<base::Stream> stream = attempt == 0 ? TakeIdle(address) : nullptr;
    const bool reused = stream != nullptr;
    if (!stream) {
      auto dialled = dial_(ctx, url->host, url->port);
      if (!dialled) return base::Fail(ctx.Err().value_or(dialled.error()));
      stream = std::move(*dialled);
    }
    Exchanged done;
    auto silence = std::make_shared<Silence>(Clock(), limits_.answer, stream);
    {
      // These end before the stream goes to the idle list; a context ending later must not close a
      // connection that serves another request.
      CloseOnDone closer(ctx, stream);
      WatchedStream watched(*stream, *silence);
      silence->Start();
      done = Exchange(watched, method, *url, body, headers);
      silence->Stop();
    }
    const bool quiet = silence->Broken();
    // A whole reply still counts when the limit or the context struck at the last moment, but its
    // connection may be closed by then and is not kept.
    if (done.reply && done.keep && !ctx.Done() && !quiet) {
      PutIdle(address, std::move(stream));
    } else {
      stream->Close();
    }
    if (done.reply) return done.reply;
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Not sent again: a store that keeps quiet is asleep or stuck, not merely done with an
    // idle connection.
    if (quiet) {
      return base::Fail(base::Error(
          ErrNoAnswer, fmt::format("no answer for {}", base::FormatDuration(limits_.answer))));
    }
    // A reused connection the server had closed meanwhile: the request never reached it.
    if (reused && !done.answered) continue;
    return base::Fail(done.reply.error());
  }
}

}  // namespace tarn::backup
