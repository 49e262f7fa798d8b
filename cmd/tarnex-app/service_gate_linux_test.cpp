#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/tarnex-app/service_gate.h"
#include "internal/base/loopback_test.h"
#include "internal/base/socket_exchange_test.h"
#include "internal/platform/other_account_testing.h"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

// The service as the gate meets it: a listener of this test's own account that notes each
// request's head and answers it with "ok", then ends the connection.
class FakeService {
 public:
  FakeService() {
    serving_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listener_.Fd(), nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(mu_);
          heard_.push_back(got);
        }
        constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)::write(c, kOk.data(), kOk.size());
        ::close(c);
      }
    });
  }
  ~FakeService() {
    ::shutdown(listener_.Fd(), SHUT_RDWR);
    serving_.join();
  }

  std::string Address() const { return fmt::format("127.0.0.1:{}", listener_.Port()); }
  std::vector<std::string> Heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  base::testing::LoopbackListener listener_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

uint16_t PortOf(const ServiceGate& gate) {
  return static_cast<uint16_t>(std::stoi(gate.ProxyUri().substr(gate.ProxyUri().rfind(':') + 1)));
}

std::string Ask(const ServiceGate& gate, std::string_view request) {
  const base::Bytes got =
      base::testing::Exchange(base::testing::ConnectLoopback(PortOf(gate)), base::AsBytes(request));
  return std::string(got.begin(), got.end());
}

// What the web view asks of the gate reaches the service as it was sent, a tunnel included;
// a request for any other address reaches nothing.
TEST(ServiceGate, ForwardsOnlyToTheService) {
  FakeService service;
  auto gate = ServiceGate::Start(service.Address(), [] {});
  ASSERT_TRUE(gate) << gate.error().Text();
  const std::string addr = service.Address();

  const std::string get =
      fmt::format("GET http://{}/status HTTP/1.1\r\nHost: {}\r\n\r\n", addr, addr);
  EXPECT_EQ(Ask(**gate, get), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string tunnelled = "GET /remote/view HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_EQ(
      Ask(**gate, fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n{}", addr, addr, tunnelled)),
      "HTTP/1.1 200 Connection established\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(service.Heard(), (std::vector<std::string>{get, tunnelled}));

  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (const std::string& other : {
           std::string("GET http://192.0.2.7/ HTTP/1.1\r\n\r\n"),
           std::string("GET http://127.0.0.1:9/status HTTP/1.1\r\n\r\n"),
           fmt::format("GET https://{}/status HTTP/1.1\r\n\r\n", addr),
           fmt::format("GET /status HTTP/1.1\r\nHost: {}\r\n\r\n", addr),
           std::string("CONNECT nexlor.com:443 HTTP/1.1\r\n\r\n"),
           // The service's address as credentials in front of another host.
           fmt::format("GET http://{}@192.0.2.7/ HTTP/1.1\r\n\r\n", addr),
       }) {
    EXPECT_EQ(Ask(**gate, other), refused) << other;
  }
  EXPECT_EQ(service.Heard().size(), 2u) << "a refused request reached the service";
}

// Another account's program on the service's address (the service being down) hears nothing
// of what the page sends, a password included, and the window is told so that it drops the
// page; another account's program calling the gate gets nothing of the service.
TEST(ServiceGate, NoOtherAccountIsOnEitherSide) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  platform::testing::ForeignListener impostor(1, 1);
  ASSERT_NE(impostor.Port(), 0);
  std::atomic<int> told = 0;
  const std::string addr = fmt::format("127.0.0.1:{}", impostor.Port());
  auto gate = ServiceGate::Start(addr, [&] { ++told; });
  ASSERT_TRUE(gate) << gate.error().Text();
  const std::string login = fmt::format(
      "POST http://{}/login HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
      "38\r\n\r\n"
      "{{\"email\":\"a@b.c\",\"password\":\"s3cret\"}}",
      addr);
  EXPECT_EQ(Ask(**gate, login), "");
  EXPECT_EQ(impostor.NextCaller(), 0) << "the impostor heard the request";
  EXPECT_EQ(told.load(), 1);

  FakeService service;
  auto to_service = ServiceGate::Start(service.Address(), [] {});
  ASSERT_TRUE(to_service);
  const std::string status =
      fmt::format("GET http://{}/status HTTP/1.1\r\n\r\n", service.Address());
  EXPECT_EQ(platform::testing::CallAsOtherAccount(PortOf(**to_service), status), "");
  EXPECT_TRUE(service.Heard().empty()) << "another account called the service through the gate";
}

}  // namespace
}  // namespace tarn::app
