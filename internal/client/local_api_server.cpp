#include "internal/client/local_api_server.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "internal/base/task.h"
#include "internal/client/local_api_websocket.h"

namespace tarn::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

namespace {

// A body left unread by its route is read and dropped up to this size so that the connection
// can carry the next request; a longer one closes the connection instead.
constexpr size_t kDrainLimit = 256 << 10;
// Bytes the disconnect watch takes in ahead of the next request before it stops reading.
constexpr size_t kWatchLimit = 64 << 10;

class Connection;

}  // namespace

struct ApiServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ApiHandler handler;
  ApiServerOptions opts;
  std::string address;

  std::mutex mu;
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> connections;  // every open connection but taken ones
  int active = 0;      // connections reading a request or serving one
  bool closing = false;
  bool closed = false;  // Close has returned
  std::optional<WorkGuard> guard{asio::make_work_guard(io)};

  void Accept();
  void BeginClose();
  void Forget(const std::shared_ptr<Connection>& conn);
};

namespace {

// A host and port out of "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> SplitListenAddress(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Fail(base::Errorf("listen tcp {}: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

class Connection : public ApiCall, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ApiServer::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  // ---- On the server's I/O thread.

  // Reads the next request: at once on a new connection or with bytes already here; else
  // after waiting, without a time limit, for the first byte of one.
  void ReadRequest(bool first) {
    bool closing = false;
    {
      std::lock_guard lock(server_->mu);
      closing = server_->closing;
    }
    if (closing && !first) return Shut();  // keep-alive ends with the server
    if (first || buffer_.size() > 0) return ReadHeader();
    SetState(State::kIdle);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                       beast::error_code ec, size_t n) {
      if (ec || n == 0) return self->Shut();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  // Closes an idle connection at once (the server is closing); true when it was idle.
  bool CloseIfIdle() {
    {
      std::lock_guard lock(server_->mu);
      if (state_ != State::kIdle) return false;
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return true;
  }

 private:
  enum class State { kNew, kIdle, kReading, kBusy, kDone };

  void SetState(State s) {
    std::lock_guard lock(server_->mu);
    const bool was_active = state_ == State::kReading || state_ == State::kBusy;
    const bool is_active = s == State::kReading || s == State::kBusy;
    state_ = s;
    if (was_active != is_active) server_->active += is_active ? 1 : -1;
    server_->changed.notify_all();
  }

  void ReadHeader() {
    SetState(State::kReading);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->opts.max_header_bytes));
    parser_->body_limit(boost::none);  // each route reads its body through its own limit
    const uint64_t request = ++request_count_;
    header_timer_ = server_->opts.clock->AfterFunc(
        server_->opts.header_timeout, [weak = weak_from_this(), request] {
          if (auto self = weak.lock()) {
            asio::post(self->stream_.get_executor(), [self, request] {
              if (self->request_count_ == request && self->Reading()) {
                beast::error_code ignored;
                self->stream_.socket().close(ignored);
              }
            });
          }
        });
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  bool Reading() {
    std::lock_guard lock(server_->mu);
    return state_ == State::kReading;
  }

  void OnHeader(beast::error_code ec) {
    if (header_timer_) header_timer_->Stop();
    header_timer_.reset();
    if (ec == http::error::header_limit) return Refuse(431, "431 Request Header Fields Too Large");
    // A malformed request is answered; a connection that ended, failed or ran out of time is
    // just closed.
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return Refuse(400, "400 Bad Request");
    if (ec) return Shut();
    SetState(State::kBusy);
    work_.emplace(asio::make_work_guard(server_->io));
    base::StartTask("local API request", [self = shared_from_this()] { self->Serve(); });
  }

  // Answers a request that could not be read and closes the connection.
  void Refuse(int status, std::string_view text) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::string(text) + "\n";
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code, size_t) { self->Shut(); });
  }

  void Shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    SetState(State::kDone);
    server_->Forget(shared_from_this());
  }

  // ---- In the request's own task.

  void Serve() {
    ApiReply reply;
    if (!Prepare()) {
      reply = PlainText(400, "400 Bad Request");
      must_close_ = true;
    } else {
      StartWatch();
      reply = server_->handler(*this);
      StopWatch();
    }
    cancel_();
    if (taken_) {
      // The WebSocket owns the socket now; this connection is done without touching it.
      SetState(State::kDone);
      server_->Forget(shared_from_this());
      work_.reset();
      return;
    }
    const bool written = Write(reply);
    if (reply.then) base::StartTask("local API follow-up", std::move(reply.then));
    bool keep = written && !must_close_ && parser_->get().keep_alive() && DrainBody();
    {
      std::lock_guard lock(server_->mu);
      keep = keep && !server_->closing;
    }
    if (!keep) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shut(); });
    } else {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadRequest(false); });
    }
    work_.reset();
  }

  // Reads the request line's parts; false when its path cannot be decoded.
  bool Prepare() {
    auto& req = parser_->get();
    std::string_view target = req.target();
    host_.clear();
    if (target.size() > 7 && (boost::algorithm::istarts_with(target, "http://") ||
                              boost::algorithm::istarts_with(target, "https://"))) {
      target.remove_prefix(target.find("//") + 2);
      const size_t end = target.find_first_of("/?");
      host_ = std::string(target.substr(0, end));
      target = end == std::string_view::npos ? std::string_view("/") : target.substr(end);
    } else {
      const auto hosts = req.equal_range(http::field::host);
      if (std::distance(hosts.first, hosts.second) == 1) host_ = std::string(hosts.first->value());
    }
    const size_t q = target.find('?');
    query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    auto path = PercentDecode(target.substr(0, q), /*plus_is_space=*/false);
    if (!path) return false;
    path_ = path->empty() ? "/" : std::move(*path);
    method_ = std::string(req.method_string());
    path_values.clear();
    must_close_ = false;
    continue_sent_ = false;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    return true;
  }

  // Watches the connection while the route works, so that its context ends when the caller
  // goes away. Reading is the only reliable sign of that; what the watch reads ahead (the
  // next request, or a body the route reads later) stays in the buffer for the parser.
  void StartWatch() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Watch(); });
  }

  void Watch() {
    if (stop_watch_ || buffer_.size() >= kWatchLimit) return FinishWatch();
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](
                                                       beast::error_code ec, size_t n) {
      self->watching_ = false;
      if (ec == asio::error::operation_aborted || self->stop_watch_) {
        self->buffer_.commit(n);
        return self->FinishWatch();
      }
      if (ec || n == 0) {
        self->peer_gone_ = true;
        self->cancel_();
        return self->FinishWatch();
      }
      self->buffer_.commit(n);
      self->Watch();
    });
  }

  void FinishWatch() {
    if (stop_watch_ && watch_stopped_ != nullptr) {
      watch_stopped_->set_value();
      watch_stopped_ = nullptr;
    }
  }

  // Ends the watch and returns once the socket is free for this task.
  void StopWatch() {
    std::promise<void> stopped;
    auto done = stopped.get_future();
    asio::post(stream_.get_executor(), [self = shared_from_this(), &stopped] {
      self->stop_watch_ = true;
      if (self->watching_) {
        self->watch_stopped_ = &stopped;
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
      } else {
        stopped.set_value();
      }
    });
    done.wait();
    stop_watch_ = false;
  }

  // Writes the reply; false when that failed.
  bool Write(const ApiReply& reply) {
    if (peer_gone_) return false;
    http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                          parser_->get().version()};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    // These codes carry no body by the protocol's rules.
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!bodiless) res.body() = reply.body;
    if (!bodiless) res.prepare_payload();
    bool close = must_close_ || !parser_->get().keep_alive();
    {
      std::lock_guard lock(server_->mu);
      close = close || server_->closing;
    }
    res.keep_alive(!close);
    beast::error_code ec;
    if (method_ == "HEAD") {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream_.socket(), sr, ec);
    } else {
      http::write(stream_.socket(), res, ec);
    }
    return !ec;
  }

  // Reads what is left of an unread body; false when the connection must close instead.
  bool DrainBody() {
    if (parser_->is_done()) return true;
    if (auto length = parser_->content_length_remaining(); length && *length > kDrainLimit) {
      return false;
    }
    if (Expects100()) return false;  // the caller waits for leave to send it: it gets none
    parser_->body_limit(kDrainLimit);
    beast::error_code ec;
    http::read(stream_.socket(), buffer_, *parser_, ec);
    return !ec;
  }

  bool Expects100() const {
    return boost::algorithm::iequals(parser_->get()[http::field::expect], "100-continue");
  }

  // ---- ApiCall.

  std::string_view Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  std::string_view RawQuery() const override { return query_; }
  std::string_view Host() const override { return host_; }
  std::string_view Header(std::string_view name) const override {
    auto it = parser_->get().find(name);
    return it == parser_->get().end() ? std::string_view() : std::string_view(it->value());
  }
  const base::Context& Context() override { return *ctx_; }

  base::Result<std::string> ReadBody(size_t limit) override {
    auto too_large = [&] {
      must_close_ = true;
      return base::Fail(base::Errorf("local API: request body over {} bytes", limit));
    };
    if (parser_->is_done()) return std::move(parser_->get().body());
    if (auto length = parser_->content_length(); length && *length > limit) return too_large();
    StopWatch();
    beast::error_code ec;
    if (Expects100() && !continue_sent_) {
      continue_sent_ = true;
      asio::write(stream_.socket(), asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                  ec);
    }
    if (!ec) {
      parser_->body_limit(limit);
      http::read(stream_.socket(), buffer_, *parser_, ec);
    }
    if (ec == http::error::body_limit) return too_large();
    if (ec) {
      must_close_ = true;
      return base::Fail(base::Errorf("local API: reading the request body: {}", ec.message()));
    }
    StartWatch();
    return std::move(parser_->get().body());
  }

  bool WantsWebSocket() const override {
    return beast::websocket::is_upgrade(parser_->get());
  }

  base::Result<std::shared_ptr<base::Stream>> AcceptWebSocket() override {
    StopWatch();
    taken_ = true;  // the socket goes to the WebSocket, or with a failed handshake, away
    return client::AcceptWebSocket(std::move(stream_), parser_->get(), server_->io, server_);
  }

  std::shared_ptr<ApiServer::Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<WorkGuard> work_;  // keeps the I/O thread while a request is served
  State state_ = State::kNew;      // guarded by server_->mu for writes
  uint64_t request_count_ = 0;     // I/O thread
  std::unique_ptr<base::Timer> header_timer_;

  // The request being served.
  std::string method_, path_, query_, host_;
  std::optional<base::Context> ctx_;
  base::CancelFn cancel_ = [] {};
  bool must_close_ = false;
  bool continue_sent_ = false;
  bool peer_gone_ = false;
  bool taken_ = false;

  // The disconnect watch, on the I/O thread.
  bool watching_ = false;
  bool stop_watch_ = false;
  std::promise<void>* watch_stopped_ = nullptr;
};

}  // namespace

