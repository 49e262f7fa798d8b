#include "internal/client/daemon.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "internal/client/daemon_testing.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;
using testing::LogRecorder;
using testing::RecordingDaemon;
using testing::TempDir;

State LoggedIn() {
  State st;
  st.server_url = "http://127.0.0.1:9/";
  st.device_name = "pc1";
  st.node_token = "nt";
  return st;
}

// Position of a word among the events; the size when missing.
size_t IndexOf(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) - words.begin();
}

class Lifecycle : public ::testing::Test {
 protected:
  Config MakeConfig() {
    Config cfg;
    cfg.StateDir = dir_.path();
    cfg.Logf = log_->Fn();
    return cfg;
  }

  TempDir dir_;
  std::shared_ptr<LogRecorder> log_ = LogRecorder::Make();
};

TEST_F(Lifecycle, StartWithoutIdentityRunsTheTasksAndStopEndsThem) {
  Config cfg = MakeConfig();
  cfg.LocalAPI = "127.0.0.1:0";
  auto d = RecordingDaemon::Make(std::nullopt, cfg);
  ASSERT_TRUE(d->Start(base::Context::Background()));
  auto& ev = d->events();
  for (const char* task : {"backup", "update", "antivirus", "file share"}) {
    EXPECT_TRUE(ev.Await(task)) << task;
  }
  EXPECT_EQ(ev.All().front(), "local api");
  EXPECT_EQ(ev.Count("bring up"), 0u);
  EXPECT_EQ(d->fileShareState(), nullptr);
  EXPECT_EQ(log_->Count("idle: no identity yet, waiting for login"), 1u);

  std::thread stopper([d] { d->Stop(); });
  d->Wait();
  stopper.join();
  for (const char* task : {"backup end", "update end", "antivirus end"}) {
    EXPECT_TRUE(ev.Await(task)) << task;
  }
  EXPECT_EQ(ev.Count("local api closed"), 1u);
  EXPECT_EQ(log_->Count("tarn id"), 0u);  // not in anonymous mode
}

TEST_F(Lifecycle, StartWithIdentityBringsTheMeshUpLast) {
  auto d = RecordingDaemon::Make(LoggedIn(), MakeConfig());
  ASSERT_TRUE(d->Start(base::Context::Background()));
  auto& ev = d->events();
  ASSERT_TRUE(ev.Await("sync"));
  ASSERT_TRUE(ev.Await("file share"));
  EXPECT_EQ(d->fileShareState(), DaemonTestAccess::Current(*d));
  EXPECT_EQ(ev.Count("via up") + ev.Count("exit up"), 0u);  // neither is chosen
  EXPECT_EQ(log_->Count("idle"), 0u);

  d->Stop();
  EXPECT_TRUE(d->WaitFor(1s));
  const auto words = ev.All();
  // Down ends the sync loop before anything else goes.
  EXPECT_LT(IndexOf(words, "sync end"), IndexOf(words, "via down"));
  EXPECT_LT(IndexOf(words, "via down"), IndexOf(words, "exit down"));
  EXPECT_LT(IndexOf(words, "exit down"), IndexOf(words, "teardown"));
  EXPECT_NE(DaemonTestAccess::Current(*d), nullptr);  // the State stays
}

TEST_F(Lifecycle, FailedBringUpIsReturnedAndRecorded) {
  testing::Behaviour b{.bring_up_error = base::Error("create tun: no device")};
  auto d = RecordingDaemon::Make(LoggedIn(), MakeConfig(), b);
  auto r = d->Start(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "create tun: no device");
  EXPECT_EQ(DaemonTestAccess::LastError(*d), "create tun: no device");
  EXPECT_EQ(d->events().Count("sync"), 0u);
  EXPECT_TRUE(d->events().Await("backup"));  // the tasks keep running
  d->Stop();
}

TEST_F(Lifecycle, UpTwiceStartsOneSyncLoop) {
  auto d = RecordingDaemon::Make(LoggedIn(), MakeConfig());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(d->events().Await("sync"));
  EXPECT_EQ(d->events().Count("bring up"), 1u);
  EXPECT_EQ(d->events().Count("routes changed"), 1u);
  d->Down();
  d->Down();  // not up: tears nothing down and logs nothing
  EXPECT_EQ(d->events().Count("sync end"), 1u);
  EXPECT_TRUE(log_->Lines().empty());
  ASSERT_TRUE(d->Up());  // a second period gets a loop of its own
  EXPECT_TRUE(d->events().Await("sync", 2));
  d->Stop();
}

