#include "internal/client/localapi/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/loopback_test.h"
#include "internal/client/localapi/fixture.h"
#include "internal/client/localapi/records.h"
#include "internal/client/localapi/server.h"
#include "internal/client/localapi/testing.h"
#include "internal/platform/other_account_testing.h"

namespace tarn::client {
namespace {

using namespace std::chrono_literals;

// What the client sent, as the server saw it.
struct Seen {
  std::string method, path, query, content_type, body;
};

// A server that records each request and answers as the test says.
class ScriptedService {
 public:
  explicit ScriptedService(std::function<ApiReply(ApiCall&)> answer = nullptr)
      : answer_(std::move(answer)) {
    auto server = ApiServer::Listen("127.0.0.1:0", [this](ApiCall& call) {
      Seen seen{std::string(call.Method()), call.Path(), std::string(call.RawQuery()),
                std::string(call.Header("Content-Type")), call.ReadBody(1 << 20).value_or("")};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      return answer_ ? answer_(call) : OKReply();
    });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
  }

  std::string Addr() const { return server_->Address(); }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  std::function<ApiReply(ApiCall&)> answer_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<ApiServer> server_;
};

TEST(Local, AnEmptyAddressIsTheDefault) {
  EXPECT_EQ(Local().Addr(), "127.0.0.1:41821");
  EXPECT_EQ(Local("").Addr(), "127.0.0.1:41821");
  EXPECT_EQ(Local("127.0.0.1:5").Addr(), "127.0.0.1:5");
}

TEST(Local, CallSendsJSONAndDecodesTheReply) {
  ScriptedService service([](ApiCall&) { return WriteJSON(200, OKBody{.warning = "careful"}); });
  Local local(service.Addr());
  LoginRequest request{.server_url = "https://control.test", .email = "ann@example.com",
                       .device_name = "desk"};
  OKBody reply{.ok = false};
  ASSERT_TRUE(local.Call("POST", "/login", &request, &reply));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.warning, "careful");
  const Seen sent = service.Last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/login");
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(sent.body,
            R"({"server_url":"https://control.test","email":"ann@example.com","device_name":"desk"})");

  // A GET still says it is JSON; without a reply record the body is not looked at.
  ASSERT_TRUE(local.Call("GET", "/backup/snapshots?source=7"));
  EXPECT_EQ(service.Last().method, "GET");
  EXPECT_EQ(service.Last().query, "source=7");
  EXPECT_EQ(service.Last().content_type, "application/json");
  EXPECT_EQ(service.Last().body, "");
}

// Failed requests: the service's own text when its reply is an error record; otherwise the
// path as it was asked (query included) and the code.
TEST(Local, FailuresCarryTheServicesTextOrThePathAndCode) {
  struct {
    ApiReply answer;
    std::string path;
    std::string text;
  } cases[] = {
      {ErrorReply(502, "the control server is down"), "/login", "the control server is down"},
      {ErrorReply(409, "not logged in: run tarnex login"), "/up", "not logged in: run tarnex login"},
      {ErrorReply(400, "invalid JSON"), "/via", "invalid JSON"},
      {{.status = 500}, "/status", "local API /status: 500"},
      {PlainText(403, "forbidden"), "/up", "local API /up: 403"},
      {PlainText(415, "requests must be JSON"), "/up", "local API /up: 415"},
      {ErrorReply(502, ""), "/exits", "local API /exits: 502"},
      {JsonReplyOf(502, boost::json::object{{"error", 5}}), "/exits", "local API /exits: 502"},
      {JsonReplyOf(502, boost::json::array{"error"}), "/backup/snapshots?source=7",
       "local API /backup/snapshots?source=7: 502"},
  };
  for (auto& c : cases) {
    ScriptedService service([&](ApiCall&) { return c.answer; });
    OKBody reply;
    auto r = Local(service.Addr()).Call("GET", c.path, static_cast<const OKBody*>(nullptr), &reply);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.text);
    ASSERT_NE(base::As<ApiStatus>(r.error()), nullptr);
    EXPECT_EQ(base::As<ApiStatus>(r.error())->code, c.answer.status);
    EXPECT_FALSE(base::Is(r.error(), ErrNoService));
  }
}

TEST(Local, A2xxReplyThatDoesNotDecodeIsAnError) {
  for (std::string body : {"not json", R"({"ok": "yes"})", R"({"ok": true} trailing)"}) {
    ScriptedService service([&](ApiCall&) {
      return ApiReply{.status = 200, .content_type = "application/json", .body = body};
    });
    OKBody reply;
    auto r = Local(service.Addr()).Call("GET", "/x", static_cast<const OKBody*>(nullptr), &reply);
    EXPECT_FALSE(r) << body;
  }
}

// A reply is read up to 1 MiB: a longer one is cut there and so does not decode.
TEST(Local, RepliesAreReadUpToOneMebibyte) {
  const std::string big = "\"" + std::string(kLocalReplyLimit, 'a') + "\"";
  ScriptedService service([&](ApiCall&) { return JsonReplyOf(200, boost::json::string(big)); });
  std::string reply;
  EXPECT_FALSE(Local(service.Addr()).Call("GET", "/x", static_cast<const OKBody*>(nullptr), &reply));
}

TEST(Local, NoServiceIsAClearError) {
  std::string addr;
  {
    ScriptedService gone;
    addr = gone.Addr();
  }
  Local local(addr);
  auto r = local.Call("POST", "/up");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoService)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "nothing answers at " + addr);
  EXPECT_FALSE(MetAServiceGoingAway(r.error()));
  auto stacks = local.Stacks();
  ASSERT_FALSE(stacks);
  EXPECT_TRUE(base::Is(stacks.error(), ErrNoService));
  EXPECT_EQ(stacks.error().Text(), "nothing answers at " + addr);
}

