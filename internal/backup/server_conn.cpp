// The store service's HTTP/1.1 side on Boost.Beast: requests read from one connection, each
// answered by Server::Handle, with keep-alive. A request's body is read only when its route
// asks for it, after the headers passed the route's checks, only as far as the route's limit
// and only while it keeps the body pace, into memory or a temporary file; a connection whose
// body was left unread is closed after the answer. Headers past what the HTTP library holds
// are answered 431, and their connection alone ends. The connections are bounded by the
// server core's bound.
#include <fmt/format.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/backup/beast_stream.h"
#include "internal/backup/files.h"
#include "internal/backup/server.h"
#include "internal/base/task.h"
#include "internal/httpserve/connection_bound.h"
#include "internal/httpserve/connection_task.h"
#include "internal/httpserve/paced_context.h"
#include "internal/httpserve/request_reading.h"
#include "internal/httpserve/server.h"
#include "internal/httpserve/time_limits.h"

namespace tarn::backup {
namespace {

namespace http = boost::beast::http;

constexpr httpserve::ConnectionLimits kConnectionLimits{
    .max_connections = kStoreConnections, .max_per_address = kStoreConnectionsPerDevice};
constexpr base::Duration kFirstBackoff = std::chrono::milliseconds(50);
constexpr base::Duration kLastBackoff = std::chrono::seconds(1);
// When the service stops, a request in progress gets this long to finish.
constexpr base::Duration kShutdownGrace = std::chrono::seconds(3);
constexpr size_t kBodyPiece = 64 << 10;

using Parser = http::request_parser<http::buffer_body>;

// Reads the rest of the body within `limit` bytes, handing it to `take` piece by piece and
// telling `pace` how much came.
base::Result<void> ReadPieces(BeastStream& io, boost::beast::flat_buffer& buffer, Parser& parser,
                              size_t limit, httpserve::PacedContext& pace,
                              const std::function<base::Result<void>(base::ByteView)>& take) {
  parser.body_limit(limit);
  std::vector<uint8_t> piece(kBodyPiece);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    boost::system::error_code ec;
    while (!ec && !parser.is_done() && parser.get().body().size > 0) {
      pace.Moved(httpserve::ReadBodySome(io, buffer, parser, ec));
    }
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return base::Fail(base::Error(ErrBodyTooLarge));
    if (ec) {
      if (io.StreamError()) return base::Fail(*io.StreamError());
      return base::Fail(base::Errorf("read request body: {}", ec.message()));
    }
    const size_t got = piece.size() - parser.get().body().size;
    if (auto r = take({piece.data(), got}); !r) return base::Fail(r.error());
  }
  return {};
}

// Reads the rest of the body, within `limit` bytes: one of a known length up to `in_memory`
// into memory (at most kStoreConnections such are held at once), any other into a temporary
// file of `folder`.
base::Result<StoreBody> ReadBody(BeastStream& io, boost::beast::flat_buffer& buffer,
                                 Parser& parser, size_t limit, httpserve::PacedContext& pace,
                                 size_t in_memory, const std::string& folder) {
  if (parser.is_done()) return StoreBody();
  const auto length = parser.content_length();
  if (length && *length > limit) return base::Fail(base::Error(ErrBodyTooLarge));
  if (length && *length <= in_memory) {
    base::Bytes bytes;
    bytes.reserve(*length);
    auto read = ReadPieces(io, buffer, parser, limit, pace, [&](base::ByteView piece) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      return base::Result<void>{};
    });
    if (!read) return base::Fail(read.error());
    return StoreBody(std::move(bytes));
  }
  // The base folder is made with the first source's folder; a body may come first.
  auto spool = [&] {
    auto made = StoreBody::Spool::Create(folder);
    if (!made && MakeFolders(folder, 0700)) return StoreBody::Spool::Create(folder);
    return made;
  }();
  if (!spool) return base::Fail(spool.error());
  auto read = ReadPieces(io, buffer, parser, limit, pace,
                         [&](base::ByteView piece) { return spool->Append(piece); });
  if (!read) return base::Fail(read.error());
  return spool->Finish();
}

// An error answer after which the connection ends: {"error": text} with the status.
void Refuse(base::Stream& stream, int status, std::string_view text) {
  const std::string body = fmt::format("{{\"error\":\"{}\"}}\n", text);
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, std::string_view(http::obsolete_reason(http::int_to_status(status))), body.size(),
      body);
  (void)stream.Write(base::AsBytes(answer));
}

