// Fuzz target over the control server's routes as nodes and browsers reach them: the input
// is everything one connection sends (registrations, map polls, sessions, public servers,
// backup keys, the vault), sent to a real server on a loopback port, whose answers are read
// as they come. The server keeps its state in memory and has one account; a node registered
// by the harness lends its token to every "$TOKEN" of the input, so that the routes behind
// the node's login are reached too. The server is started again every so many inputs, so
// that what the requests store stays small, and a logout of that node soon ends.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/socket_exchange_test.h"
#include "tools/control/passwords.h"
#include "tools/control/server.h"

namespace {

using namespace tarn;
using namespace tarn::controlserver;

constexpr size_t kInputsPerServer = 256;
constexpr std::string_view kTokenMark = "$TOKEN";

uint16_t PortOf(const std::string& url) {
  return uint16_t(std::stoi(url.substr(url.rfind(':') + 1)));
}

std::string Text(base::ByteView bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Harness {
  std::unique_ptr<ControlServer> server;
  uint16_t port = 0;
  std::string token;
  size_t inputs = 0;

  Harness() { Start(); }

  void Start() {
    server.reset();
    auto started = ControlServer::Start(
        {.args = {"--listen", "127.0.0.1:0", "--account", "ann@example.com:ann-pw", "--relay",
                  "127.0.0.1:3478", "--latest", "9.9.9"},
         .password_cost = TestCost()});
    if (!started) __builtin_trap();
    server = std::move(*started);
    port = PortOf(server->URL());
    const std::string body =
        R"({"email":"ann@example.com","password":"ann-pw","device_name":"pc","public_key":)"
        R"("mWd0a1YRi3WPSmL0J2o3JzRtN2H0a3cZZg1yVGZRc2E=","os":"linux","version":"1.0.0"})";
    const std::string answer = Text(base::testing::Exchange(
        base::testing::ConnectLoopback(port),
        base::AsBytes("POST /api/v1/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                      "application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body)));
    const size_t at = answer.find(R"("node_token":")");
    if (at == std::string::npos) __builtin_trap();
    const size_t from = at + 14;
    token = answer.substr(from, answer.find('"', from) - from);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (++h.inputs % kInputsPerServer == 0) h.Start();
  std::string request(reinterpret_cast<const char*>(data), size);
  for (size_t at = request.find(kTokenMark); at != std::string::npos;
       at = request.find(kTokenMark, at + h.token.size())) {
    request.replace(at, kTokenMark.size(), h.token);
  }
  (void)base::testing::Exchange(base::testing::ConnectLoopback(h.port), base::AsBytes(request));
  if (!base::testing::AnswersHTTP(h.port)) __builtin_trap();  // the server still serves
  return 0;
}
