/*
 * Turns Beast's asynchronous WebSocket operations into blocking calls: Read and Write post their
 * operation to the I/O thread through OnIOThread and sleep on a future until its handler reports.
 * Accept comes first and runs the handshake on the calling thread. Close posts the closing
 * handshake and returns without waiting for it. closed_, guarded by mu_, ties them together: once
 * it is set, new operations are refused and failed ones read as ErrStreamClosed.
 */
#include "internal/client/localapi/websocket.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace tarn::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// How long a closing handshake may take before the socket is closed regardless.
constexpr auto kCloseTimeout = std::chrono::seconds(1);

class WebSocket : public base::Stream, public std::enable_shared_from_this<WebSocket> {
 public:
  WebSocket(beast::tcp_stream stream, asio::io_context& io, std::shared_ptr<void> owner)
      : ws_(std::move(stream)), work_(asio::make_work_guard(io)), owner_(std::move(owner)) {}
  ~WebSocket() override = default;

  base::Result<void> Accept(
      const beast::http::request<beast::http::string_body>& request) {
    ws_.set_option(websocket::stream_base::timeout{
        .handshake_timeout = std::chrono::seconds(30),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false,
    });
    ws_.binary(true);
    ws_.auto_fragment(false);
    beast::error_code ec;
    // The upgrade request has already been parsed, so it is handed over instead of being read from
    // the socket.
    ws_.accept(request, ec);
    if (ec) return base::Fail(base::Errorf("local API: WebSocket handshake: {}", ec.message()));
    return {};
  }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    // What does not fit in `out` stays in in_: 100 bytes received at once and read 40 at a time
    // give 40, 40 and 20 with one trip to the I/O thread. in_ has no lock, so two Reads must not
    // overlap.
    if (in_.size() == 0) {
      auto got = OnIOThread([this](auto done) {
        ws_.async_read_some(in_, 64 << 10, [done](beast::error_code ec, size_t) { done(ec); });
      });
      if (got) {
        std::lock_guard lock(mu_);
        if (!closed_ && got == websocket::error::closed) return size_t{0};  // the other side ended
      }
      if (got) return Failure("read", got);
    }
    const size_t n = std::min(out.size(), in_.size());
    std::memcpy(out.data(), in_.data().data(), n);
    in_.consume(n);
    return n;
  }

  base::Result<void> Write(base::ByteView data) override {
    // The bytes are not copied; they stay valid because this call blocks until async_write is done
    // with them.
    auto got = OnIOThread([this, data](auto done) {
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [done](beast::error_code ec, size_t) { done(ec); });
    });
    if (got) return Failure("write", got);
    return {};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // `self` keeps the object alive until the handler has run, even if the caller drops its
    // pointer right after Close.
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->ws_).expires_after(kCloseTimeout);
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        self->work_.reset();
      });
    });
  }

 private:
  // Starts an operation on the I/O thread and waits for its outcome.
  template <class Start>
  beast::error_code OnIOThread(Start start) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return asio::error::operation_aborted;
    }
    // `done` is copied into handlers and a promise cannot be copied, hence the shared_ptr. The
    // wait below would deadlock on the I/O thread, so Read and Write must come from other threads.
    auto outcome = std::make_shared<std::promise<beast::error_code>>();
    auto future = outcome->get_future();
    asio::post(ws_.get_executor(), [start, outcome] {
      start([outcome](beast::error_code ec) { outcome->set_value(ec); });
    });
    return future.get();
  }

  std::unexpected<base::Error> Failure(std::string_view what, beast::error_code ec) {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error(base::ErrStreamClosed));
    return base::Fail(base::Errorf("local API: WebSocket {}: {}", what, ec.message()));
  }

  websocket::stream<beast::tcp_stream> ws_;  // used on the I/O thread only, after Accept
  beast::flat_buffer in_;                     // received, not yet read
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<void> owner_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

base::Result<std::shared_ptr<base::Stream>> AcceptWebSocket(
    beast::tcp_stream stream, const beast::http::request<beast::http::string_body>& request,
    asio::io_context& io, std::shared_ptr<void> owner) {
  // Held by a shared_ptr before the handshake, because Close, which also cleans up after a failed
  // one, calls shared_from_this.
  auto ws = std::make_shared<WebSocket>(std::move(stream), io, std::move(owner));
  if (auto r = ws->Accept(request); !r) {
    ws->Close();
    return base::Fail(r.error());
  }
  return ws;
}

}  // namespace tarn::client
