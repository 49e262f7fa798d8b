#include "internal/httpserve/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <sstream>
#include <type_traits>

#include "internal/httpserve/address_key.h"
#include "internal/httpserve/body_budget.h"
#include "internal/httpserve/connection_bound.h"
#include "internal/httpserve/descriptor_limit.h"
#include "internal/httpserve/request_reading.h"
#include "internal/httpserve/time_limits.h"

namespace tarn::httpserve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);       // waiting for the next request
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);  // TLS, and a busy server's answer
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
// A refused body up to this size is read and dropped, so that the connection can go on.
constexpr size_t kDrainLimit = 64 << 10;
// Descriptors kept for everything but connections: files, UDP services, the accept itself.
constexpr size_t kSpareDescriptors = 128;
// Connections beyond the bound that are accepted only to hear that the server is busy.
constexpr size_t kBusyConnections = 32;
constexpr base::Duration kFirstAcceptPause = std::chrono::milliseconds(50);
constexpr base::Duration kLongestAcceptPause = std::chrono::seconds(1);

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

size_t MaxConnections(const HttpLimits& limits) {
  if (limits.max_connections > 0) return limits.max_connections;
  const size_t fds = DescriptorLimit();
  return fds > 2 * kSpareDescriptors ? fds - kSpareDescriptors : kSpareDescriptors;
}

HttpResponse Busy() { return ErrorReply(503, "the server is busy: try again in a moment"); }

}  // namespace

base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with("[")) {
    const size_t close = addr.find("]:");
    if (close == std::string_view::npos)
      return base::Fail(base::Errorf("address {:?}: missing port", addr));
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return base::Fail(base::Errorf("address {:?}: missing port", addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(base::Errorf("address {:?}: put an IPv6 address in brackets", addr));
    }
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5)
    return base::Fail(base::Errorf("address {:?}: bad port", addr));
  for (const char c : port) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("address {:?}: bad port", addr));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return base::Fail(base::Errorf("address {:?}: bad port", addr));
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, HttpServerOptions o, const HttpService& s)
      : io(io),
        opts(std::move(o)),
        service(s),
        acceptor(asio::make_strand(io)),
        max_connections(MaxConnections(opts.limits)),
        connection_bound(ConnectionLimits{.max_connections = max_connections,
                                          .max_per_address = opts.limits.max_per_address}),
        body_budget(BodyBudgetLimits{.total = opts.limits.max_body_memory,
                                     .reserved = opts.limits.reserved_body_memory,
                                     .per_caller = opts.limits.body_share_per_caller,
                                     .per_address = opts.limits.body_share_per_address}) {}

  asio::io_context& io;
  HttpServerOptions opts;
  const HttpService& service;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  const size_t max_connections;
  ConnectionBound connection_bound;
  BodyBudget body_budget;

  std::mutex filters_mu;
  std::vector<Filter> header_filters;
  std::vector<Filter> filters;

  // The acceptor's strand only.
  std::unique_ptr<base::Timer> accept_retry;
  base::Duration accept_pause{};
  size_t next_io = 0;  // of opts.connection_ios

  std::mutex conns_mu;
  size_t connections = 0;      // open ones, those told that the server is busy included
  bool accept_paused = false;  // set only where no accept is left waiting

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void RetryAccept(const beast::error_code& ec);
  void Leave(ConnectionBound::Member& c);

  // Filters run outside the lock, so that a slow one holds up only its own request.
  FilterAction Decide(const std::vector<Filter>& which, const HttpRequest& req) {
    std::vector<Filter> copy;
    {
      std::lock_guard lock(filters_mu);
      copy = which;
    }
    FilterAction out;
    for (const Filter& f : copy) {
      FilterAction a = f(req);
      out.delay += a.delay;
      if (!out.answer && a.answer) out.answer = std::move(a.answer);
    }
    return out;
  }
  HttpResponse Handle(HttpRequest& req) {
    try {
      return service.Serve(req);
    } catch (const std::exception& e) {
      base::LogErrorf(opts.log, "http: {} {}: {}", req.method, req.path, e.what());
      return ErrorReply(500, "internal error");
    }
  }
};

