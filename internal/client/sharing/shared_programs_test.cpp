#include "internal/client/sharing/shared_programs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/base/loopback_test.h"
#include "internal/base/task.h"
#include "internal/client/feature_testing.h"
#include "internal/client/mesh_net.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// The loopback address that stands for this PC's mesh address: the programs' own targets sit
// on 127.0.0.1, so the listeners of the feature and the programs use different addresses.
constexpr std::string_view kMeshIP = "127.0.0.2";

// A program on 127.0.0.1: reads each connection to its end, then answers with what it read
// in upper case and closes. Its port is free on the mesh address too.
class UpperProgram {
 public:
  UpperProgram() : UpperProgram(*ListenSystemTCP("127.0.0.1", 0)) {}
  explicit UpperProgram(std::shared_ptr<MeshListener> ln) : ln_(std::move(ln)) {
    task_ = base::StartTask("upper program", [this] {
      for (;;) {
        auto conn = ln_->Accept(base::Context::Background());
        if (!conn) return;
        base::StartTask("upper conn", [c = *conn] {
          std::string got;
          std::array<uint8_t, 4096> buf;
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
            got.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          for (char& ch : got) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          (void)c->Write(base::ByteView(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
          c->Close();
        });
      }
    });
  }
  ~UpperProgram() {
    ln_->Close();
    task_.Wait();
  }
  int64_t Port() const { return std::stoll(ln_->Addr().substr(ln_->Addr().rfind(':') + 1)); }

 private:
  std::shared_ptr<MeshListener> ln_;
  base::Task task_;
};

// A port for the feature to listen on, bound by nothing on any address.
int64_t MeshPort() {
  return base::testing::PortBelowTheKernelsRange(
      [](uint16_t port) { return base::testing::Bindable(SOCK_STREAM, INADDR_ANY, port); });
}

// Sends `text` to the mesh address's port, ends its side and reads the answer to the end.
base::Result<std::string> Exchange(int64_t port, const std::string& text) {
  auto conn = DialSystemTCP(base::Context::Background(), kMeshIP, static_cast<uint16_t>(port), 5s);
  if (!conn) return base::Fail(conn.error());
  MeshConn c = *conn;
  if (auto w = c->Write(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      !w) {
    return base::Fail(w.error());
  }
  c->CloseWrite();
  std::string got;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto n = c->Read(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c->Close();
  return got;
}

class SharedProgramsTest : public ::testing::Test {
 protected:
  SharedProgramsTest() { cfg_.log = log_->Fn(); }
  ~SharedProgramsTest() override { feature_.Stop(); }

  void Up() { feature_.StartServing(*host_.CurrentState(), *net::ParseAddr(kMeshIP)); }

  ServiceStatus ViewOf(int64_t port) {
    const std::optional<State> st = host_.CurrentState();
    const std::optional<std::vector<ServiceStatus>> view = feature_.View(&*st);
    for (const ServiceStatus& s : *view) {
      if (s.service.port == port) return s;
    }
    ADD_FAILURE() << "no program on port " << port;
    return {};
  }

  testing::StateHost host_{State{.node_ip = std::string(kMeshIP)}};
  Config cfg_;
  std::shared_ptr<testing::LogRecorder> log_ = std::make_shared<testing::LogRecorder>();
  SharedProgramsFeature feature_{FeatureEnv{host_, cfg_}};
};

TEST_F(SharedProgramsTest, ForwardsBothWaysPassingTheEndOfInputAndCounts) {
  UpperProgram program;
  const int64_t port = MeshPort();
  Up();
  ASSERT_TRUE(feature_.AddService({.name = "  upper   case ", .port = port,
                                   .target_port = program.Port()}));
  EXPECT_EQ(host_.wakes, 1);
  ASSERT_TRUE(Eventually([&] { return Exchange(port, "x").has_value(); }, 30s));

  const std::string big(300 << 10, 'a');
  auto got = Exchange(port, big);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::string(300 << 10, 'A'));
  ASSERT_TRUE(Eventually([&] { return ViewOf(port).flows == 0; }, 30s));
  const ServiceStatus s = ViewOf(port);
  EXPECT_EQ(s.total, 2);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.service.name, "upper case");
  EXPECT_EQ(s.address, fmt::format("{}:{}", kMeshIP, port));

  // The same program again keeps its listener and counters; another target restarts them.
  ASSERT_TRUE(feature_.AddService({.name = "upper case", .port = port,
                                   .target_port = program.Port()}));
  EXPECT_EQ(ViewOf(port).total, 2);
  UpperProgram other;
  ASSERT_TRUE(feature_.AddService({.name = "upper case", .port = port,
                                   .target_port = other.Port()}));
  EXPECT_EQ(ViewOf(port).total, 0);

  // Down with the mesh: nothing listens until it comes up again.
  feature_.StopServing();
  EXPECT_FALSE(Exchange(port, "y"));
  Up();
  ASSERT_TRUE(Eventually([&] { return Exchange(port, "z").value_or("") == "Z"; }, 30s));
}

TEST_F(SharedProgramsTest, RemovingClosesTheListenerButNotAnOpenConnection) {
  UpperProgram program;
  const int64_t port = MeshPort();
  Up();
  ASSERT_TRUE(feature_.AddService({.name = "p", .port = port, .target_port = program.Port()}));
  ASSERT_TRUE(Eventually([&] { return Exchange(port, "x").has_value(); }, 30s));
  // The probes' flows have ended, so the one flow counted next is the open connection's.
  ASSERT_TRUE(Eventually([&] { return ViewOf(port).flows == 0; }, 30s));

  auto open = DialSystemTCP(base::Context::Background(), kMeshIP, static_cast<uint16_t>(port), 5s);
  ASSERT_TRUE(open);
  ASSERT_TRUE(Eventually([&] { return ViewOf(port).flows == 1; }, 30s));
  ASSERT_TRUE(feature_.RemoveService(port));
  EXPECT_EQ(host_.wakes, 2);
  EXPECT_FALSE(Exchange(port, "refused"));

  ASSERT_TRUE((*open)->Write(base::ByteView(reinterpret_cast<const uint8_t*>("still"), 5)));
  (*open)->CloseWrite();
  std::array<uint8_t, 16> buf;
  auto n = (*open)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "STILL");

  auto again = feature_.RemoveService(port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), fmt::format("no program is shared on port {}", port));
}

