// The tray's screen agent against the service: its registrations with the local API on the
// fake clock, and the whole path on a real X display: registered with the daemon's remote
// desktop through its local API routes, the agent is what a viewer on another PC of the
// network reaches, sees the user's screen through, and moves the user's pointer with.
#include "cmd/tarnex-tray/remote_agent.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/task.h"
#include "internal/client/localapi/guard.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/routes.h"
#include "internal/client/localapi/server.h"
#include "internal/client/remote/control.h"
#include "internal/client/remote/test_host.h"
#include "internal/client/test_support.h"
#include "internal/platform/other_account_testing.h"
#include "internal/remote/reader.h"
#include "internal/remote/viewer_test.h"
#include "internal/remote/writer.h"
// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include "internal/remote/banner_test.h"
#include "internal/remote/x_server_test.h"

namespace tarn::tray {
namespace {

using namespace std::chrono_literals;
using client::testing::Eventually;

// Whether something accepts TCP connections on the loopback port.
bool Accepts(int64_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)),
                 .sin_addr = {htonl(INADDR_LOOPBACK)}};
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

// A local API whose POST /remote/agent records each registration and answers `status`.
class RecordingService {
 public:
  explicit RecordingService(int status) {
    router_.Handle("POST", "/remote/agent", [this, status](client::ApiCall& call) {
      auto body = call.ReadBody(4096);
      std::lock_guard lock(mu_);
      if (body) bodies_.push_back(*body);
      return client::ErrorReply(status, "registration noted");
    });
    auto server = client::ApiServer::Listen(
        "127.0.0.1:0",
        client::NoCORS([this](client::ApiCall& call) { return router_.Serve(call); }));
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }
  std::string Address() const { return server_->Address(); }
  std::vector<client::AgentRegistration> Registrations() {
    std::lock_guard lock(mu_);
    std::vector<client::AgentRegistration> out;
    for (const auto& b : bodies_) {
      auto r = base::json::Decode<client::AgentRegistration>(b);
      EXPECT_TRUE(r) << b;
      if (r) out.push_back(*r);
    }
    return out;
  }

 private:
  client::Router router_;
  std::unique_ptr<client::ApiServer> server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST(RemoteAgent, RegistersAtOnceThenEvery30SecondsWhateverTheServiceSays) {
  for (int status : {200, 400, 503}) {
    SCOPED_TRACE(status);
    RecordingService service(status);
    client::Local local(service.Address());
    base::FakeClock clock;
    std::stop_source stop;
    auto agent = base::StartTask("test tray agent", [&] {
      RemoteAgent(local, [] { return std::string("Desk PC"); }, stop.get_token(), clock);
    });

    ASSERT_TRUE(Eventually([&] { return service.Registrations().size() == 1; }));
    const client::AgentRegistration first = service.Registrations()[0];
    EXPECT_EQ(first.token.size(), 32u);
    EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(Accepts(first.port));
    for (size_t n = 2; n <= 3; ++n) {
      ASSERT_TRUE(clock.AwaitPending(1));
      clock.Advance(kAgentRegisterEvery - 1s);
      EXPECT_EQ(service.Registrations().size(), n - 1);
      clock.Advance(1s);
      ASSERT_TRUE(Eventually([&] { return service.Registrations().size() == n; }));
    }
    // The same port and token for the agent's whole life.
    for (const auto& r : service.Registrations()) {
      EXPECT_EQ(r.port, first.port);
      EXPECT_EQ(r.token, first.token);
    }
    EXPECT_TRUE(Accepts(first.port));

    stop.request_stop();
    agent.Wait();
    EXPECT_FALSE(Accepts(first.port));
  }
}

TEST(RemoteAgent, WithoutAServiceItKeepsTrying) {
  // A port that nothing listens on: every registration fails at once.
  int64_t gone = 0;
  {
    RecordingService service(200);
    gone = std::stoi(service.Address().substr(service.Address().rfind(':') + 1));
  }
  client::Local local("127.0.0.1:" + std::to_string(gone));
  base::FakeClock clock;
  std::stop_source stop;
  auto agent = base::StartTask("test tray agent", [&] {
    RemoteAgent(local, {}, stop.get_token(), clock);
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.AwaitPending(1));  // the loop sleeps again after each failure
    clock.Advance(kAgentRegisterEvery);
  }
  ASSERT_TRUE(clock.AwaitPending(1));
  stop.request_stop();
  agent.Wait();
}

// Whatever listens on the local API's port while the service is down (another account may have
// bound it) gets nothing: the tray asks the system whose the listener is before its token goes.
TEST(RemoteAgent, SendsItsTokenOnlyToTheService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  platform::testing::ForeignListener other(1, 1);
  ASSERT_NE(other.Port(), 0);
  client::Local local("127.0.0.1:" + std::to_string(other.Port()));
  auto refused = local.RegisterAgent(5000, "00112233445566778899aabbccddeeff");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), client::ErrNotTheService)) << refused.error().Text();
  EXPECT_EQ(other.NextCaller(), 0);
}

