/*
 * Serves HTTP over plain TCP or TLS with asynchronous Beast calls. Listen binds the address and
 * starts the accept loop, which gives each socket a Connection on a strand of its own. A
 * Connection repeats one cycle: Read, OnRead, the filters' decision with a possible delay, Answer,
 * Write, then Read again or Shutdown. Connections and pending callbacks share the Impl through
 * shared pointers, so it can outlive the HttpServer. The handler runs synchronously on an
 * io_context thread and may run for several connections at once.
 */
#include "tools/control/http_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <type_traits>

namespace tarn::controlserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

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

}  // namespace

// "[::1]:80" gives "::1" and 80, and ":8080" gives an empty host. Whether the host is a real
// address is left to the caller.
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
    // With "::1:80" the last colon leaves "::1" as host, and whether 80 is a port or part of the
    // address cannot be told, so it is refused.
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(base::Errorf("address {:?}: put an IPv6 address in brackets", addr));
    }
  }
  unsigned value = 0;
  // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
  // check.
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
  Impl(asio::io_context& io, HttpServerOptions o, RequestHandler h)
      : io(io), opts(std::move(o)), handler(std::move(h)), acceptor(asio::make_strand(io)) {}

  asio::io_context& io;
  HttpServerOptions opts;
  RequestHandler handler;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  tcp::endpoint bound;
  std::mutex filters_mu;
  std::vector<Filter> filters;

  void Accept();
  // Every filter runs, even after one has answered: delays add up and the first answer wins, so 1
  // s and 2 s make 3 s. The lock is held meanwhile, so a filter must not call AddFilter, and a
  // slow one holds up other requests.
  FilterAction Decide(const HttpRequest& req) {
    FilterAction out;
    std::lock_guard lock(filters_mu);
    for (const Filter& f : filters) {
      FilterAction a = f(req);
      out.delay += a.delay;
      if (!out.answer && a.answer) out.answer = std::move(a.answer);
    }
    return out;
  }
  // Without the catch, a handler's exception would leave through the io_context's run call.
  HttpResponse Handle(HttpRequest& req) {
    try {
      return handler(req);
    } catch (const std::exception& e) {
      base::Logf(opts.log, "http: {} {}: {}", req.method, req.path, e.what());
      return ErrorReply(500, "internal error");
    }
  }
};