TEST_F(Lifecycle, UpWithoutIdentityIsNotLoggedIn) {
  auto d = RecordingDaemon::Make(std::nullopt, MakeConfig());
  auto r = d->Up();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), errNotLoggedIn));
  EXPECT_TRUE(r.error().Text().starts_with("not logged in: "));
  EXPECT_NE(r.error().Text().find("tarnex login"), std::string::npos);
  EXPECT_EQ(d->events().Count("bring up"), 0u);
}

TEST_F(Lifecycle, ViaAndPublicServerFailuresDoNotFailUp) {
  State st = LoggedIn();
  st.via = 8;
  st.exit.id = 4;
  testing::Behaviour b{.via_error = base::Error("device 8 is offline"),
                               .exit_error = base::Error("no tunnel")};
  auto d = RecordingDaemon::Make(st, MakeConfig(), b);
  ASSERT_TRUE(d->Up());
  EXPECT_EQ(log_->Count("use network: device 8 is offline"), 1u);
  EXPECT_EQ(log_->Count("public server: no tunnel"), 1u);
  const auto words = d->events().All();
  EXPECT_LT(IndexOf(words, "routes changed"), IndexOf(words, "via up"));
  EXPECT_LT(IndexOf(words, "via up"), IndexOf(words, "exit up"));
  d->Stop();
}

TEST_F(Lifecycle, TwoStopsAtOnceRunTheStopOnceAndBothWait) {
  Config cfg = MakeConfig();
  cfg.LocalAPI = "127.0.0.1:0";
  testing::Behaviour b{.teardown_time = 200ms};
  auto d = RecordingDaemon::Make(LoggedIn(), cfg, b);
  ASSERT_TRUE(d->Start(base::Context::Background()));

  std::atomic<int> returned_early{0};
  auto stop = [&] {
    d->Stop();
    if (d->events().Count("local api closed") == 0) ++returned_early;
  };
  std::thread a(stop), c(stop);
  a.join();
  c.join();
  EXPECT_EQ(returned_early, 0);
  EXPECT_EQ(d->events().Count("teardown"), 1u);
  EXPECT_EQ(d->events().Count("local api closed"), 1u);
  d->Stop();  // later calls return at once
  EXPECT_EQ(d->events().Count("teardown"), 1u);
}

TEST_F(Lifecycle, StopBeforeStartIsFinal) {
  auto d = RecordingDaemon::Make(LoggedIn(), MakeConfig());
  d->Stop();
  EXPECT_TRUE(d->WaitFor(1s));
  EXPECT_EQ(d->events().Count("teardown"), 1u);
  EXPECT_FALSE(d->Start(base::Context::Background()));
  EXPECT_FALSE(d->Up());
  EXPECT_EQ(d->events().Count("bring up"), 0u);
}

TEST_F(Lifecycle, EndOfTheCallersContextStopsTheDaemon) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto d = RecordingDaemon::Make(LoggedIn(), MakeConfig());
  ASSERT_TRUE(d->Start(ctx));
  ASSERT_TRUE(d->events().Await("sync"));
  cancel();
  EXPECT_TRUE(d->WaitFor(5s));
  EXPECT_TRUE(d->events().Await("sync end"));
}

TEST_F(Lifecycle, StopFromInsideTheSyncLoopDoesNotWaitForItself) {
  testing::Behaviour b{.stop_from_sync = true};
  auto d = RecordingDaemon::Make(LoggedIn(), MakeConfig(), b);
  ASSERT_TRUE(d->Start(base::Context::Background()));
  EXPECT_TRUE(d->WaitFor(5s));
  EXPECT_TRUE(d->events().Await("sync end"));
}

TEST_F(Lifecycle, LocalAPIAddressInUse) {
  auto taken = listenSystemTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  Config cfg = MakeConfig();
  cfg.LocalAPI = (*taken)->Addr();
  auto d = RecordingDaemon::Make(std::nullopt, cfg, {.bind_local_api = true});
  ASSERT_TRUE(d->Start(base::Context::Background()));
  const auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("local API disabled: listen tcp ")) << lines.front();
  EXPECT_NE(lines.front().find("in use"), std::string::npos) << lines.front();
  d->Stop();
  EXPECT_EQ(d->events().Count("local api closed"), 0u);
}