// ---- On a real display, behind the daemon's remote desktop.

class TrayAgentOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!remote::testing::HaveProgram("Xvfb")) GTEST_SKIP() << "no Xvfb";
    x_ = remote::testing::XServer::Xvfb(640, 480);
    SetUpOn();
  }
  // The service, with the user's screen on the display x_ runs.
  void SetUpOn() {
    remote::testing::UseDisplay(*x_);
    screen_ = std::make_unique<remote::testing::XClient>(x_->Name());

    cfg_.log = log_->Fn();
    host_.st->peers = {{.id = 12, .name = "Office", .ip = "127.0.0.2", .public_key = "key-o"}};
    rc_ = std::make_shared<client::RemoteControl>(client::FeatureEnv{host_, cfg_});
    ASSERT_TRUE(rc_->SetRemote(true));
    ASSERT_TRUE(rc_->SetUnattended("Office", true));
    rc_->Start(base::Context::Background());
    rc_->StartServing(*host_.st, *net::ParseAddr("127.0.0.1"));
    ASSERT_TRUE(Eventually([&] { return !host_.ListenAddr().empty(); }));

    routes_ = std::make_unique<client::ApiRoutes>(
        router_, [](bool) { return client::OKReply(); }, base::RealClock());
    rc_->AddRoutes(*routes_);
    auto api = client::ApiServer::Listen(
        "127.0.0.1:0",
        client::NoCORS([this](client::ApiCall& call) { return router_.Serve(call); }));
    ASSERT_TRUE(api);
    api_ = std::move(*api);
    local_.emplace(api_->Address());
  }

  // A viewer from the office PC, admitted with its unattended grant: it has had its MsgHello.
  std::shared_ptr<base::Stream> View() {
    auto viewer = client::testing::DialFrom("127.0.0.2", host_.ListenAddr());
    auto hello = remote::Read(*viewer);
    EXPECT_TRUE(hello && hello->type == remote::MsgHello)
        << fmt::format("{}", fmt::join(log_->Lines(), "\n"));
    return viewer;
  }
  void TearDown() override {
    stop_.request_stop();
    if (agent_) agent_.Wait();
    if (api_) api_->Close();
    if (rc_) rc_->Stop();
  }

  void StartAgent() {
    agent_ = base::StartTask("test tray agent", [this] {
      RemoteAgent(*local_, [] { return std::string("Desk PC"); }, stop_.get_token());
    });
  }

  // A window of one colour, on top of the recording client, away from where the pointer goes.
  void PaintPatch(int x, int y, int w, int h, unsigned long rgb) {
    ::Display* d = remote::testing::OpenDisplay(x_->Name());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;
    const ::Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent,
                                       InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d, win);
    XSync(d, False);
    patch_display_ = d;
  }

  std::unique_ptr<remote::testing::XServer> x_;
  std::unique_ptr<remote::testing::XClient> screen_;
  ::Display* patch_display_ = nullptr;
  client::Config cfg_;
  std::shared_ptr<client::testing::LogRecorder> log_ = client::testing::LogRecorder::Make();
  client::testing::RemoteTestHost host_;
  std::shared_ptr<client::RemoteControl> rc_;
  client::Router router_;
  std::unique_ptr<client::ApiRoutes> routes_;
  std::unique_ptr<client::ApiServer> api_;
  std::optional<client::Local> local_;
  std::stop_source stop_;
  base::Task agent_;
};

TEST_F(TrayAgentOnDisplay, AViewerOnAnotherPCSeesAndMovesTheUsersScreen) {
  PaintPatch(400, 300, 200, 150, 0x3366cc);
  // Before the tray registers nobody can share this PC's screen.
  auto early = client::testing::DialFrom("127.0.0.2", host_.ListenAddr());
  auto refusal = remote::Read(*early);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, remote::MsgBye);

  StartAgent();
  ASSERT_TRUE(Eventually([&] { return rc_->TrayFresh(); }));
  auto viewer = client::testing::DialFrom("127.0.0.2", host_.ListenAddr());
  auto hello = remote::Read(*viewer);
  ASSERT_TRUE(hello) << hello.error().Text();
  ASSERT_EQ(hello->type, remote::MsgHello) << fmt::format("{}", fmt::join(log_->Lines(), "\n"));
  const remote::Hello h = remote::testing::ParseHello(hello->payload);
  EXPECT_EQ(h.name, "Desk PC");
  ASSERT_EQ(h.width, 640u);
  ASSERT_EQ(h.height, 480u);

  // The frames show the user's screen: the patch in its colour on the client's black.
  remote::testing::Canvas canvas(640, 480);
  auto pixel = [&](int x, int y) {
    const size_t at = (static_cast<size_t>(y) * 640 + x) * 4;
    return std::vector<uint8_t>(canvas.rgba.begin() + at, canvas.rgba.begin() + at + 4);
  };
  const std::vector<uint8_t> blue = {0x33, 0x66, 0xcc, 255}, black = {0, 0, 0, 255};
  for (int i = 0; i < 200 && !(pixel(500, 400) == blue && pixel(100, 100) == black); ++i) {
    auto m = remote::Read(*viewer);
    ASSERT_TRUE(m) << m.error().Text();
    if (m->type == remote::MsgFrame) {
      ASSERT_TRUE(canvas.Paint(remote::testing::ParseFrame(m->payload)));
    }
  }
  EXPECT_EQ(pixel(500, 400), blue);
  EXPECT_EQ(pixel(100, 100), black);

  // The viewer's pointer reaches the user's display.
  ASSERT_TRUE(remote::NewWriter(viewer)->Write(remote::MsgMouse,
                                               remote::Encode(remote::Mouse{.x = 123, .y = 234})));
  EXPECT_TRUE(screen_->WaitMotion(123, 234));
  viewer->Close();
  if (patch_display_ != nullptr) XCloseDisplay(patch_display_);
}

