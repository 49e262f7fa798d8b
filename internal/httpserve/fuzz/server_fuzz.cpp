// Fuzz target over the HTTP server core as a client's connection reaches it: the input is
// everything one connection sends (requests one after another, bodies plain or chunked),
// sent to a real server on a loopback port, whose answers are read as they come. The service
// behind it plans bodies by path (a small limit, a refusal before the body, the default) and
// answers with the request's parts, or with a body from a source or from pieces, so that
// every way of reading and answering is taken.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/socket_exchange_test.h"
#include "internal/httpserve/server.h"

namespace {

using namespace tarn;
using namespace tarn::httpserve;

// Three pieces, the last one short of the announced size when asked to be.
class Pieces : public BodySource {
 public:
  explicit Pieces(bool short_end) : short_end_(short_end) {}
  uint64_t Size() const override { return 12; }
  Piece Next() override {
    if (sent_ == 3) return {};
    ++sent_;
    return {.bytes = sent_ == 3 && short_end_ ? "x" : "abcd"};
  }

 private:
  bool short_end_;
  int sent_ = 0;
};

class Service : public HttpService {
 public:
  BodyPlan Plan(const HttpRequest& head) const override {
    if (head.path.starts_with("/small")) return {.max_body = 16};
    if (head.path.starts_with("/refuse")) return {.refusal = ErrorReply(403, "no")};
    return {};
  }
  HttpResponse Serve(HttpRequest& req) const override {
    if (req.path == "/source" || req.path == "/short") {
      const bool short_end = req.path == "/short";
      return {.content_type = "text/plain", .source = std::make_shared<Pieces>(short_end)};
    }
    if (req.path == "/pieces") {
      auto pieces = std::make_shared<BodyPieces>();
      auto owned = std::make_shared<const std::string>(req.body);
      pieces->pieces = {*owned, "-", req.query};
      pieces->owners = {owned};
      return {.pieces = pieces};
    }
    std::string text = req.method + " " + req.path + "?" + req.query + " " +
                       std::string(req.Header("content-type")) + " " +
                       std::string(req.BearerToken()) + " " + std::to_string(req.body.size());
    return {.status = req.body.empty() ? 200 : 201, .content_type = "text/plain", .body = text};
  }
};

struct Harness {
  boost::asio::io_context io;
  Service service;
  std::unique_ptr<HttpServer> server;
  std::thread runner;

  Harness() {
    auto listening = HttpServer::Listen(io, {.listen = "127.0.0.1:0"}, service);
    if (!listening) __builtin_trap();
    server = std::move(*listening);
    runner = std::thread([this] { io.run(); });
  }
  ~Harness() {
    server->Close();
    io.stop();
    runner.join();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  (void)base::testing::Exchange(base::testing::ConnectLoopback(h.server->Port()), {data, size});
  if (!base::testing::AnswersHTTP(h.server->Port())) __builtin_trap();  // the server still serves
  return 0;
}