void ApiServer::Impl::Accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      return self->Accept();  // a connection that failed before it was ours
    }
    auto conn = std::make_shared<Connection>(self, std::move(socket));
    {
      std::lock_guard lock(self->mu);
      if (self->closing) return;
      self->connections.insert(conn);
    }
    conn->ReadRequest(/*first=*/true);
    self->Accept();
  });
}

void ApiServer::Impl::BeginClose() {
  beast::error_code ignored;
  acceptor.close(ignored);
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu);
    closing = true;
    idle.assign(connections.begin(), connections.end());
    changed.notify_all();
  }
  for (auto& conn : idle) conn->CloseIfIdle();
}

void ApiServer::Impl::Forget(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu);
  connections.erase(conn);
  changed.notify_all();
}

base::Result<std::unique_ptr<ApiServer>> ApiServer::Listen(std::string_view address,
                                                           ApiHandler handler,
                                                           ApiServerOptions opts) {
  auto host_port = SplitListenAddress(address);
  if (!host_port) return base::Fail(host_port.error());
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->opts = opts;
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto found = resolver.resolve(host_port->first, host_port->second,
                                tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return base::Fail(base::Errorf("listen tcp {}: {}", address, ec.message()));
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  auto fail = [&](std::string_view step) {
    return base::Fail(base::Errorf("{} tcp {}: {}", step, address, ec.message()));
  };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("listen");
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("listen");
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  const tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
  impl->address = bound.address().is_v6()
                      ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                      : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  impl->Accept();
  base::StartTask("local API", [impl] { impl->io.run(); });
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ApiServer::~ApiServer() { Close(); }

const std::string& ApiServer::Address() const { return impl_->address; }

void ApiServer::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
  }
  asio::post(impl_->io, [impl = impl_] { impl->BeginClose(); });
  auto deadline = std::make_shared<bool>(false);  // guarded by mu
  auto timer = impl_->opts.clock->AfterFunc(impl_->opts.close_grace, [impl = impl_, deadline] {
    std::lock_guard l(impl->mu);
    *deadline = true;
    impl->changed.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return *deadline || (impl_->closing && impl_->active == 0); });
  lock.unlock();
  timer->Stop();
  lock.lock();
  impl_->closed = true;
  impl_->guard.reset();  // the I/O thread ends once the last connection has
}

}  // namespace tarn::client