void HttpServer::Impl::Leave(ConnectionBound::Member& c) {
  connection_bound.Leave(c);
  bool resume = false;
  {
    std::lock_guard lock(conns_mu);
    --connections;
    if (accept_paused && connections < max_connections + kBusyConnections) {
      accept_paused = false;
      resume = true;
    }
  }
  if (resume) {
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      if (self->acceptor.is_open()) self->Accept();
    });
  }
}

namespace {

// Room for one request's body in the server's budget, given back when dropped.
class BodyRoom {
 public:
  BodyRoom() = default;
  BodyRoom(std::shared_ptr<HttpServer::Impl> server, BodyBudget::Grant grant)
      : server_(std::move(server)), grant_(std::move(grant)) {}
  BodyRoom(BodyRoom&& o) noexcept
      : server_(std::move(o.server_)), grant_(std::exchange(o.grant_, {})) {}
  BodyRoom& operator=(BodyRoom&& o) noexcept {
    if (this != &o) {
      Reset();
      server_ = std::move(o.server_);
      grant_ = std::exchange(o.grant_, {});
    }
    return *this;
  }
  ~BodyRoom() { Reset(); }

  void Reset() {
    if (server_) server_->body_budget.Give(grant_);
    grant_ = {};
  }

 private:
  std::shared_ptr<HttpServer::Impl> server_;
  BodyBudget::Grant grant_;
};

// The bytes of one write: the head of an answer and the pieces of its body, or a piece of a
// streamed body alone; `keep` holds what the buffers point into until the write is done.
struct Outgoing {
  std::string head;
  std::vector<asio::const_buffer> buffers;
  std::shared_ptr<const void> keep;
};

// A body from a source on its way out: the piece being written and how much has gone.
struct Streamed {
  std::shared_ptr<BodySource> source;
  BodySource::Piece piece;
  uint64_t sent = 0;
};

// One client connection: reads requests one after another and answers each in order. Every
// member is used on the connection's strand only, but for Evict.
template <class Stream>
class Connection : public ConnectionBound::Member,
                   public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> server, Stream stream)
      : server_(std::move(server)),
        stream_(std::move(stream)),
        delay_(stream_.get_executor()),
        buffer_(kMaxHeaderBytes) {}
  ~Connection() override { server_->Leave(*this); }

  // Counts the connection in: one that finds no room only hears that the server is busy.
  void Start() {
    beast::error_code ec;
    const tcp::endpoint peer = Tcp().socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = peer.address().to_string();
      loopback_ = IsLoopback(peer.address());
    }
    address_key_ = AddressKey(remote_ip_);
    admitted_ = server_->connection_bound.Admit(*this, address_key_);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Tcp().expires_after(kHandshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->ReadHead();
                              });
    } else {
      ReadHead();
    }
  }

  void Evict() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->reading_) return self->Close();  // its body is not in yet: it gives way
      if (!self->waiting_) return;               // a request came in meanwhile: it is served
      if (self->writing_) {
        self->evicted_ = true;  // the last answer goes out whole first
        return;
      }
      self->Close();
    });
  }

 private:
  using Next = void (Connection::*)();

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void Close() {
    beast::error_code ec;
    Tcp().socket().close(ec);
  }

  void ReadHead() {
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    head_.emplace();
    head_->body_limit(boost::none);  // the service's plan decides, once the head is in
    head_only_ = false;
    waiting_ = true;
    if (admitted_) server_->connection_bound.MarkIdle(this->shared_from_this());
    Tcp().expires_after(admitted_ ? kIdleTimeout : kHandshakeTimeout);
    http::async_read_header(
        stream_, buffer_, *head_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    waiting_ = false;
    if (ec == http::error::end_of_stream) {
      // The caller hung up between requests: its place is free from now, in the same step
      // that takes it off the idle list, not once its last handler lets the connection go.
      server_->connection_bound.Leave(*this);
      return Shutdown();
    }
    server_->connection_bound.MarkBusy(*this);
    // A request too large or not HTTP is answered before the connection ends; a time-out,
    // a reset or an eviction just ends it.
    if (ec) {
      if (const int status = RefusalStatus(ec)) RefuseUnread(status);
      return;
    }
    if (BadFraming(*head_)) return RefuseUnread(400);
    const auto& msg = head_->get();
    req_ = HttpRequest{};
    req_.method = std::string(msg.method_string());
    const std::string_view target = msg.target();
    const size_t q = target.find('?');
    req_.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req_.query = std::string(target.substr(q + 1));
    for (const auto& field : msg) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req_.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    req_.remote_ip = remote_ip_;
    req_.from_loopback = loopback_;
    keep_alive_ = msg.keep_alive();
    head_only_ = msg.method() == http::verb::head;
    version_ = msg.version();
    length_ = head_->content_length();
    has_body_ = length_ ? *length_ > 0 : head_->chunked();
    expects_continue_ = beast::iequals(msg[http::field::expect], "100-continue");
    ends_ = false;
    drop_ = 0;
    if (!admitted_) return Refuse(Busy(), true);

    FilterAction early = server_->Decide(server_->header_filters, req_);
    After(early.delay, [self = this->shared_from_this(), answer = std::move(early.answer)] {
      self->Plan(answer);
    });
  }

  // A filter's early answer stands in for the service's, but the body is read as the route
  // would read it, so that the later filters see the whole request.
  void Plan(const std::optional<HttpResponse>& early) {
    BodyPlan plan = server_->service.Plan(req_);
    if (!early && plan.refusal) return Refuse(*plan.refusal, false);
    if (length_ && *length_ > plan.max_body) {
      return Refuse(ErrorReply(413, "request body too large"), true);
    }
    const size_t need = length_ ? static_cast<size_t>(*length_) : has_body_ ? plan.max_body : 0;
    authenticated_ = plan.authenticated;
    if (need > 0) {
      BodyBudget::Grant grant =
          server_->body_budget.Take(need, address_key_, plan.authenticated ? Credential() : "");
      if (!grant.Granted()) return Refuse(Busy(), true);
      // Past its credential's or its address's share, a body gives way as any other.
      authenticated_ = grant.Vouched();
      room_ = BodyRoom(server_, std::move(grant));
    }
    refusal_ = early;
    // The body waits in line from now, before a 100 Continue goes out: the bodies give way in
    // the order their requests came, whenever each write of theirs ends.
    if (!authenticated_) {
      reading_ = true;
      server_->connection_bound.MarkReading(this->shared_from_this());
    }
    if (has_body_ && expects_continue_) {
      auto go_on = std::make_shared<Outgoing>();
      go_on->head = fmt::format("HTTP/{}.{} 100 Continue\r\n\r\n", version_ / 10, version_ % 10);
      go_on->buffers.emplace_back(go_on->head.data(), go_on->head.size());
      return Send(std::move(go_on), [this, limit = plan.max_body] { ReadBody(limit); });
    }
    ReadBody(plan.max_body);
  }

  // The credential that the service vouched for, under which the body's room is counted.
  std::string Credential() const {
    const std::string_view token = req_.BearerToken();
    if (!token.empty()) return std::string(token);
    const std::string_view authorization = req_.Header("authorization");
    return authorization.empty() ? std::string("vouched") : std::string(authorization);
  }

  // Answers with resp, without reading the body. After the answer a small body is read and
  // dropped so that the connection can go on; a larger one, or one that the client waits to
  // send, ends the connection.
  void Refuse(HttpResponse resp, bool end) {
    refusal_ = std::move(resp);
    drop_ = has_body_ && !end && !expects_continue_ && length_ && *length_ <= kDrainLimit
                ? static_cast<size_t>(*length_)
                : 0;
    ends_ = end || (has_body_ && drop_ == 0);
    Filter();
  }

  // Answers a request that could not be read whole, before anything of it reaches the
  // service or a filter; the connection then ends.
  void RefuseUnread(int status) {
    req_ = HttpRequest{};
    refusal_ = ErrorReply(status, status == 431 ? "request header fields too large"
                                                : "malformed request");
    keep_alive_ = false;
    ends_ = true;
    Answer(std::nullopt);
  }

  // The body, step by step: each within the time that the pace allows for what has come so
  // far. A body that has not come whole gives way to a newcomer that needs its place, unless
  // the service vouched for its caller.
  void ReadBody(size_t limit) {
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(limit);
    body_start_ = std::chrono::steady_clock::now();
    body_moved_ = 0;
    ReadMore();
  }

  void ReadMore() {
    if (body_->is_done()) return OnBody({});
    Tcp().expires_at(body_start_ + server_->opts.limits.body_pace.Allowed(body_moved_));
    if (!ReadyToParse(*body_, buffer_)) {
      return stream_.async_read_some(
          buffer_.prepare(kChunkedRest - buffer_.size()),
          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            self->buffer_.commit(n);
            if (ec == asio::error::eof) ec = http::error::partial_message;
            if (ec) return self->OnBody(ec);
            self->ReadMore();
          });
    }
    http::async_read_some(stream_, buffer_, *body_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            self->body_moved_ += n;
                            if (ec) return self->OnBody(ec);
                            self->ReadMore();
                          });
  }

  void OnBody(beast::error_code ec) {
    reading_ = false;
    server_->connection_bound.MarkBusy(*this);
    if (ec == http::error::body_limit) {
      refusal_ = ErrorReply(413, "request body too large");
      ends_ = true;
    } else if (const int status = ec ? RefusalStatus(ec) : 0) {
      refusal_ = ErrorReply(status, status == 431 ? "request trailer too large"
                                                  : "malformed request body");
      ends_ = true;
    } else if (ec) {
      return;
    } else {
      req_.body = std::move(body_->get().body());
    }
    body_.reset();
    Filter();
  }

  void Filter() {
    FilterAction action = server_->Decide(server_->filters, req_);
    After(action.delay, [self = this->shared_from_this(), answer = std::move(action.answer)] {
      self->Answer(answer);
    });
  }

  void Answer(const std::optional<HttpResponse>& filtered) {
    HttpResponse resp = refusal_   ? std::move(*refusal_)
                        : filtered ? *filtered
                                   : server_->Handle(req_);
    refusal_.reset();
    req_ = HttpRequest{};  // the body goes, and its room with it
    room_.Reset();
    const bool keep = keep_alive_ && !ends_;
    if (keep) {
      // Idle from the moment the answer leaves, so that the client never sees it idle
      // before the server does.
      waiting_ = true;
      server_->connection_bound.MarkIdle(this->shared_from_this());
    }
    Write(std::move(resp), keep,
          keep    ? &Connection::DropBody
          : ends_ ? &Connection::Linger
                  : &Connection::Shutdown);
  }

  // Reads and drops exactly the refused body that follows the head, then the next request.
  void DropBody() {
    const size_t buffered = std::min(drop_, buffer_.size());
    buffer_.consume(buffered);
    drop_ -= buffered;
    if (drop_ == 0) return ReadHead();
    Tcp().expires_after(server_->opts.limits.body_pace.Allowed(drop_));
    asio::async_read(stream_, asio::buffer(scratch_.data(), std::min(drop_, scratch_.size())),
                     [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                       if (ec) return;
                       self->drop_ -= n;
                       self->DropBody();
                     });
  }

  // Reads and drops what the client still sends for a while before the connection ends, so
  // that closing with unread data does not reset the answer away before the client read it.
  void Linger() {
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      beast::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    Tcp().expires_after(kLingerTime);
    Discard();
  }

  void Discard() {
    if (discarded_ >= kLingerBytes) return Shutdown();
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Shutdown();
                              self->discarded_ += n;
                              self->Discard();
                            });
  }

  // The answer's status line and headers, with the length of a body of `length` bytes.
  std::string Head(const HttpResponse& resp, bool keep_alive, uint64_t length) {
    http::response<http::empty_body> res;
    res.version(version_);
    res.result(static_cast<unsigned>(resp.status));
    if (!server_->opts.server_name.empty()) res.set(http::field::server, server_->opts.server_name);
    if (!resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
    for (auto& [name, value] : resp.headers) res.set(name, value);
    res.content_length(length);
    res.keep_alive(keep_alive);
    std::ostringstream head;
    head << res.base();
    return std::move(head).str();
  }

  // Writes an answer, then goes on with `next`: its head and body in one gathered write, or
  // for a body from a source, the head and then each piece after its pause.
  void Write(HttpResponse resp, bool keep_alive, Next next) {
    auto out = std::make_shared<Outgoing>();
    // These answers carry no body by the protocol's rules.
    const bool bodiless = resp.status < 200 || resp.status == 204 || resp.status == 304;
    std::shared_ptr<Streamed> streamed;
    if (resp.source && !bodiless) {
      streamed = std::make_shared<Streamed>(Streamed{.source = std::move(resp.source)});
      out->head = Head(resp, keep_alive, streamed->source->Size());
    } else if (resp.pieces && !bodiless) {
      out->head = Head(resp, keep_alive, resp.pieces->Size());
      out->buffers.reserve(resp.pieces->pieces.size() + 1);
      for (const std::string_view p : resp.pieces->pieces) {
        out->buffers.emplace_back(p.data(), p.size());
      }
      out->keep = std::move(resp.pieces);
    } else {
      if (bodiless) resp.body.clear();
      out->head = Head(resp, keep_alive, resp.body.size());
      auto body = std::make_shared<const std::string>(std::move(resp.body));
      out->buffers.emplace_back(body->data(), body->size());
      out->keep = std::move(body);
    }
    out->buffers.insert(out->buffers.begin(), asio::const_buffer(out->head.data(), out->head.size()));
    // The answer to a HEAD is the head a GET would have had, without its body: a client that
    // keeps the connection reads its next answer next.
    if (head_only_) {
      out->buffers.resize(1);
      streamed.reset();
    }
    if (streamed) return Send(std::move(out), [this, streamed, next] { WritePiece(streamed, next); });
    Send(std::move(out), [this, next] { Done(next); });
  }

  // The answer is out: the connection goes on, unless it was taken to make room meanwhile.
  void Done(Next next) {
    if (evicted_) return Shutdown();
    (this->*next)();
  }

  // The next piece of a source after its pause, or the end; a source that runs dry before
  // its size ends the connection, as a server cut off would.
  void WritePiece(const std::shared_ptr<Streamed>& s, Next next) {
    if (s->sent >= s->source->Size()) return Done(next);
    s->piece = s->source->Next();
    if (s->piece.bytes.empty()) {
      beast::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
      return Close();
    }
    writing_ = true;  // the pause belongs to the answer's writing
    After(s->piece.pause, [self = this->shared_from_this(), s, next] {
      auto out = std::make_shared<Outgoing>();
      out->buffers.emplace_back(s->piece.bytes.data(), s->piece.bytes.size());
      self->Send(std::move(out), [self = self.get(), s, next] {
        s->sent += s->piece.bytes.size();
        self->WritePiece(s, next);
      });
    });
  }

  // Every write of the connection goes through here, with one kind of completion, so that
  // the library's write machinery is built once for each kind of stream. A write that fails
  // ends the connection; `then` runs once it is done.
  void Send(std::shared_ptr<Outgoing> out, std::function<void()> then) {
    Tcp().expires_after(kIdleTimeout);
    writing_ = true;
    asio::async_write(stream_, out->buffers,
                      [self = this->shared_from_this(), out, then = std::move(then)](
                          beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (!ec) then();
                      });
  }

  void Shutdown() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Tcp().expires_after(kHandshakeTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  template <class F>
  void After(base::Duration delay, F fn) {
    if (delay <= base::Duration::zero()) return fn();
    delay_.expires_after(delay);
    delay_.async_wait([fn = std::move(fn)](beast::error_code) mutable { fn(); });
  }

  std::shared_ptr<HttpServer::Impl> server_;
  Stream stream_;
  asio::steady_timer delay_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  HttpRequest req_;
  std::optional<HttpResponse> refusal_;  // the answer in place of the service's
  BodyRoom room_;
  std::string remote_ip_;
  std::string address_key_;  // what the caller's address counts under
  bool loopback_ = false;
  bool admitted_ = false;  // false: it only hears that the server is busy
  bool waiting_ = false;   // between requests: its last answer is out or going out
  bool reading_ = false;   // a body the service did not vouch for is coming in
  bool writing_ = false;
  bool evicted_ = false;  // made room for another connection: ends once its answer is out
  bool keep_alive_ = false;
  bool authenticated_ = false;
  unsigned version_ = 11;
  boost::optional<uint64_t> length_;
  bool has_body_ = false;
  bool head_only_ = false;  // the request is a HEAD: its answer goes without a body
  bool expects_continue_ = false;
  bool ends_ = false;  // the connection ends after this answer: a body was left unread
  size_t drop_ = 0;    // bytes of a refused body to read and drop after the answer
  size_t discarded_ = 0;
  std::chrono::steady_clock::time_point body_start_;
  uint64_t body_moved_ = 0;
  std::array<char, 16 << 10> scratch_{};
};

}  // namespace

