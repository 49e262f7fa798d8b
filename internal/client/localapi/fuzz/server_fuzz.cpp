// Fuzz target over the local API as a program on this PC reaches it: the input after its
// first byte is everything one connection sends (requests one after another, bodies plain or
// chunked, a WebSocket upgrade and its frames), sent to a real server on a loopback port,
// whose answers are read as they come. Every request passes the real guard and router; the
// routes behind them take path values and queries, read JSON bodies within their limits, and
// read a WebSocket until it ends, as the daemon's routes do. The first byte picks who the
// caller is: one who may act, or one who may only look.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/socket_exchange_test.h"
#include "internal/client/localapi/guard.h"
#include "internal/client/localapi/router.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/localapi/server.h"

namespace {

using namespace tarn;
using namespace tarn::client;
using namespace std::chrono_literals;

struct Settings {
  std::string name;
  int64_t port = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::optional<std::vector<int64_t>> ids;

  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("name", self.name);
    v("port", self.port);
    v("enabled", self.enabled);
    v("tags", self.tags);
    v("ids", self.ids);
  }
};

// Who calls: set before each input's connection, read by the guard.
std::atomic<Standing> g_standing = Standing::kDisplayUser;

void AddRoutes(ApiRoutes& routes) {
  routes.Get("/status", [&](RouteRequest&) { return routes.StatusReply(); });
  routes.Get("/peers/{id}", [](RouteRequest& r) {
    const std::string_view query = r.call.RawQuery();
    return PlainText(200, std::string(r.call.PathValue("id")) + " " + QueryValue(query, "name") +
                              " " + std::to_string(QueryUint32(QueryValue(query, "n"))));
  });
  routes.Post<Settings>("/settings", {.limit = kSmallBody}, {.time_limit = 5s},
                        [](RouteRequest&, Settings& s) { return WriteJSON(200, s); });
  routes.Post<Settings>("/import", {.limit = kLargeBody}, {},
                        [](RouteRequest&, Settings& s) { return PlainText(200, s.name); });
  routes.Post("/act", [](RouteRequest&) { return OKReply(); });
  routes.Handle("GET", "/view", [](ApiCall& call) -> ApiReply {
    if (!call.WantsWebSocket()) return ErrorReply(400, "not a WebSocket");
    auto stream = call.AcceptWebSocket();
    if (!stream) return ErrorReply(400, stream.error().Text());
    uint8_t buf[4096];
    while (true) {
      auto n = (*stream)->Read(buf);
      if (!n || *n == 0) break;
      (void)(*stream)->Write({buf, *n});
    }
    (*stream)->Close();
    return {.taken_over = true};
  });
  routes.Get("/", [](RouteRequest& r) { return PlainText(404, r.call.Path()); });
}

struct Harness {
  Router router;
  ApiRoutes routes{router, [](bool secrets) { return PlainText(200, secrets ? "all" : "some"); },
                   base::RealClock()};
  std::unique_ptr<ApiServer> server;
  uint16_t port = 0;

  Harness() {
    AddRoutes(routes);
    ApiHandler serve = [this](ApiCall& call) { return router.Serve(call); };
    auto find = [](const ConnectionEnds&, CallerLookup) { return Caller{.standing = g_standing.load()}; };
    auto listening = ApiServer::Listen("127.0.0.1:0", NoCORS(serve, find),
                                       {.header_timeout = 2s, .close_grace = 100ms});
    if (!listening) __builtin_trap();
    server = std::move(*listening);
    port = uint16_t(std::stoi(server->Address().substr(server->Address().rfind(':') + 1)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  g_standing = data[0] % 2 == 0 ? Standing::kDisplayUser : Standing::kOther;
  (void)base::testing::Exchange(base::testing::ConnectLoopback(h.port), {data + 1, size - 1});
  if (!base::testing::AnswersHTTP(h.port)) __builtin_trap();  // the server still serves
  return 0;
}
