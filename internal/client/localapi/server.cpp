#include "internal/client/localapi/server.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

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
#include "internal/client/localapi/socket.h"
#include "internal/client/localapi/websocket.h"
#include "internal/httpserve/connection_bound.h"
#include "internal/httpserve/connection_task.h"
#include "internal/httpserve/paced_context.h"
#include "internal/httpserve/request_reading.h"
#include "internal/httpserve/serving_thread.h"

namespace tarn::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A body left unread by its route is read and dropped up to this size so that the connection
// can carry the next request; a longer one closes the connection instead.
constexpr size_t kDrainLimit = 256 << 10;
// Each account that may act here (the administrator, the service's own, the user at the
// screen) has a share of its own: its programs need a few, the rest is room for a burst.
// Every other account of the PC together has the small share left, so that none of them can
// hold the connections, or the tasks, that the PC's own people need.
constexpr size_t kOwnShare = 64;
constexpr size_t kOthersShare = 16;
constexpr httpserve::ConnectionLimits kConnectionLimits{.max_connections = 3 * kOwnShare +
                                                                           kOthersShare};
constexpr std::string_view kBusy = "503 Service Unavailable: busy, try again in a moment";
// A reply goes out in pieces of this size, each counted towards the pace once it is out.
constexpr size_t kWritePiece = 64 << 10;

// The share of the connection bound that a caller's connections count in, and its size.
std::pair<std::string, size_t> ShareOf(const Caller& caller) {
  if (caller.MayAct() && caller.account) {
    return {fmt::format("account {}", *caller.account), kOwnShare};
  }
  return {"other accounts", kOthersShare};
}

}  // namespace

// The listener, WebSockets and connections between two requests wait on the I/O thread; a
// connection with a request in progress has a task of its own, which reads the request,
// serves it and writes the reply, as HTTP/1.1 allows only one request at a time on a
// connection. So idle keep-alive connections hold no thread, and the connection bound
// (idle ones making room for new ones) keeps the tasks bounded.
struct ApiServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  ApiHandler handler;
  ApiServerOptions opts;
  httpserve::ConnectionBound bound{kConnectionLimits};
  std::string address;
  // Ends when Close begins: idle connections close, busy ones stop keeping alive.
  base::Context closing = base::Context::Background();
  base::CancelFn begin_close;

  std::mutex mu;
  std::condition_variable changed;
  int active = 0;         // connections with a task of their own
  bool stopping = false;  // Close has begun: no task starts any more
  bool closed = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      asio::make_work_guard(io)};

  void Accept();
  // Counts in the task of a connection; false once Close has begun, so that no request
  // starts after Close has seen the last task end.
  bool BeginTask() {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ++active;
    return true;
  }
  void EndTask() {
    std::lock_guard lock(mu);
    --active;
    changed.notify_all();
  }
};

