/*
 * Drives the daemon through Start, Up, Down, Stop and Login and checks what that leaves behind.
 * Most tests build it with Make, whose recording features add one word per call to a shared Events
 * list, so counts and positions of words show what ran, how often and in which order. The log
 * recorder and DaemonTestAccess supply the rest: logged lines and guarded fields. Settings in rec_
 * must be in place before the Start or Up that reads them. A few tests call Daemon::New directly,
 * because they check defaults, server URL choice or the features of this build.
 */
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
using testing::IndexOf;
using testing::MeshState;

using Lifecycle = testing::DaemonTest;

TEST_F(Lifecycle, StartWithoutIdentityRunsTheFeaturesAndStopJoinsThem) {
  Config cfg = MakeConfig();
  // The recording local API stays silent for an empty address, so one is set here. It is not
  // really bound, since bind_local_api is off.
  cfg.local_api = "127.0.0.1:0";
  auto d = Make(std::nullopt, cfg);
  ASSERT_TRUE(d->Start(base::Context::Background()));
  // The tasks record from threads of their own, so each word is awaited and no order among the
  // four is checked.
  for (const char* task : {"backup", "update", "antivirus", "file share"}) {
    EXPECT_TRUE(Events().Await(task)) << task;
  }
  EXPECT_EQ(Events().All().front(), "local api");
  EXPECT_EQ(Events().Count("mesh up"), 0u);
  // The file-sharing task stores its State before it adds "file share", so the await above also
  // makes this read come after that write.
  EXPECT_EQ(rec_.file_share_state, nullptr);
  EXPECT_EQ(log_->Count("idle: no identity yet, waiting for login"), 1u);

  // Stop runs on a second thread so that Wait has to be released by it. The thread holds its own
  // reference to the daemon.
  std::thread stopper([d] { d->Stop(); });
  d->Wait();
  // Every task has ended by the time Stop is over.
  for (const char* task : {"backup end", "update end", "antivirus end"}) {
    EXPECT_EQ(Events().Count(task), 1u) << task;
  }
  // Joined before the words are read, so that everything Stop records is in the list.
  stopper.join();
  const auto words = Events().All();
  EXPECT_LT(IndexOf(words, "backup end"), IndexOf(words, "local api closed"));  // reverse order
  EXPECT_EQ(Events().Count("local api closed"), 1u);
  EXPECT_EQ(log_->Count("tarn id"), 0u);  // not in anonymous mode
}

TEST_F(Lifecycle, StartWithIdentityBringsTheMeshUpLastAndStopTakesItDownFirst) {
  State st = MeshState();
  // The recorded backup adds "store up" and "store down" only when this is enabled.
  st.backup_store.enabled = true;
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Start(base::Context::Background())) << DaemonTestAccess::LastError(*d);
  ASSERT_TRUE(Events().Await("sync"));
  ASSERT_TRUE(Events().Await("file share"));
  EXPECT_EQ(rec_.file_share_state->node_token, st.node_token);
  // Neither is chosen; both learn that the mesh runs, which starts their health checks.
  EXPECT_EQ(Events().Count("via up"), 1u);
  EXPECT_EQ(Events().Count("exit up"), 1u);
  EXPECT_EQ(log_->Count("idle"), 0u);
  EXPECT_EQ(log_->Count(fmt::format("up: userspace is {}/10 on network \"home\" (100.64.0.0/10), "
                                    "direct peer-to-peer",
                                    st.node_ip)),
            1u);
  auto words = Events().All();
  // The services on the mesh address, in their order, once the mesh runs.
  EXPECT_LT(IndexOf(words, "store up"), IndexOf(words, "mesh up"));
  // IndexOf gives the list's size for a missing word, so each comparison also proves that its left
  // word is there. The chain ends in "sync", which was awaited above.
  EXPECT_LT(IndexOf(words, "mesh up"), IndexOf(words, "services up"));
  EXPECT_LT(IndexOf(words, "services up"), IndexOf(words, "sync"));

  d->Stop();
  EXPECT_TRUE(d->WaitFor(1s));
  words = Events().All();
  // Down ends the sync loop before anything else goes.
  EXPECT_EQ(Events().Count("via down"), 1u);
  // The recorded via writes "via down, sync running" if the loop still exists when it goes down,
  // so the plain word counted above proves that the loop had ended.
  EXPECT_LT(IndexOf(words, "via down"), IndexOf(words, "exit down"));
  EXPECT_LT(IndexOf(words, "exit down"), IndexOf(words, "store down"));
  EXPECT_LT(IndexOf(words, "store down"), IndexOf(words, "mesh down"));
  EXPECT_LT(IndexOf(words, "mesh down"), IndexOf(words, "services down"));
  EXPECT_EQ(log_->Lines().back(), "down");
  EXPECT_EQ(DaemonTestAccess::MeshOf(*d), nullptr);
  EXPECT_NE(DaemonTestAccess::Current(*d), nullptr);  // the State stays
}

