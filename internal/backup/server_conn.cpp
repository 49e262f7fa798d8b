// The store service's HTTP/1.1 side on Boost.Beast: requests read from one connection, each
// answered by Server::Handle, with keep-alive. A request's body is read only when its route
// asks for it, after the headers passed the route's checks, and only as far as the route's
// limit; a connection whose body was left unread is closed after the answer.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <set>

#include "internal/backup/beast_stream.h"
#include "internal/backup/server.h"
#include "internal/base/task.h"

namespace tarn::backup {
namespace {

namespace http = boost::beast::http;

constexpr auto kHeaderLimit = std::chrono::seconds(30);
// The headers carry a snapshot's sealed summary (X-TNX-Meta), which holds its folders.
constexpr uint32_t kHeaderBytes = 1 << 20;
// Connections served at once; more wait in the listener's queue.
constexpr size_t kMaxConns = 64;
constexpr base::Duration kFirstBackoff = std::chrono::milliseconds(50);
constexpr base::Duration kLastBackoff = std::chrono::seconds(1);
// When the service stops, a request in progress gets this long to finish.
constexpr base::Duration kShutdownGrace = std::chrono::seconds(3);

using Parser = http::request_parser<http::vector_body<uint8_t>>;

base::Result<base::Bytes> ReadBody(BeastStream& io, boost::beast::flat_buffer& buffer,
                                   Parser& parser, size_t limit) {
  if (parser.is_done()) return base::Bytes{};
  if (auto length = parser.content_length(); length && *length > limit) {
    return base::Fail(base::Error(ErrBodyTooLarge));
  }
  parser.body_limit(limit);
  boost::system::error_code ec;
  http::read(io, buffer, parser, ec);
  if (ec == http::error::body_limit) return base::Fail(base::Error(ErrBodyTooLarge));
  if (ec) {
    if (io.StreamError()) return base::Fail(*io.StreamError());
    return base::Fail(base::Errorf("read request body: {}", ec.message()));
  }
  return std::move(parser.get().body());
}

// A context that ends kShutdownGrace after `ctx` ends (or when the returned object goes).
class Grace {
 public:
  Grace(const base::Context& ctx, base::Clock& clock) : ctx_(ctx) {
    auto [grace, end] = base::WithCancel(base::Context::Background());
    grace_ = grace;
    end_ = end;
    auto timer = timer_;
    arm_ = ctx_.OnDone([timer, end, &clock] {
      std::lock_guard lock(timer->mu);
      if (!timer->done) timer->pending = clock.AfterFunc(kShutdownGrace, end);
    });
  }
  ~Grace() {
    ctx_.RemoveOnDone(arm_);
    {
      std::lock_guard lock(timer_->mu);
      timer_->done = true;
      if (timer_->pending) timer_->pending->Stop();
    }
    end_();
  }
  Grace(const Grace&) = delete;
  Grace& operator=(const Grace&) = delete;

  const base::Context& Context() const { return grace_; }

 private:
  struct Timer {
    std::mutex mu;
    bool done = false;
    std::unique_ptr<base::Timer> pending;
  };
  base::Context ctx_;
  base::Context grace_ = base::Context::Background();
  base::CancelFn end_;
  std::shared_ptr<Timer> timer_ = std::make_shared<Timer>();
  uint64_t arm_ = 0;
};

}  // namespace

// A connection waiting for its next request ends as soon as ctx ends; one whose request is
// in progress then gets kShutdownGrace to finish it.
void Server::ServeConn(const base::Context& ctx, const StoreConn& conn) {
  Grace grace(ctx, Clock());
  CloseOnDone closer(grace.Context(), conn.stream);
  BeastStream io(*conn.stream);
  boost::beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeaderBytes);
    parser.body_limit(boost::none);  // each route sets its own before the body is read
    boost::system::error_code ec;
    {
      auto [header_ctx, stop] = base::WithTimeout(ctx, kHeaderLimit, Clock());
      base::CancelOnExit stop_on_exit(stop);
      CloseOnDone header_closer(header_ctx, conn.stream);
      http::read_header(io, buffer, parser, ec);
    }
    if (ec) break;  // the other side ended, the headers took too long, or they were bad
    const auto& head = parser.get();
    StoreRequest req;
    req.method = std::string(head.method_string());
    const std::string_view target = head.target();
    req.path = std::string(target.substr(0, target.find('?')));
    req.meta = std::string(head["X-TNX-Meta"]);
    req.remote = conn.remote;
    req.read_body = [&](size_t limit) { return ReadBody(io, buffer, parser, limit); };
    const bool keep_alive = head.keep_alive();
    StoreResponse answer = Handle(req);

    http::response<http::vector_body<uint8_t>> res{static_cast<http::status>(answer.status),
                                                   head.version()};
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    if (!answer.allow.empty()) res.set(http::field::allow, answer.allow);
    res.body() = std::move(answer.body);
    // A body nobody read stands between this request and the next one: end the connection.
    const bool again = keep_alive && parser.is_done();
    res.keep_alive(again);
    res.prepare_payload();
    http::write(io, res, ec);
    if (ec || !again) break;
  }
  conn.stream->Close();
}

void Server::Serve(const base::Context& ctx, const AcceptFn& accept) {
  struct Live {
    std::mutex mu;
    std::condition_variable changed;
    size_t count = 0;
  };
  auto live = std::make_shared<Live>();
  const uint64_t wake = ctx.OnDone([live] {
    std::lock_guard lock(live->mu);
    live->changed.notify_all();
  });
  base::Duration backoff = kFirstBackoff;
  while (!ctx.Done()) {
    {
      std::unique_lock lock(live->mu);
      live->changed.wait(lock, [&] { return live->count < kMaxConns || ctx.Done(); });
    }
    if (ctx.Done()) break;
    auto conn = accept(ctx);
    if (!conn) {
      if (ctx.Done()) break;
      // Out of descriptors, say: wait a little rather than spin, and try again.
      base::Logf(config_.log, "backup store: accept: {}", conn.error());
      (void)Clock().Sleep(ctx, backoff);
      backoff = std::min(backoff * 2, kLastBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    {
      std::lock_guard lock(live->mu);
      ++live->count;
    }
    base::StartTask("backup store conn", [this, ctx, live, c = std::move(*conn)] {
      ServeConn(ctx, c);
      std::lock_guard lock(live->mu);
      --live->count;
      live->changed.notify_all();
    });
  }
  std::unique_lock lock(live->mu);
  live->changed.wait(lock, [&] { return live->count == 0; });
  lock.unlock();
  ctx.RemoveOnDone(wake);
}

}  // namespace tarn::backup