namespace {

// Reads the socket for Beast's parser within a context, telling `pace` what came.
struct SocketReader {
  using executor_type = asio::any_io_executor;
  int fd;
  base::Context ctx;
  httpserve::PacedContext* pace = nullptr;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = SocketRead(ctx, fd, {static_cast<char*>(b.data()), b.size()});
      ec = {};
      if (!n) {
        ec = base::Is(n.error(), base::ErrDeadlineExceeded) ? asio::error::timed_out
             : ctx.Done()                                   ? asio::error::operation_aborted
                                                            : asio::error::connection_reset;
        return 0;
      }
      if (*n == 0) ec = asio::error::eof;
      if (pace) pace->Moved(*n);
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

// One end of a connection; the unset address when the socket cannot tell (it has gone).
net::AddrPort EndOf(const tcp::socket& socket, bool remote) {
  beast::error_code ec;
  const tcp::endpoint e = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  if (ec) return {};
  if (e.address().is_v4()) return {net::Addr::V4(e.address().to_v4().to_bytes()), e.port()};
  return {net::Addr::V6(e.address().to_v6().to_bytes()), e.port()};
}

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

class Connection : public ApiCall,
                   public httpserve::ConnectionBound::Member,
                   public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ApiServer::Impl> server, tcp::socket socket)
      : server_(std::move(server)), socket_(std::move(socket)), fd_(socket_.native_handle()),
        ends_{EndOf(socket_, false), EndOf(socket_, true)} {
    std::tie(evicted_, evict_) = base::WithCancel(base::Context::Background());
    // Reads and writes wait in poll, within their contexts, never in the system call.
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~Connection() override {
    evict_();
    server_->bound.Leave(*this);
  }

  // On the I/O thread: names the caller's account, counts the connection into its share and
  // starts its task; one that finds no room, or no task, is told that the server is busy.
  void Start() {
    auto [share, size] = ShareOf(server_->opts.find_caller(ends_, CallerLookup::kKnownNow));
    if (!server_->bound.Admit(*this, std::move(share), size) || !StartTask()) {
      (void)SocketWriteNow(fd_, RefusalText(503, kBusy));
      End();
    }
  }

  // Closes the connection if it waits for its next request, and ends a read that waits for
  // the rest of one.
  void Evict() override {
    evict_();
    asio::post(server_->io, [self = shared_from_this()] {
      if (self->parked_) self->End();
    });
  }

 private:
  bool StartTask() {
    if (!server_->BeginTask()) return false;
    auto task = httpserve::StartConnectionTask("local API connection",
                                               [self = shared_from_this()] { self->Run(); });
    if (!task) server_->EndTask();
    return task.has_value();
  }

  // The connection's task: requests as long as they come one after the other; between
  // them the connection waits on the I/O thread. The first request's header counts from the
  // accept; between requests the connection waits as long as it likes, unless the server
  // closes or needs its place.
  void Run() {
    for (;;) {
      if (!ServeGuarded()) break;
      if (buffer_.size() == 0) {
        server_->EndTask();
        asio::post(server_->io, [self = shared_from_this()] { self->Park(); });
        return;
      }
    }
    if (!taken_) End();
    server_->EndTask();
  }

  // On the I/O thread: waits for the next request without a task.
  void Park() {
    if (server_->closing.Done()) return End();
    parked_ = true;
    server_->bound.MarkIdle(shared_from_this());
    const uint64_t on_close = server_->closing.OnDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->server_->io, [self] {
          if (self->parked_) self->End();
        });
      }
    });
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), on_close](beast::error_code ec) {
                         self->server_->closing.RemoveOnDone(on_close);
                         const bool kept = self->server_->bound.MarkBusy(*self);
                         const bool was_parked = std::exchange(self->parked_, false);
                         if (ec || !kept || !was_parked || self->server_->closing.Done()) {
                           return self->End();
                         }
                         if (!self->StartTask()) {
                           (void)SocketWriteNow(self->fd_, RefusalText(503, kBusy));
                           self->End();
                         }
                       });
  }

  void End() {
    parked_ = false;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // ServeOne, where an exception (a request the HTTP library cannot hold, memory that ran
  // out) ends this connection alone instead of the process.
  bool ServeGuarded() {
    try {
      return ServeOne();
    } catch (const std::exception& e) {
      StopWatch();
      cancel_();
      base::Logf(server_->opts.log, "local API: a connection was dropped: {}", e.what());
      return false;
    }
  }

  // Reads one request and answers it; whether the connection may carry another.
  bool ServeOne() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(server_->opts.max_header_bytes, httpserve::kMaxHeaderBytes)));
    parser_->body_limit(boost::none);  // each route reads its body through its own limit
    beast::error_code ec;
    // A request sent behind another and whole in the buffer already is work, not a wait: only
    // a connection that waits for its header may give way to a newcomer of its share.
    if (!httpserve::HoldsWholeHead(buffer_)) server_->bound.MarkReading(shared_from_this());
    {
      auto [ctx, cancel] =
          base::WithTimeout(evicted_, server_->opts.header_timeout, *server_->opts.clock);
      base::CancelOnExit release(cancel);
      SocketReader reader{fd_, ctx};
      http::read_header(reader, buffer_, *parser_, ec);
    }
    if (!server_->bound.MarkBusy(*this)) return false;  // it made room for another
    // A request too large or malformed is answered; one that ended, failed or ran out of
    // time is not.
    if (const int status = httpserve::RefusalStatus(ec)) {
      return Refuse(status, status == 431 ? "431 Request Header Fields Too Large"
                                          : "400 Bad Request");
    }
    if (ec) return false;
    if (httpserve::BadFraming(*parser_)) return Refuse(400, "400 Bad Request");

    ApiReply reply;
    if (!Prepare()) {
      reply = PlainText(400, "400 Bad Request");
      must_close_ = true;
    } else {
      reply = server_->handler(*this);
    }
    StopWatch();
    cancel_();
    if (taken_) return false;  // the socket is the WebSocket's now, or gone with its handshake
    const bool written = Write(reply);
    if (reply.then) FollowUp(std::move(reply.then));
    return written && !must_close_ && !server_->closing.Done() &&
           parser_->get().keep_alive() && DrainBody();
  }

  // Runs a reply's follow-up in a task of its own, or here where none can be started.
  static void FollowUp(std::function<void()> then) {
    auto shared = std::make_shared<std::function<void()>>(std::move(then));
    if (!httpserve::StartConnectionTask("local API follow-up", [shared] { (*shared)(); })) {
      (*shared)();
    }
  }

  // The plain answer to a request that could not be read or served; the connection then ends.
  static std::string RefusalText(int status, std::string_view text) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(text) + "\n";
    res.prepare_payload();
    res.keep_alive(false);
    std::ostringstream out;
    out << res;
    return std::move(out).str();
  }

  bool Refuse(int status, std::string_view text) {
    (void)Send(RefusalText(status, text));
    return false;
  }

  // Writes all of data at the pace, or fails. Most replies fit in the socket at once: only
  // one that has to wait for its caller is timed.
  bool Send(std::string_view data) {
    data.remove_prefix(SocketWriteNow(fd_, data));
    if (data.empty()) return true;
    httpserve::PacedContext paced(base::Context::Background(), server_->opts.pace,
                                  *server_->opts.clock);
    while (!data.empty()) {
      const std::string_view piece = data.substr(0, kWritePiece);
      if (!SocketWrite(paced.Context(), fd_, piece)) return false;
      paced.Moved(piece.size());
      data.remove_prefix(piece.size());
    }
    return true;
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

  // Watches, while a route that uses its context works, for the caller to hang up, which
  // ends the context. Started by the route's first use of it: a quick answer needs no watch.
  // Without a task for it, the context ends only with the request.
  void StartWatch() {
    auto [watch_ctx, stop] = base::WithCancel(base::Context::Background());
    stop_watch_ = std::move(stop);
    auto watch = httpserve::StartConnectionTask("local API watch",
                                                [fd = fd_, watch_ctx, end = cancel_] {
                                                  if (AwaitHangUp(watch_ctx, fd)) end();
                                                });
    watch_ = watch ? *watch : base::Task();
  }

  void StopWatch() {
    if (!watch_) return;
    stop_watch_();
    watch_.Wait();
    watch_ = {};
  }

  // Writes the reply; false when that failed.
  bool Write(const ApiReply& reply) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                          parser_->get().version()};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    // These codes carry no body by the protocol's rules.
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    if (!bodiless) res.content_length(reply.body.size());
    res.keep_alive(!must_close_ && parser_->get().keep_alive() && !server_->closing.Done());
    std::ostringstream head;
    head << res.base();
    std::string out = std::move(head).str();
    if (!bodiless && method_ != "HEAD") out += reply.body;
    return Send(out);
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
    ReadRest(ec);
    return !ec;
  }

  // Reads the rest of the body at the pace. Meanwhile the connection may make room for a
  // newcomer of its share: then the read ends, and so does the connection.
  void ReadRest(beast::error_code& ec) {
    server_->bound.MarkReading(shared_from_this());
    {
      httpserve::PacedContext paced(evicted_, server_->opts.pace, *server_->opts.clock);
      SocketReader reader{fd_, paced.Context(), &paced};
      while (!ec && !parser_->is_done()) httpserve::ReadBodySome(reader, buffer_, *parser_, ec);
    }
    if (!server_->bound.MarkBusy(*this) && !ec) ec = asio::error::operation_aborted;
  }

  bool Expects100() const {
    return boost::algorithm::iequals(parser_->get()[http::field::expect], "100-continue");
  }

  // ---- ApiCall.

  ConnectionEnds Ends() const override { return ends_; }
  std::string_view Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  std::string_view RawQuery() const override { return query_; }
  std::string_view Host() const override { return host_; }
  std::string_view Header(std::string_view name) const override {
    auto it = parser_->get().find(name);
    return it == parser_->get().end() ? std::string_view() : std::string_view(it->value());
  }

  const base::Context& Context() override {
    if (!watch_ && !taken_) StartWatch();
    return *ctx_;
  }

  base::Result<std::string> ReadBody(size_t limit) override {
    auto too_large = [&] {
      must_close_ = true;
      return base::Fail(base::Errorf("local API: request body over {} bytes", limit));
    };
    if (parser_->is_done()) return std::move(parser_->get().body());
    if (auto length = parser_->content_length(); length && *length > limit) return too_large();
    if (Expects100() && !continue_sent_) {
      continue_sent_ = true;
      if (!Send("HTTP/1.1 100 Continue\r\n\r\n")) {
        must_close_ = true;
        return base::Fail(base::Error("local API: the caller does not take the answer"));
      }
    }
    parser_->body_limit(limit);
    beast::error_code ec;
    ReadRest(ec);
    if (ec == http::error::body_limit) return too_large();
    if (ec) {
      must_close_ = true;
      return base::Fail(base::Errorf("local API: reading the request body: {}", ec.message()));
    }
    return std::move(parser_->get().body());
  }

  bool WantsWebSocket() const override {
    return beast::websocket::is_upgrade(parser_->get());
  }

  base::Result<std::shared_ptr<base::Stream>> AcceptWebSocket() override {
    StopWatch();
    taken_ = true;  // the socket goes to the WebSocket, or with a failed handshake, away
    beast::error_code ignored;
    socket_.non_blocking(false, ignored);  // the handshake is written by the library
    return client::AcceptWebSocket(beast::tcp_stream(std::move(socket_)), parser_->get(),
                                   server_->io, server_);
  }

  std::shared_ptr<ApiServer::Impl> server_;
  tcp::socket socket_;
  const int fd_;
  const ConnectionEnds ends_;
  // Ends when the connection makes room for another: what it reads then ends.
  base::Context evicted_ = base::Context::Background();
  base::CancelFn evict_;
  // Bounded, so that a chunked body's trailer cannot grow past what the HTTP library holds.
  beast::flat_buffer buffer_{httpserve::kMaxHeaderBytes};
  std::optional<http::request_parser<http::string_body>> parser_;
  bool taken_ = false;
  bool parked_ = false;  // on the I/O thread: waiting for the next request there

  // The request being served.
  std::string method_, path_, query_, host_;
  std::optional<base::Context> ctx_;
  base::CancelFn cancel_ = [] {};
  bool must_close_ = false;
  bool continue_sent_ = false;
  base::Task watch_;
  base::CancelFn stop_watch_;
};

}  // namespace