// A service that goes away under a request (its connection reset before any answer, as in the
// moment after it was killed) is told apart from one that is not there, in the system's words.
TEST(Local, AServiceGoingAwayIsToldApart) {
  const base::testing::LoopbackListener listener;
  ASSERT_NE(listener.Port(), 0);
  const std::string addr = fmt::format("127.0.0.1:{}", listener.Port());
  std::thread going([ln = listener.Fd()] {
    const int c = ::accept(ln, nullptr, nullptr);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    const linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c);
  });
  auto r = Local(addr).Up();
  going.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(MetAServiceGoingAway(r.error())) << r.error().Text();
  EXPECT_EQ(r.error().Text(),
            "the service at " + addr + " closed the connection before it answered");
}

// A service that answers that it is stopping is going away too; a busy one, or another
// failure, is an answer like any other.
TEST(Local, AStoppingServicesAnswerCountsAsGoingAway) {
  struct Case {
    int code;
    std::string error;
    bool going_away;
  };
  const Case cases[] = {{503, "daemon: stopped", true},
                        {503, "busy, try again in a moment", false},
                        {502, "daemon: stopped", false},
                        {502, "control: connection refused", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SCOPED_TRACE(c.error);
    ScriptedService service(
        [&](ApiCall&) { return JsonReplyOf(c.code, boost::json::object{{"error", c.error}}); });
    auto r = Local(service.Addr()).Up();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(MetAServiceGoingAway(r.error()), c.going_away);
  }
}

// A proxy named by the environment is not used for the service's own address: every kind of
// call still reaches the service, and the proxy sees nothing.
TEST(Local, CallsGoStraightToTheServiceWhateverProxyTheShellNames) {
  ScriptedService service([](ApiCall& call) {
    return call.Path() == "/debug/stacks" ? PlainText(200, "stacks") : OKReply();
  });
  std::atomic<int> proxied = 0;
  ScriptedService proxy([&](ApiCall&) {
    ++proxied;
    return PlainText(502, "proxy error");
  });
  const std::string proxy_url = "http://" + proxy.Addr();
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    struct ProxyVariable {
      const char* name;
      ~ProxyVariable() { ::unsetenv(name); }
    } set{variable};
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ::setenv(variable, proxy_url.c_str(), 1);
    Local local(service.Addr());
    EXPECT_TRUE(local.Call("POST", "/up")) << "the command reaches the service";
    EXPECT_TRUE(local.Status()) << "the status too";
    EXPECT_EQ(local.Stacks().value_or(""), "stacks\n");
  }
  EXPECT_EQ(proxied.load(), 0);
}


TEST(Local, StacksGivesTheWholeTextUpTo64MiB) {
  std::string text = "task 1: local API\n";
  ScriptedService service([&](ApiCall&) {
    return ApiReply{.status = 200, .content_type = "text/plain; charset=utf-8", .body = text};
  });
  Local local(service.Addr());
  auto small = local.Stacks();
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, text);
  EXPECT_EQ(service.Last().content_type, "");
  EXPECT_EQ(service.Last().path, "/debug/stacks");

  text = std::string(kStacksLimit + 100, 's');
  auto cut = local.Stacks();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kStacksLimit);
}

TEST(Local, StacksOtherThan200IsTheCodeAlone) {
  ScriptedService service([](ApiCall&) { return ErrorReply(500, "the dump failed"); });
  auto r = Local(service.Addr()).Stacks();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "local API /debug/stacks: 500");
}

// Every call of the client against a real daemon: the daemon's own routes answer, the routes
// of features this build lacks give their sentence, and a stopped service is no service.
class LocalAgainstTheDaemon : public testing::LocalAPIFixture {};