TEST_F(SharedProgramsTest, ListeningAndTargetFailuresShowOnThePrograms) {
  // Taken on the mesh address by another program: the error, nothing forwarded.
  auto taken = *ListenSystemTCP(kMeshIP, 0);
  const int64_t taken_port = std::stoll(taken->Addr().substr(taken->Addr().rfind(':') + 1));
  // A program listening on every address of the PC already answers on the mesh address.
  auto everywhere = *ListenSystemTCP("0.0.0.0", 0);
  const int64_t direct_port =
      std::stoll(everywhere->Addr().substr(everywhere->Addr().rfind(':') + 1));
  UpperProgram everywhere_program(everywhere);
  // Nothing answers behind this one.
  const int64_t silent_port = MeshPort();
  base::testing::RefusingLoopbackPort silent;
  const int64_t silent_target = silent.Port();
  Up();
  ASSERT_TRUE(feature_.AddService({.name = "taken", .port = taken_port, .target_port = 9}));
  ASSERT_TRUE(feature_.AddService({.name = "direct", .port = direct_port}));
  ASSERT_TRUE(feature_.AddService({.name = "silent", .port = silent_port,
                                   .target_port = silent_target}));

  ASSERT_TRUE(Eventually([&] { return !ViewOf(taken_port).error.empty(); }, 30s));
  EXPECT_EQ(ViewOf(taken_port).error,
            fmt::format("port {} is already used on this PC; share it on another port",
                        taken_port));
  ASSERT_TRUE(Eventually([&] { return ViewOf(direct_port).direct; }, 30s));
  EXPECT_EQ(ViewOf(direct_port).error, "");
  EXPECT_EQ(Exchange(direct_port, "d").value_or(""), "D");

  ASSERT_TRUE(Eventually([&] { return Exchange(silent_port, "x").value_or("?").empty(); }, 30s));
  const std::string err = ViewOf(silent_port).error;
  EXPECT_TRUE(err.starts_with(
      fmt::format("the program is not answering on port {} (", silent_target)))
      << err;
  EXPECT_TRUE(err.contains("refused")) << err;
  // The program starts: the next connection reaches it and clears the error.
  silent.Release();
  UpperProgram late(*ListenSystemTCP("127.0.0.1", static_cast<uint16_t>(silent_target)));
  EXPECT_EQ(Exchange(silent_port, "late").value_or(""), "LATE");
  EXPECT_EQ(ViewOf(silent_port).error, "");
  taken->Close();
}