TEST_F(Lifecycle, NewFillsTheAdapterDefaults) {
  struct Case {
    std::string tun;
    int64_t mtu;
    std::string want_tun;
    int64_t want_mtu;
  };
  for (const Case& c : {Case{"", -5, "Nexlor Tarn", 1280}, Case{"", 0, "Nexlor Tarn", 1280},
                        Case{"tarn9", 1420, "tarn9", 1420}}) {
    Config cfg;
    cfg.TUNName = c.tun;
    cfg.MTU = c.mtu;
    auto d = Daemon::New(std::nullopt, cfg);
    EXPECT_EQ(DaemonTestAccess::Cfg(*d).TUNName, c.want_tun);
    EXPECT_EQ(DaemonTestAccess::Cfg(*d).MTU, c.want_mtu);
  }
  // A loaded State gets its client, without the URL's trailing slash.
  auto d = Daemon::New(LoggedIn(), Config{});
  EXPECT_EQ(DaemonTestAccess::ClientURL(*d), "http://127.0.0.1:9");
}

TEST_F(Lifecycle, DefaultServerURLPrefersTheState) {
  struct Case {
    std::string state_url;  // "-": no State
    std::string configured;
    std::string want;
  };
  for (const Case& c : {Case{"https://mine.example", "https://installed.example",
                             "https://mine.example"},
                        Case{"", "https://installed.example", "https://installed.example"},
                        Case{"-", "https://installed.example", "https://installed.example"},
                        Case{"-", "", std::string(kBuiltinServerURL)}}) {
    Config cfg;
    cfg.DefaultServerURL = c.configured;
    std::optional<State> st;
    if (c.state_url != "-") st = State{.server_url = c.state_url};
    EXPECT_EQ(Daemon::New(st, cfg)->defaultServerURL(), c.want) << c.state_url;
  }
}

TEST_F(Lifecycle, MissingFeaturesSayWhatIsMissing) {
  Config cfg = MakeConfig();
  cfg.LocalAPI = "127.0.0.1:0";
  auto d = Daemon::New(LoggedIn(), cfg);
  auto r = d->Start(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bringing up the mesh is not part of this build");
  EXPECT_EQ(DaemonTestAccess::LastError(*d), r.error().Text());
  EXPECT_EQ(log_->Count("local API disabled: the local API is not part of this build"), 1u);
  d->Stop();
  EXPECT_TRUE(d->WaitFor(1s));
}

// A loopback port that refuses connections: bound, never listening, for the test's lifetime.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Lifecycle, AnonymousLoopPausesDoubleUpTo320Seconds) {
  RefusingPort server;
  base::FakeClock clock;
  Config cfg = MakeConfig();
  cfg.Anonymous = true;
  cfg.DefaultServerURL = server.URL();
  cfg.Clock = &clock;
  auto d = RecordingDaemon::Make(std::nullopt, cfg);
  ASSERT_TRUE(d->Start(base::Context::Background()));

  // The first attempt goes at once; each later one exactly one pause after the one before.
  ASSERT_TRUE(log_->AwaitCount("tarn id: ", 1));
  size_t attempts = 1;
  for (const int pause : {5, 10, 20, 40, 80, 160, 320, 320, 320}) {
    ASSERT_TRUE(clock.AwaitPending(1)) << "after " << attempts << " attempts";
    clock.Advance(std::chrono::seconds(pause) - 1ms);
    EXPECT_EQ(clock.Pending(), 1u) << "the pause before attempt " << attempts + 1;
    EXPECT_EQ(log_->Count("tarn id: "), attempts);
    clock.Advance(1ms);
    ASSERT_TRUE(log_->AwaitCount("tarn id: ", ++attempts)) << "pause " << pause;
  }
  EXPECT_NE(log_->Lines().back().find("control: "), std::string::npos) << log_->Lines().back();

  // Stop ends the loop during its pause.
  ASSERT_TRUE(clock.AwaitPending(1));
  d->Stop();
  EXPECT_TRUE(d->WaitFor(1s));
  for (int i = 0; i < 100 && clock.Pending() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(log_->Count("tarn id: "), attempts);
}

}  // namespace
}  // namespace tarn::client