TEST_F(LocalAgainstTheDaemon, EveryCall) {
  Start();
  const Local local(addr_);
  auto fresh = local.Status();
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->state, kStateNeedsLogin);
  auto first = FetchStatus(addr_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, kStateNeedsLogin);

  auto up = local.Up();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), base::Error(ErrNotLoggedIn).Text());  // from the 409, unchanged
  auto wrong = local.Login("", std::string(testing::kEmail), "wrong", "");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(base::Is(wrong.error(), ErrNoService));

  auto in = local.Login("", std::string(testing::kEmail), std::string(testing::kPassword), "den");
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_TRUE(in->logged_in);
  EXPECT_EQ(in->node.name, "den");
  ASSERT_TRUE(local.Rename("attic"));
  EXPECT_EQ(local.Status()->node.name, "attic");
  ASSERT_TRUE(local.Down());
  EXPECT_FALSE(local.Status()->running);
  ASSERT_TRUE(local.Up());
  EXPECT_TRUE(local.Status()->running);
  auto update = local.Update();
  ASSERT_TRUE(update) << update.error().Text();
  EXPECT_FALSE(update->current.empty());
  auto stacks = local.Stacks();
  ASSERT_TRUE(stacks) << stacks.error().Text();
  EXPECT_NE(stacks->find("\nthread "), std::string::npos);

  const RestoreRequest restore{.snapshot = "s1", .paths = {"/home/ann/a.txt"}};
  struct Call {
    std::string name;
    std::function<std::optional<base::Error>()> run;
    std::string text;
  };
  auto error_of = [](auto result) -> std::optional<base::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  // This control server publishes no update feed.
  const std::string no_feed = "the update service answered 404";
  const std::string no_place = "choose the device or the folder that keeps the backups first";
  const Call calls[] = {
      {"CheckUpdate", [&] { return error_of(local.CheckUpdate()); }, no_feed},
      {"SetUnattended", [&] { return error_of(local.SetUnattended("pc2", true)); },
       R"(no device called "pc2" on your network)"},
      {"ConnectRemote", [&] { return error_of(local.ConnectRemote("987 654 321", "12345")); },
       "the PIN is six digits"},
      {"BackupNow", [&] { return error_of(local.BackupNow()); }, "backup is not set up yet"},
      {"BackupRestore", [&] { return error_of(local.BackupRestore(restore)); }, no_place},
      {"BackupSnapshots", [&] { return error_of(local.BackupSnapshots(7)); }, no_place},
      {"AckBackupAlert", [&] { return error_of(local.AckBackupAlert()); },
       "there is no backup alert to clear"},
  };
  for (const Call& c : calls) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.name << " succeeded";
    EXPECT_EQ(err->Text(), c.text) << c.name;
  }
  ASSERT_TRUE(local.SetRemote(true));
  const std::string pin = local.Status()->remote.pin;
  ASSERT_TRUE(local.NewRemotePIN());
  EXPECT_NE(local.Status()->remote.pin, pin);
  ASSERT_TRUE(local.RegisterAgent(5000, "00112233445566778899aabbccddeeff"));
  EXPECT_TRUE(local.Status()->remote.ready);

  ASSERT_TRUE(local.BackupCancel());
  auto view = local.SetBackup({.folders = {"/srv/data dir/"}, .every = "6h"});
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->folders, std::vector<std::string>{"/srv/data dir"});
  EXPECT_EQ(local.Backup()->every, "6h");
  EXPECT_EQ(local.BackupBrowse(0, "1-abcd", "/a b&c").error().Text(), no_place);

  ASSERT_TRUE(local.Logout());
  EXPECT_FALSE(local.Status()->logged_in);
  ASSERT_TRUE(local.Stop());
  EXPECT_TRUE(daemon_->WaitFor(10s));
  auto gone = local.Status();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrNoService)) << gone.error().Text();
}

// Whatever listens on the service's port while the service is down (another account may have
// bound it) hears none of the client's requests, and no answer of its own is taken for the
// service's: the client asks the system whose the listener is before anything is sent. A
// command that changes nothing (down, logout) must not report success from it either.
TEST(LocalClient, NoRequestReachesAnotherAccountsListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  const auto error_of = [](auto result) -> std::optional<base::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Local* local = nullptr;
  const struct {
    std::string name;
    std::function<std::optional<base::Error>()> run;
  } calls[] = {
      {"Login", [&] { return error_of(local->Login("https://c.example", "a@b.c", "pw", "pc")); }},
      {"RegisterAgent",
       [&] { return error_of(local->RegisterAgent(5000, "00112233445566778899aabbccddeeff")); }},
      {"ConnectRemote", [&] { return error_of(local->ConnectRemote("123456789", "1234")); }},
      {"Status", [&] { return error_of(local->Status()); }},
      {"Down", [&] { return error_of(local->Down()); }},
      {"Logout", [&] { return error_of(local->Logout()); }},
      {"Up", [&] { return error_of(local->Up()); }},
      {"SetBackup", [&] { return error_of(local->SetBackup({.folders = {"/home"}})); }},
      {"Stacks", [&] { return error_of(local->Stacks()); }},
      {"Call", [&] { return error_of(local->Call("POST", "/antivirus/check")); }},
  };
  platform::testing::ForeignListener other(static_cast<int>(std::size(calls)), 1);
  ASSERT_NE(other.Port(), 0);
  const Local client("127.0.0.1:" + std::to_string(other.Port()));
  local = &client;
  for (const auto& c : calls) {
    const std::optional<base::Error> err = c.run();
    ASSERT_TRUE(err) << c.name << " went through";
    EXPECT_TRUE(base::Is(*err, ErrNotTheService)) << c.name << ": " << err->Text();
    EXPECT_EQ(other.NextCaller(), 0) << c.name << " sent bytes";
  }
}

}  // namespace
}  // namespace tarn::client