// The answer to a connection that finds no room, or no task to serve it.
void RefuseBusy(base::Stream& stream) {
  Refuse(stream, 503, "the store is busy: try again in a moment");
  stream.Close();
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

// A connection of Serve: idle while it waits for a request's headers, when a newcomer may
// close it to take its place; the headers once in, it is busy and no longer closed for that.
class Server::Slot : public httpserve::ConnectionBound::Member,
                     public std::enable_shared_from_this<Slot> {
 public:
  Slot(std::shared_ptr<base::Stream> stream, std::shared_ptr<httpserve::ConnectionBound> bound)
      : stream_(std::move(stream)), bound_(std::move(bound)) {}
  ~Slot() override { bound_->Leave(*this); }

  void Evict() override {
    std::lock_guard lock(mu_);
    if (!waiting_) return;
    evicted_ = true;
    stream_->Close();
  }
  void Wait() {
    {
      std::lock_guard lock(mu_);
      waiting_ = true;
    }
    bound_->MarkIdle(shared_from_this());
  }
  // The headers are in: false when the connection was closed to make room meanwhile.
  bool Begin() {
    const bool kept = bound_->MarkBusy(*this);
    std::lock_guard lock(mu_);
    waiting_ = false;
    return kept && !evicted_;
  }

 private:
  std::shared_ptr<base::Stream> stream_;
  std::shared_ptr<httpserve::ConnectionBound> bound_;
  std::mutex mu_;
  bool waiting_ = false;
  bool evicted_ = false;
};

void Server::ServeConn(const base::Context& ctx, const StoreConn& conn) {
  Converse(ctx, conn, nullptr);
}

// Where an exception (a request the HTTP library cannot hold, memory that ran out) ends this
// connection alone instead of the process.
void Server::Converse(const base::Context& ctx, const StoreConn& conn, Slot* slot) {
  try {
    ConverseUnguarded(ctx, conn, slot);
  } catch (const std::exception& e) {
    base::Logf(config_.log, "backup store: a connection from {} was dropped: {}", conn.remote,
               e.what());
  }
  conn.stream->Close();
}

// A connection waiting for its next request ends as soon as ctx ends; one whose request is
// in progress then gets kShutdownGrace to finish it.
void Server::ConverseUnguarded(const base::Context& ctx, const StoreConn& conn, Slot* slot) {
  Grace grace(ctx, Clock());
  CloseOnDone closer(grace.Context(), conn.stream);
  BeastStream io(*conn.stream);
  // Bounded, so that a chunked body's trailer cannot grow past what the library holds.
  boost::beast::flat_buffer buffer(httpserve::kMaxHeaderBytes);
  for (;;) {
    Parser parser;
    parser.header_limit(httpserve::kMaxHeaderBytes);
    parser.body_limit(boost::none);  // each route sets its own before the body is read
    boost::system::error_code ec;
    if (slot) slot->Wait();
    {
      auto [header_ctx, stop] = base::WithTimeout(ctx, httpserve::kHeaderTimeLimit, Clock());
      base::CancelOnExit stop_on_exit(stop);
      CloseOnDone header_closer(header_ctx, conn.stream);
      http::read_header(io, buffer, parser, ec);
    }
    if (slot && !slot->Begin()) break;
    if (ec) {
      // Headers too large or not HTTP are answered; an end, a reset or a time-out is not.
      if (const int status = httpserve::RefusalStatus(ec)) {
        Refuse(*conn.stream, status,
               status == 431 ? "request header fields too large" : "malformed request");
      }
      break;
    }
    if (httpserve::BadFraming(parser)) {
      Refuse(*conn.stream, 400, "malformed request");
      break;
    }
    const auto& head = parser.get();
    StoreRequest req;
    req.method = std::string(head.method_string());
    const std::string_view target = head.target();
    req.path = std::string(target.substr(0, target.find('?')));
    req.meta = std::string(head["X-TNX-Meta"]);
    req.damaged = std::string(head["X-TNX-Damaged"]);
    req.remote = conn.remote;
    req.read_body = [&](size_t limit) -> base::Result<StoreBody> {
      httpserve::PacedContext paced(grace.Context(), httpserve::kBodyPace, Clock());
      CloseOnDone body_closer(paced.Context(), conn.stream);
      return ReadBody(io, buffer, parser, limit, paced, config_.memory_body, config_.root);
    };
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
}

void Server::Serve(const base::Context& ctx, const AcceptFn& accept) {
  struct Live {
    std::mutex mu;
    std::condition_variable changed;
    size_t count = 0;
  };
  auto live = std::make_shared<Live>();
  auto bound = std::make_shared<httpserve::ConnectionBound>(kConnectionLimits);
  base::Duration backoff = kFirstBackoff;
  while (!ctx.Done()) {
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
    auto slot = std::make_shared<Slot>(conn->stream, bound);
    auto host = httpserve::SplitHostPort(conn->remote);
    if (!bound->Admit(*slot, host ? host->first : conn->remote)) {
      RefuseBusy(*conn->stream);
      continue;
    }
    {
      std::lock_guard lock(live->mu);
      ++live->count;
    }
    // The slot leaves the bound with its last owner, the task.
    auto ended = [live] {
      std::lock_guard lock(live->mu);
      --live->count;
      live->changed.notify_all();
    };
    auto task = httpserve::StartConnectionTask(
        "backup store conn", [this, ctx, slot, ended, c = *conn]() mutable {
          Converse(ctx, c, slot.get());
          slot.reset();
          ended();
        });
    if (!task) {
      base::Logf(config_.log, "backup store: {}", task.error());
      RefuseBusy(*conn->stream);
      ended();
    }
  }
  std::unique_lock lock(live->mu);
  live->changed.wait(lock, [&] { return live->count == 0; });
}

}  // namespace tarn::backup