TEST_F(Lifecycle, FailedBringUpIsReturnedAndRecorded) {
  State st = MeshState();
  // An empty key makes the bring-up fail before any sync; the rest of the State stays valid, so
  // the error can only come from the key.
  st.private_key.clear();
  auto d = Make(st, MakeConfig());
  auto r = d->Start(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid private key in state; log in again");
  EXPECT_EQ(DaemonTestAccess::LastError(*d), r.error().Text());
  EXPECT_FALSE(DaemonTestAccess::SyncRunning(*d));
  EXPECT_EQ(Events().Count("sync"), 0u);
  EXPECT_TRUE(Events().Await("backup"));  // the features keep running
  d->Stop();
}

TEST_F(Lifecycle, UpTwiceStartsOneSyncLoopAndDownTwiceTearsDownOnce) {
  auto d = Make(MeshState(), MakeConfig());
  // Up is called without Start: the mesh and its sync loop do not depend on it.
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(d->Up());
  ASSERT_TRUE(Events().Await("sync"));
  EXPECT_EQ(Events().Count("mesh up"), 1u);
  EXPECT_EQ(Events().Count("routes changed"), 1u);
  d->Down();
  const size_t lines = log_->Lines().size();
  d->Down();  // not up: tears nothing down and logs nothing
  EXPECT_EQ(Events().Count("mesh down"), 1u);
  EXPECT_EQ(log_->Lines().size(), lines);
  EXPECT_FALSE(DaemonTestAccess::SyncRunning(*d));
  ASSERT_TRUE(d->Up());  // a second period gets a mesh and a loop of its own
  EXPECT_EQ(Events().Count("mesh up"), 2u);
  EXPECT_TRUE(DaemonTestAccess::SyncRunning(*d));
  d->Stop();
}

TEST_F(Lifecycle, UpWithoutIdentityIsNotLoggedIn) {
  auto d = Make(std::nullopt, MakeConfig());
  auto r = d->Up();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNotLoggedIn));
  EXPECT_TRUE(r.error().Text().starts_with("not logged in: "));
  EXPECT_NE(r.error().Text().find("tarnex login"), std::string::npos);
  EXPECT_EQ(Events().Count("mesh up"), 0u);
}

TEST_F(Lifecycle, ViaAndPublicServerFailuresDoNotFailUp) {
  State st = MeshState();
  st.via = 8;
  st.exit.id = 4;
  // Assigns the whole struct, so the fields not named return to their defaults. The features read
  // it when called, so it has to be set before Up.
  rec_.behaviour = {.via_error = base::Error("device 8 is offline"),
                    .exit_error = base::Error("no tunnel")};
  auto d = Make(st, MakeConfig());
  ASSERT_TRUE(d->Up());
  EXPECT_EQ(log_->Count("use network: device 8 is offline"), 1u);
  EXPECT_EQ(log_->Count("public server: no tunnel"), 1u);
  const auto words = Events().All();
  EXPECT_LT(IndexOf(words, "mesh up"), IndexOf(words, "routes changed"));
  EXPECT_LT(IndexOf(words, "routes changed"), IndexOf(words, "via up"));
  EXPECT_LT(IndexOf(words, "via up"), IndexOf(words, "exit up"));
  EXPECT_NE(DaemonTestAccess::MeshOf(*d), nullptr);
  d->Stop();
}

TEST_F(Lifecycle, TwoStopsAtOnceRunTheStopOnceAndBothWait) {
  Config cfg = MakeConfig();
  cfg.local_api = "127.0.0.1:0";
  // Holds the first Stop inside the closing of the local API long enough for the second to arrive
  // while the stop is still under way.
  rec_.behaviour.local_api_close_time = 200ms;
  auto d = Make(MeshState(), cfg);
  ASSERT_TRUE(d->Start(base::Context::Background()));

  std::atomic<int> returned_early{0};
  auto stop = [&] {
    d->Stop();
    // The word is added at the end of the slow close. A Stop that came back without waiting for
    // the other would find a count of 0 here.
    if (Events().Count("local api closed") == 0) ++returned_early;
  };
  std::thread a(stop), c(stop);
  a.join();
  c.join();
  EXPECT_EQ(returned_early, 0);
  EXPECT_EQ(Events().Count("mesh down"), 1u);
  EXPECT_EQ(Events().Count("local api closed"), 1u);
  d->Stop();  // later calls return at once
  EXPECT_EQ(Events().Count("mesh down"), 1u);
}