namespace {

// One client connection: reads requests one after another and answers each in order.
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> server, Stream stream)
      : server_(std::move(server)), stream_(std::move(stream)), delay_(stream_.get_executor()) {}

  // If the peer's address cannot be read, remote_ip_ stays empty and loopback_ stays false, so an
  // unknown peer does not count as local.
  void Start() {
    beast::error_code ec;
    const tcp::endpoint peer = Tcp().socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = peer.address().to_string();
      loopback_ = IsLoopback(peer.address());
    }
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Tcp().expires_after(kHandshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // A Beast parser serves one message, so each request gets a new one. buffer_ stays, as it may
  // already hold the start of the next request. The one deadline covers both the idle wait and the
  // arrival of the whole request.
  void Read() {
    parser_.emplace();
    parser_->body_limit(server_->opts.max_body);
    Tcp().expires_after(kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return Shutdown();
    if (ec == http::error::body_limit) {
      // The rest of the body is still unread and would be taken for the next request, so the
      // connection ends after this reply. 11 is Beast's form of HTTP/1.1.
      return Write(ErrorReply(413, "request body too large"), false, 11);
    }
    if (ec) return;  // timed out, reset or garbage: drop the connection
    auto& msg = parser_->get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    const std::string_view target = msg.target();
    const size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& field : msg) {
      std::string name(field.name_string());
      // The cast is needed because tolower is undefined for negative char values other than EOF.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    req.remote_ip = remote_ip_;
    req.from_loopback = loopback_;
    const bool keep_alive = msg.keep_alive();
    const unsigned version = msg.version();

    FilterAction action = server_->Decide(req);
    if (action.delay <= base::Duration::zero()) {
      return Answer(std::move(req), std::move(action.answer), keep_alive, version);
    }
    // A timer instead of a sleep leaves the thread free for other connections. No read is started
    // meanwhile, so pipelined requests wait and answers keep their order.
    delay_.expires_after(action.delay);
    delay_.async_wait([self = this->shared_from_this(), req = std::move(req),
                       answer = std::move(action.answer), keep_alive,
                       version](beast::error_code) mutable {
      self->Answer(std::move(req), std::move(answer), keep_alive, version);
    });
  }

  void Answer(HttpRequest req, std::optional<HttpResponse> answer, bool keep_alive,
              unsigned version) {
    Write(answer ? std::move(*answer) : server_->Handle(req), keep_alive, version);
  }

  void Write(HttpResponse resp, bool keep_alive, unsigned version) {
    // async_write does not copy the message, so its callback holds it until the write is done.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(resp.status));
    res->set(http::field::server, "tarnex-control");
    if (!resp.content_type.empty()) res->set(http::field::content_type, resp.content_type);
    for (auto& [name, value] : resp.headers) res->set(name, value);
    res->body() = std::move(resp.body);
    res->keep_alive(keep_alive);
    // Derives Content-Length from the body, so it must follow the body's assignment.
    res->prepare_payload();
    Tcp().expires_after(kIdleTimeout);
    http::async_write(
        stream_, *res,
        [self = this->shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
          if (ec) return;
          if (keep_alive) return self->Read();
          self->Shutdown();
        });
  }

  // TLS sends its closing alert, while plain TCP ends just its sending side; the socket itself
  // closes once the last callback lets go of the connection.
  void Shutdown() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      Tcp().expires_after(kHandshakeTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  std::shared_ptr<HttpServer::Impl> server_;
  Stream stream_;
  asio::steady_timer delay_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_ip_;
  bool loopback_ = false;
};

}  // namespace

// One accept is pending at a time, and its callback starts the next. The strand made here becomes
// the new socket's executor, so callbacks of one connection do not overlap even with several
// threads.
void HttpServer::Impl::Accept() {
  acceptor.async_accept(
      asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        // The is_open test catches an accept that finished before the acceptor was closed but
        // whose callback came after.
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        if (!ec) {
          beast::tcp_stream stream(std::move(socket));
          if (self->tls) {
            std::make_shared<Connection<TlsStream>>(self, TlsStream(std::move(stream), *self->tls))
                ->Start();
          } else {
            std::make_shared<Connection<beast::tcp_stream>>(self, std::move(stream))->Start();
          }
        }
        self->Accept();
      });
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(asio::io_context& io,
                                                             HttpServerOptions opts,
                                                             RequestHandler handler) {
  auto hp = SplitHostPort(opts.listen);
  if (!hp) return base::Fail(base::Errorf("http: listen: {}", hp.error()));
  auto [host, port] = *hp;
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(host, ec);
  if (ec) return base::Fail(base::Errorf("http: listen on {}: not an IP address", opts.listen));

  // One of the two is enough to ask for TLS, so a half-filled configuration fails instead of
  // serving plain HTTP.
  const bool want_tls = !opts.tls_cert.empty() || !opts.tls_key.empty();
  auto impl = std::make_shared<Impl>(io, std::move(opts), std::move(handler));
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
  // Each step runs only if those before it succeeded, so ec keeps the first failure. reuse_address
  // must be set before bind to take effect.
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Fail(base::Errorf("http: listen on {}: {}", impl->opts.listen, ec.message()));
  // With port 0 the system has picked the port by now, and this reads it back for Address and
  // Port.
  impl->bound = acc.local_endpoint(ec);
  impl->Accept();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() { Close(); }

void HttpServer::AddFilter(Filter filter) {
  std::lock_guard lock(impl_->filters_mu);
  impl_->filters.push_back(std::move(filter));
}

std::string HttpServer::Address() const { return FormatEndpoint(impl_->bound); }

uint16_t HttpServer::Port() const { return impl_->bound.port(); }

bool HttpServer::Tls() const { return impl_->tls.has_value(); }

// Returns without waiting for the acceptor to close, which needs a thread running the io_context.
// The callback holds its own impl, so the destructor may call this too.
void HttpServer::Close() {
  // The acceptor's operations run on its strand; close it there.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
}

}  // namespace tarn::controlserver
