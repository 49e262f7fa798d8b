#include "tools/control/server.h"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <list>

#include "internal/base/task.h"
#include "internal/httpserve/serving_thread.h"
#include "tools/control/module.h"

namespace tarn::controlserver {
namespace {

constexpr Flag kServerFlags[] = {
    {"listen", "HOST:PORT", "where to serve HTTP(S); port 0 picks a free one", false,
     "127.0.0.1:8080"},
    {"tls-cert", "FILE", "PEM certificate chain; with --tls-key, serve HTTPS"},
    {"tls-key", "FILE", "PEM private key of the certificate"},
    {"state", "FILE", "where nodes, accounts and tokens are kept across restarts"},
    {"help", "", "print this text"},
};

}  // namespace

std::vector<Flag> AllFlags() {
  std::vector<Flag> flags(std::begin(kServerFlags), std::end(kServerFlags));
  for (const Module& m : Modules()) flags.insert(flags.end(), m.flags.begin(), m.flags.end());
  return flags;
}

// An io_context that one thread of its own runs until the server stops.
struct ThreadIo {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  base::Task thread;
};

struct ControlServer::Impl {
  // Each context's queue holds what belongs to another: an accept waiting in the server's own
  // io_context holds a socket of a connection thread's, and a connection's read there holds
  // the HTTP server, whose acceptor is on the server's io_context. ~ControlServer takes them
  // apart in that order.
  std::list<ThreadIo> thread_ios;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  Options options;
  std::unique_ptr<ControlStore> store;
  Router routes;
  std::unique_ptr<HttpServer> http;
  std::vector<std::function<void()>> on_stop;
  std::vector<std::shared_ptr<void>> owned;  // its sockets use thread_ios, so it goes first
  std::vector<base::Task> threads;
  bool stopped = false;
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  Stop();
  if (impl_ == nullptr) return;
  // The server's own io_context runs what the close left queued, so that the aborted accept
  // lets go of its socket; then the connection threads' contexts go, and their connections
  // with them, while the context of the acceptor they hold is still there.
  impl_->io.restart();
  impl_->io.poll();
  impl_->owned.clear();
  impl_->thread_ios.clear();
}

base::Result<std::unique_ptr<ControlServer>> ControlServer::Start(ServerConfig config) {
  const std::vector<Flag> flags = AllFlags();
  auto options = Options::Parse(config.args, flags);
  if (!options) return base::Fail(options.error());
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(*options);
  const Options& opts = impl->options;

  auto store = ControlStore::Open(opts.Get("state").value_or(""), config.log);
  if (!store) return base::Fail(store.error());
  impl->store = std::move(*store);

  Impl* raw = impl.get();
  // From here on, a failure stops whatever was started.
  auto server = std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
  const auto own_thread = [raw, log = config.log](std::string_view name) -> boost::asio::io_context& {
    ThreadIo& t = raw->thread_ios.emplace_back();
    t.thread = base::StartTask(fmt::format("control-{}", name),
                               [&t, log] { httpserve::RunServing(t.io, log, "tarnex-control"); });
    return t.io;
  };
  // Connections run on threads of their own, one io_context each, so that a connection's
  // work stays on one thread instead of waking others at every step.
  std::vector<boost::asio::io_context*> connection_ios;
  for (int i = 0; i < std::max(config.threads, 1); ++i) {
    connection_ios.push_back(&own_thread(fmt::format("http-{}", i)));
  }
  auto http = HttpServer::Listen(raw->io,
                                 HttpServerOptions{.listen = *opts.Get("listen"),
                                                   .tls_cert = opts.Get("tls-cert").value_or(""),
                                                   .tls_key = opts.Get("tls-key").value_or(""),
                                                   .limits = config.http,
                                                   .clock = config.clock,
                                                   .log = config.log,
                                                   .server_name = "tarnex-control",
                                                   .connection_ios = std::move(connection_ios)},
                                 raw->routes);
  if (!http) return base::Fail(http.error());
  raw->http = std::move(*http);

  ServerEnv env{.options = raw->options,
                .routes = raw->routes,
                .http = *raw->http,
                .io = raw->io,
                .store = *raw->store,
                .clock = *config.clock,
                .log = config.log,
                .password_cost = config.password_cost,
                .on_stop = raw->on_stop,
                .owned = raw->owned,
                .own_thread = own_thread};
  for (const Module& m : Modules()) {
    if (auto r = m.install(env); !r) return base::Fail(base::Errorf("{}: {}", m.name, r.error()));
  }
  for (int i = 0; i < std::max(config.threads, 1); ++i) {
    raw->threads.push_back(
        base::StartTask(fmt::format("control-server-{}", i), [raw, log = config.log] {
          httpserve::RunServing(raw->io, log, "tarnex-control");
        }));
  }
  return server;
}

std::string ControlServer::URL() const {
  return fmt::format("{}://{}", impl_->http->Tls() ? "https" : "http", impl_->http->Address());
}

HttpServer& ControlServer::Http() { return *impl_->http; }

ControlStore& ControlServer::Store() { return *impl_->store; }

void ControlServer::Stop() {
  if (impl_ == nullptr || impl_->stopped) return;
  impl_->stopped = true;
  for (auto it = impl_->on_stop.rbegin(); it != impl_->on_stop.rend(); ++it) (*it)();
  if (impl_->http) impl_->http->Close();
  impl_->work.reset();
  impl_->io.stop();
  for (const base::Task& t : impl_->threads) t.Wait();
  for (ThreadIo& t : impl_->thread_ios) {
    t.work.reset();
    t.io.stop();
    t.thread.Wait();
  }
}

}  // namespace tarn::controlserver