TEST_F(Lifecycle, StopBeforeStartIsFinal) {
  auto d = Make(MeshState(), MakeConfig());
  d->Stop();
  // A stop with nothing started still counts as finished, so waiters are released.
  EXPECT_TRUE(d->WaitFor(1s));
  EXPECT_TRUE(base::Is(d->Start(base::Context::Background()).error(), ErrStopped));
  EXPECT_TRUE(base::Is(d->Up().error(), ErrStopped));
  // A login registers nothing: the control server is not even asked.
  EXPECT_TRUE(base::Is(
      d->Login(base::Context::Background(), "http://127.0.0.1:9", "ann@example.com", "pw", "")
          .error(),
      ErrStopped));
  EXPECT_EQ(Events().Count("mesh up"), 0u);
}

TEST_F(Lifecycle, EndOfTheCallersContextStopsTheDaemon) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto d = Make(MeshState(), MakeConfig());
  ASSERT_TRUE(d->Start(ctx));
  // Makes sure that the loop is running when the context ends, so that its end is really tested.
  ASSERT_TRUE(Events().Await("sync"));
  cancel();
  // Nobody calls Stop here; the teardown follows from the cancel on another thread, hence the
  // wait.
  EXPECT_TRUE(d->WaitFor(5s));
  EXPECT_EQ(Events().Count("mesh down"), 1u);
  EXPECT_FALSE(DaemonTestAccess::SyncRunning(*d));
}

TEST_F(Lifecycle, StopFromInsideTheSyncLoopDoesNotWaitForItself) {
  auto d = Make(MeshState(), MakeConfig());
  // The hook runs on the sync loop's own thread, where a Stop that joined the loop would wait for
  // itself forever. It holds a weak pointer because the fixture's recorder keeps it, and a shared
  // one would keep the daemon alive beyond the test body.
  rec_.on_sync = [w = std::weak_ptr<Daemon>(d)] {
    if (auto self = w.lock()) self->Stop();
  };
  ASSERT_TRUE(d->Start(base::Context::Background()));
  EXPECT_TRUE(d->WaitFor(5s));
  EXPECT_EQ(Events().Count("mesh down"), 1u);
}

TEST_F(Lifecycle, LocalAPIAddressInUse) {
  // Port 0 lets the system pick a free port. The listener stays open until the test ends, so a
  // second bind to its address must fail.
  auto taken = ListenSystemTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  Config cfg = MakeConfig();
  cfg.local_api = (*taken)->Addr();
  // Without this the recorded local API would only pretend to open and never meet the conflict.
  rec_.behaviour.bind_local_api = true;
  // A daemon out of reach of its callers does not run on: its start fails before the mesh.
  auto d = Make(MeshState(), cfg);
  auto started = d->Start(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_TRUE(base::Is(started.error(), ErrNoLocalAPI)) << started.error().Text();
  EXPECT_NE(started.error().Text().find("in use"), std::string::npos) << started.error().Text();
  const auto lines = log_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.front().starts_with("local API disabled: listen tcp ")) << lines.front();
  EXPECT_EQ(Events().Count("mesh up"), 0u);
  d->Stop();
  // The failed bind left the API not open, so its Stop has nothing to close and records nothing.
  EXPECT_EQ(Events().Count("local api closed"), 0u);
}

TEST_F(Lifecycle, NewFillsTheAdapterDefaults) {
  struct Case {
    std::string tun;
    int64_t mtu;
    std::string want_tun;
    int64_t want_mtu;
  };
  // An empty name and an MTU of zero or below are replaced: -5 and 0 both become 1280, while 1420
  // is kept.
  for (const Case& c : {Case{"", -5, "Nexlor Tarn", 1280}, Case{"", 0, "Nexlor Tarn", 1280},
                        Case{"tarn9", 1420, "tarn9", 1420}}) {
    Config cfg;
    cfg.tun_name = c.tun;
    cfg.mtu = c.mtu;
    auto d = Daemon::New(std::nullopt, cfg);
    EXPECT_EQ(DaemonTestAccess::Cfg(*d).tun_name, c.want_tun);
    EXPECT_EQ(DaemonTestAccess::Cfg(*d).mtu, c.want_mtu);
  }
  // A loaded State gets its client, without the URL's trailing slash.
  auto d = Daemon::New(MeshState(), Config{});
  EXPECT_EQ(DaemonTestAccess::ClientURL(*d), "http://127.0.0.1:9");
}