void HttpServer::Impl::Accept() {
  asio::io_context& home =
      opts.connection_ios.empty()
          ? io
          : *opts.connection_ios[next_io++ % opts.connection_ios.size()];
  acceptor.async_accept(asio::make_strand(home),
                        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                          self->OnAccept(ec, std::move(socket));
                        });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) return RetryAccept(ec);
  accept_pause = {};
  {
    std::lock_guard lock(conns_mu);
    ++connections;
  }
  beast::tcp_stream stream(std::move(socket));
  if (tls) {
    std::make_shared<Connection<TlsStream>>(shared_from_this(), TlsStream(std::move(stream), *tls))
        ->Start();
  } else {
    std::make_shared<Connection<beast::tcp_stream>>(shared_from_this(), std::move(stream))->Start();
  }
  std::lock_guard lock(conns_mu);
  accept_paused = connections >= max_connections + kBusyConnections;
  if (!accept_paused) Accept();  // else the next connection to end resumes accepting
}

// The usual cause is a process without a descriptor left; trying again at once would only
// spin, since the waiting connection stays ready to accept.
void HttpServer::Impl::RetryAccept(const beast::error_code& ec) {
  accept_pause = accept_pause == base::Duration{}
                     ? kFirstAcceptPause
                     : std::min<base::Duration>(2 * accept_pause, kLongestAcceptPause);
  base::Logf(opts.log, "http: accept: {}; trying again in {}", ec.message(),
             base::FormatDuration(accept_pause));
  std::weak_ptr<Impl> weak = shared_from_this();
  accept_retry = opts.clock->AfterFunc(accept_pause, [weak] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->acceptor.get_executor(), [self] {
      if (self->acceptor.is_open()) self->Accept();
    });
  });
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(asio::io_context& io,
                                                             HttpServerOptions opts,
                                                             const HttpService& service) {
  auto hp = SplitHostPort(opts.listen);
  if (!hp) return base::Fail(base::Errorf("http: listen: {}", hp.error()));
  auto [host, port] = *hp;
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(base::Errorf("http: listen on {}: not an IP address", opts.listen));

  const bool want_tls = !opts.tls_cert.empty() || !opts.tls_key.empty();
  auto impl = std::make_shared<Impl>(io, std::move(opts), service);
  if (want_tls) {
    if (impl->opts.tls_cert.empty() || impl->opts.tls_key.empty()) {
      return base::Fail(base::Error("http: TLS needs both a certificate and a key"));
    }
    impl->tls.emplace(asio::ssl::context::tls_server);
    impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(impl->opts.tls_cert, ec);
    if (ec)
      return base::Fail(
          base::Errorf("http: certificate {}: {}", impl->opts.tls_cert, ec.message()));
    impl->tls->use_private_key_file(impl->opts.tls_key, asio::ssl::context::pem, ec);
    if (ec) return base::Fail(base::Errorf("http: key {}: {}", impl->opts.tls_key, ec.message()));
  }

  const tcp::endpoint ep(addr, port);
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Fail(base::Errorf("http: listen on {}: {}", impl->opts.listen, ec.message()));
  impl->bound = acc.local_endpoint(ec);
  asio::post(acc.get_executor(), [impl] { impl->Accept(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { Close(); }

void HttpServer::AddFilter(Filter filter) {
  std::lock_guard lock(impl_->filters_mu);
  impl_->filters.push_back(std::move(filter));
}

void HttpServer::AddHeaderFilter(Filter filter) {
  std::lock_guard lock(impl_->filters_mu);
  impl_->header_filters.push_back(std::move(filter));
}

std::string HttpServer::Address() const { return FormatEndpoint(impl_->bound); }

uint16_t HttpServer::Port() const { return impl_->bound.port(); }

bool HttpServer::Tls() const { return impl_->tls.has_value(); }

void HttpServer::Close() {
  // The acceptor's operations run on its strand; close it there.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    if (impl->accept_retry) impl->accept_retry->Stop();
  });
}

}  // namespace tarn::httpserve