// A program saved earlier that targets the service's own local API is not served.
TEST_F(SharedProgramsTest, ASavedProgramOnTheLocalApiIsNotServed) {
  const int64_t port = MeshPort();
  ASSERT_TRUE(host_.ChangeState([&](State& st) {
    st.services = {{.name = "api", .port = port, .target_port = control::kLocalApiPort}};
  }));
  Up();
  ASSERT_TRUE(Eventually([&] { return !ViewOf(port).error.empty(); }, 30s));
  EXPECT_EQ(ViewOf(port).error, "NEXLOR Tarn uses port 41821 of this PC itself");
  EXPECT_FALSE(Exchange(port, "GET /status HTTP/1.0\r\n\r\n"));
}

// However the local API's address was written, a program that forwards to its port, by any
// loopback address, is refused.
TEST_F(SharedProgramsTest, TheLocalApiPortIsKnownInEveryFormOfItsAddress) {
  for (const char* api : {"localhost:47132", "LocalHost:47132", "127.0.0.1:47132",
                          "127.0.0.2:47132", "[::1]:47132", "[::ffff:127.0.0.1]:47132"}) {
    cfg_.local_api = api;
    for (const char* host : {"", "127.0.0.1", "127.1.2.3"}) {
      auto r = feature_.AddService({.name = "api", .port = 5000, .host = host,
                                    .target_port = 47132});
      ASSERT_FALSE(r) << api << " " << host;
      EXPECT_EQ(r.error().Text(), "NEXLOR Tarn uses port 47132 of this PC itself") << api;
    }
  }
  EXPECT_TRUE(host_.CurrentState()->services.empty());
}

TEST_F(SharedProgramsTest, TheListFollowsTheRules) {
  constexpr int64_t kLocalApiPort = 40999;
  cfg_.local_api = fmt::format("127.0.0.1:{}", kLocalApiPort);
  struct Case {
    control::Service svc;
    std::string error;
  };
  const Case refused[] = {
      {{.name = "  ", .port = 80}, "give the program a name"},
      {{.name = "p", .port = 0}, "the port must be between 1 and 65535"},
      {{.name = "p", .port = 41823}, "NEXLOR Tarn uses that port itself"},
      // Through a program on the service's own ports every peer could call the service.
      {{.name = "p", .port = 41821}, "NEXLOR Tarn uses port 41821 of this PC itself"},
      {{.name = "p", .port = 8080, .target_port = 41823},
       "NEXLOR Tarn uses port 41823 of this PC itself"},
      {{.name = "p", .port = 8080, .target_port = kLocalApiPort},
       fmt::format("NEXLOR Tarn uses port {} of this PC itself", kLocalApiPort)},
      {{.name = "p", .port = 80, .scheme = "ftp"}, "the kind must be http, https, printer or empty"},
      {{.name = "p", .port = 80, .host = "printer.local"},
       "enter the office device's address as four numbers, like 192.168.1.50"},
      {{.name = "p", .port = 80, .host = "8.8.8.8"},
       "only addresses on the office network can be shared (192.168.x.x, 10.x.x.x or "
       "172.16\u201331.x.x)"},
      {{.name = "p", .port = 80, .target_port = 70000},
       "the device's port must be between 1 and 65535"},
  };
  for (const Case& c : refused) {
    auto r = feature_.AddService(c.svc);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(host_.CurrentState()->services.empty());
  EXPECT_EQ(host_.wakes, 0);

  for (int64_t port = 1; port <= 20; ++port) {
    ASSERT_TRUE(feature_.AddService({.name = "p", .port = port}));
  }
  // Replacing one of twenty moves it to the end; a 21st port is refused.
  ASSERT_TRUE(feature_.AddService({.name = "again", .port = 3, .host = "192.168.1.50"}));
  auto list = host_.CurrentState()->services;
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.back().name, "again");
  EXPECT_EQ(list.back().host, "192.168.1.50");
  auto full = feature_.AddService({.name = "p", .port = 21});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "at most 20 programs can be shared");
  EXPECT_EQ(host_.CurrentState()->services.size(), 20u);

  host_.LogOut();
  EXPECT_EQ(feature_.View(nullptr), std::nullopt);
  EXPECT_EQ(feature_.AddService({.name = "p", .port = 80}).error().Text(), testing::kNotLoggedIn);
  EXPECT_EQ(feature_.RemoveService(80).error().Text(), testing::kNotLoggedIn);
}

}  // namespace
}  // namespace tarn::client