// Two views at once cost about what one does: one banner, its text whole in every picture of
// the screen, and neither this process nor the X server busy while they watch.
TEST_F(TrayAgentOnDisplay, TwoViewersShareOneQuietBanner) {
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return rc_->TrayFresh(); }));
  auto first = View(), second = View();
  ASSERT_FALSE(HasFatalFailure());
  ::Display* d = remote::testing::OpenDisplay(x_->Name());
  ASSERT_TRUE(remote::testing::WaitForBanner(d));
  // The viewers keep reading, as a page does.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (auto* v : {&first, &second}) {
    readers.emplace_back([&done, v] {
      while (!done && remote::Read(**v)) {
      }
    });
  }
  const double self = remote::testing::CPUSeconds(getpid());
  const double server = remote::testing::CPUSeconds(x_->Pid());
  for (int i = 0; i < 10; ++i) {
    const auto banner = remote::testing::WaitForBanner(d);
    ASSERT_TRUE(banner);
    EXPECT_EQ(remote::testing::Banners(d).size(), 1u);
    const auto text = remote::testing::ShotText(d, *banner);
    EXPECT_TRUE(text.Drawn() && text.left >= 14 && text.right < banner->width - 8) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(remote::testing::CPUSeconds(getpid()) - self, 0.5);
  EXPECT_LT(remote::testing::CPUSeconds(x_->Pid()) - server, 0.3);
  done = true;
  first->Close();
  second->Close();
  for (auto& t : readers) t.join();
  XCloseDisplay(d);
}

// Quit (and a request to end the tray) during a session that fitted the display: the viewer
// is told and the display's own mode is back before the tray goes.
class TrayAgentOnFittingDisplay : public TrayAgentOnDisplay {
 protected:
  void SetUp() override {
    if (!remote::testing::HaveDummyXorg()) GTEST_SKIP() << "no Xorg with the dummy driver";
    x_ = remote::testing::XServer::DummyXorg(remote::testing::kDummyModelines);
    SetUpOn();
  }
};

TEST_F(TrayAgentOnFittingDisplay, StoppingTheAgentEndsItsSessionsWithAGoodbyeAndTheOwnMode) {
  StartAgent();
  ASSERT_TRUE(Eventually([&] { return rc_->TrayFresh(); }));
  auto fitted = View(), plain = View();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(remote::NewWriter(fitted)->Write(remote::MsgViewSize,
                                               remote::Encode(remote::ViewSize{1024, 768})));
  bool resized = false;
  for (int i = 0; i < 400 && !resized; ++i) {
    auto m = remote::Read(*fitted);
    ASSERT_TRUE(m) << m.error().Text();
    resized = m->type == remote::MsgHello &&
              remote::testing::ParseHello(m->payload).width == 1024;
  }
  ASSERT_TRUE(resized);
  ASSERT_EQ(remote::testing::CurrentMode(x_->Name()), (std::pair{1024, 768}));

  stop_.request_stop();  // what Quit and the end of the sign-in do
  EXPECT_EQ(remote::testing::CurrentMode(x_->Name()), (std::pair{1920, 1080}));
  for (auto* viewer : {&fitted, &plain}) {
    std::optional<remote::Message> bye;
    for (int i = 0; i < 400 && !bye; ++i) {
      auto m = remote::Read(**viewer);
      ASSERT_TRUE(m) << "closed without a goodbye: " << m.error().Text();
      if (m->type == remote::MsgBye) bye = std::move(*m);
    }
    ASSERT_TRUE(bye);
    EXPECT_EQ(remote::DecodeText(bye->payload).value_or(""), "the session was ended at Desk PC");
  }
  agent_.Wait();
}

}  // namespace
}  // namespace tarn::tray