TEST_F(Lifecycle, DefaultServerURLPrefersTheState) {
  struct Case {
    std::string state_url;  // "-": no State
    std::string configured;
    std::string want;
  };
  // The order is the State's URL, then the configured one, then the built-in one. A State with an
  // empty URL counts the same as no State.
  for (const Case& c : {Case{"https://mine.example", "https://installed.example",
                             "https://mine.example"},
                        Case{"", "https://installed.example", "https://installed.example"},
                        Case{"-", "https://installed.example", "https://installed.example"},
                        Case{"-", "", std::string(kBuiltinServerURL)}}) {
    Config cfg;
    cfg.default_server_url = c.configured;
    std::optional<State> st;
    if (c.state_url != "-") st = State{.server_url = c.state_url};
    EXPECT_EQ(Daemon::New(st, cfg)->DefaultServerURL(), c.want) << c.state_url;
  }
}

// The installed server is asked each time: a setting written while the daemon runs counts for
// the next registration or login at once, and an empty one falls back to the configured.
TEST_F(Lifecycle, DefaultServerURLFollowsTheInstalledServer) {
  auto installed = std::make_shared<std::string>();
  Config cfg;
  cfg.default_server_url = "https://configured.example";
  // The callback shares the string with the test, so later assignments change what the daemon is
  // told without a new daemon.
  cfg.installed_server_url = [installed] { return *installed; };
  auto d = Daemon::New(std::nullopt, cfg);
  EXPECT_EQ(d->DefaultServerURL(), "https://configured.example");
  *installed = "https://installed.example";
  EXPECT_EQ(d->DefaultServerURL(), "https://installed.example");
  *installed = "https://changed.example";
  EXPECT_EQ(d->DefaultServerURL(), "https://changed.example");
}

TEST_F(Lifecycle, MissingFeaturesSayWhatIsMissing) {
  Config cfg = MakeConfig();
  cfg.local_api = "127.0.0.1:0";
  State st = MeshState();
  auto d = Daemon::New(st, cfg);  // this build's features
  ASSERT_TRUE(d->Start(base::Context::Background()));
  EXPECT_EQ(log_->Count("local API disabled"), 0u);  // this build has it
  const client::Status s = d->Status();
  EXPECT_TRUE(s.file_share.supported);  // this build has it
  EXPECT_FALSE(s.update.supported);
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
    // The port was left 0 for the kernel to choose; getsockname writes the chosen one back into
    // the address, in network byte order.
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
  // The server and the clock are declared before the daemon, so they outlive it; the settings hold
  // a plain pointer to the clock.
  RefusingPort server;
  base::FakeClock clock;
  Config cfg = MakeConfig();
  cfg.anonymous = true;
  cfg.default_server_url = server.URL();
  cfg.clock = &clock;
  auto d = Make(std::nullopt, cfg);
  ASSERT_TRUE(d->Start(base::Context::Background()));

  // The first attempt goes at once; each later one exactly one pause after the one before.
  ASSERT_TRUE(log_->AwaitCount("tarn id: ", 1));
  size_t attempts = 1;
  // The pause starts at 5 and doubles six times, 5 * 64 = 320, then stays there; the repeats show
  // the cap.
  for (const int pause : {5, 10, 20, 40, 80, 160, 320, 320, 320}) {
    // The loop must have set its timer before time moves, or the pause would be counted from a
    // later moment than the test assumes.
    ASSERT_TRUE(clock.AwaitPending(1)) << "after " << attempts << " attempts";
    // For the first pause this moves 4.999 s: the timer is still pending and the count is still 1.
    // The last millisecond fires it and brings attempt 2.
    clock.Advance(std::chrono::seconds(pause) - 1ms);
    EXPECT_EQ(clock.Pending(), 1u) << "the pause before attempt " << attempts + 1;
    EXPECT_EQ(log_->Count("tarn id: "), attempts);
    clock.Advance(1ms);
    ASSERT_TRUE(log_->AwaitCount("tarn id: ", ++attempts)) << "pause " << pause;
  }
  EXPECT_NE(log_->Lines().back().find("control: "), std::string::npos) << log_->Lines().back();

  // Stop ends the loop during its pause, and waits for it.
  ASSERT_TRUE(clock.AwaitPending(1));
  // The fake clock stands still from here, so only Stop can end the pause.
  d->Stop();
  EXPECT_TRUE(d->WaitFor(1s));
  EXPECT_EQ(clock.Pending(), 0u);
  // An hour is far beyond the longest pause, so a loop that had survived would try again.
  clock.Advance(1h);
  EXPECT_EQ(log_->Count("tarn id: "), attempts);
}

}  // namespace
}  // namespace tarn::client