void ApiServer::Impl::Accept() {
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      return self->Accept();  // a connection that failed before it was ours
    }
    if (self->closing.Done()) return;
    self->Accept();  // first, so that a connection that fails to start stops nobody else
    std::make_shared<Connection>(self, std::move(socket))->Start();
  });
}

base::Result<std::unique_ptr<ApiServer>> ApiServer::Listen(std::string_view address,
                                                           ApiHandler handler,
                                                           ApiServerOptions opts) {
  auto host_port = SplitListenAddress(address);
  if (!host_port) return base::Fail(host_port.error());
  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->opts = std::move(opts);
  if (!impl->opts.find_caller) impl->opts.find_caller = SystemCallers(*impl->opts.clock);
  auto [closing, begin_close] = base::WithCancel(base::Context::Background());
  impl->closing = closing;
  impl->begin_close = begin_close;
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto found = resolver.resolve(host_port->first, host_port->second,
                                tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return base::Fail(base::Errorf("listen tcp {}: {}", address, ec.message()));
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  auto fail = [&] { return base::Fail(base::Errorf("listen tcp {}: {}", address, ec.message())); };
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail();
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail();
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail();
  const tcp::endpoint bound = impl->acceptor.local_endpoint(ec);
  impl->address = bound.address().is_v6()
                      ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                      : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  impl->Accept();
  base::StartTask("local API", [impl] { httpserve::RunServing(impl->io, impl->opts.log, "local API"); });
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ApiServer::~ApiServer() { Close(); }

const std::string& ApiServer::Address() const { return impl_->address; }

void ApiServer::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->stopping = true;
  }
  impl_->begin_close();
  // The listener closes at once: when Close returns, nobody connects any more.
  std::promise<void> listener_closed;
  asio::post(impl_->io, [impl = impl_, &listener_closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    listener_closed.set_value();
  });
  listener_closed.get_future().wait();
  auto deadline = std::make_shared<bool>(false);  // guarded by mu
  auto timer = impl_->opts.clock->AfterFunc(impl_->opts.close_grace, [impl = impl_, deadline] {
    std::lock_guard l(impl->mu);
    *deadline = true;
    impl->changed.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait(lock, [&] { return *deadline || impl_->active == 0; });
  lock.unlock();
  timer->Stop();
  lock.lock();
  impl_->closed = true;
  impl_->guard.reset();  // the I/O thread ends once the last WebSocket has
}

}  // namespace tarn::client
