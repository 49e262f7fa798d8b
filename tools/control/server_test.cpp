// The server as a whole: its state file across restarts, the accounts of the command line,
// option errors, the store's transactions, the route table, and the program itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/temp_dir_test.h"
#include "internal/control/client.h"
#include "tools/control/persisted.h"
#include "tools/control/random_b64_test.h"
#include "tools/control/router.h"
#include "tools/control/testing.h"
#include "tools/control/vault_records.h"

// POSIX leaves this declaration to the program. ProgramTest hands it to posix_spawn, so the child
// runs with the environment of the test.
extern char** environ;

namespace tarn::controlserver {
namespace {

using control::RegisterRequest;
using namespace std::chrono_literals;
namespace ts = testing;

using ts::ReadFileText;
using base::TempDir;

// The key is made anew in each call, so that tests can register several devices under one account.
RegisterRequest AccountLogin(std::string email, std::string password) {
  return RegisterRequest{.email = std::move(email),
                         .password = std::move(password),
                         .device_name = "pc",
                         .public_key = ts::NewPublicKey(),
                         .os = "windows",
                         .version = "1"};
}

TEST(ServerStateTest, NodesAndTokensSurviveARestart) {
  TempDir dir;
  const std::string state = (dir.Path() / "control.json").string();
  const std::vector<std::string> args = {"--state", state, "--account", "ann@example.com:pw"};
  const auto ctx = base::Context::Background();

  control::RegisterResponse ann;
  control::RegisterResponse anon;
  {
    // The first server lives only in this block. Its destructor stops it before the files are
    // examined and before a second server opens them.
    auto server = ts::StartServer(args);
    ASSERT_NE(server, nullptr);
    auto client = control::NewClient(server->URL());
    ann = *client.Register(ctx, AccountLogin("ann@example.com", "pw"));
    anon = *client.Register(
        ctx,
        RegisterRequest{.anonymous = true, .device_name = "x", .public_key = ts::NewPublicKey()});
  }
  // The state file and its journal must both be readable by their owner alone, whatever the umask
  // of the test run.
  for (const std::string& file : {state, state + ".journal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  const std::string text = ReadFileText(state) + ReadFileText(state + ".journal");
  EXPECT_EQ(text.find(ann.node_token), std::string::npos);  // tokens only as hashes
  EXPECT_EQ(text.find(ann.relay.token), std::string::npos);
  // The password is looked for with its JSON quotes, because the bare letters could turn up by
  // chance inside a hash or a key.
  EXPECT_EQ(text.find("\"pw\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));

  auto server = ts::StartServer(args);
  ASSERT_NE(server, nullptr);
  auto client = control::NewClient(server->URL());
  // The token comes from the first run, so this poll succeeds only if the second server can
  // recognize it from what was saved. Id, address and Tarn ID must then be those given at
  // registration.
  auto m = client.Map(ctx, ann.node_token, control::MapRequest{.version = "1"});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->node.id, ann.node.id);
  EXPECT_EQ(m->node.ip, ann.node.ip);
  EXPECT_EQ(m->node.tarn_id, ann.node.tarn_id);
  EXPECT_TRUE(client.Map(ctx, anon.node_token, control::MapRequest{}).has_value());
  // New nodes get new ids and addresses, not those handed out before the restart.
  auto more = client.Register(ctx, AccountLogin("ann@example.com", "pw"));
  ASSERT_TRUE(more.has_value());
  EXPECT_NE(more->node.id, ann.node.id);
  EXPECT_NE(more->node.id, anon.node.id);
  EXPECT_NE(more->node.ip, ann.node.ip);
}

// A map poll saves the one node whose report changed, beside the state file, and never
// rewrites the whole state; a restart finds the change.
TEST(ServerStateTest, AMapPollSavesItsNodeAloneAndARestartFindsIt) {
  TempDir dir;
  const std::string state = (dir.Path() / "control.json").string();
  const std::vector<std::string> args = {"--state", state, "--account", "ann@example.com:pw"};
  const auto ctx = base::Context::Background();
  std::vector<control::RegisterResponse> nodes;
  {
    auto server = ts::StartServer(args);
    ASSERT_NE(server, nullptr);
    auto client = control::NewClient(server->URL());
    // Fifty nodes make the whole state many times larger than one record, so that the size check
    // below can tell a save of one node from a save of all.
    for (int i = 0; i < 50; ++i) {
      auto reg = client.Register(ctx, AccountLogin("ann@example.com", "pw"));
      ASSERT_TRUE(reg) << reg.error().Text();
      nodes.push_back(*reg);
    }
  }
  auto server = ts::StartServer(args);  // the start folds what was saved into the state file
  ASSERT_NE(server, nullptr);
  auto client = control::NewClient(server->URL());
  // A file that does not exist counts as 0 bytes, so the sum works whether or not there is a
  // journal at that moment.
  auto size_of = [](const std::string& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
  };
  // The inode tells whether the state file was replaced: a new file renamed over the old one has
  // another inode, even when its content is the same.
  struct stat before {};
  ASSERT_EQ(::stat(state.c_str(), &before), 0);
  const auto saved_before = size_of(state) + size_of(state + ".journal");

  // The nodes registered without endpoints, so this report differs from what is stored for node 7
  // and has to be saved.
  auto m = client.Map(ctx, nodes[7].node_token,
                      control::MapRequest{.endpoints = std::vector<std::string>{"192.0.2.7:41641"},
                                          .version = "1"});
  ASSERT_TRUE(m) << m.error().Text();
  // What the change saved is about one node's record, far less than the 50 of them.
  const std::string one = base::json::Encode(m->node);
  // The sizes are unsigned. Should the files shrink, the difference wraps to a huge number and
  // fails the upper bound below instead of passing unnoticed.
  auto grown = [&] { return size_of(state) + size_of(state + ".journal") - saved_before; };
  // The answer may arrive before the change is on disk, so the test looks every 10 ms until the
  // files grow, for about 10 s at most.
  for (int i = 0; i < 1000 && grown() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(grown(), 0u);
  // The map answer's form of the node serves as the measure. Four times its size leaves room for a
  // stored record that is laid out differently or holds more.
  EXPECT_LT(grown(), 4 * one.size());
  struct stat after {};
  ASSERT_EQ(::stat(state.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the state file was written anew";

  // The old server must be gone before the next one opens the same files, so the reset cannot be
  // left to the assignment, which would start the new server first.
  server.reset();
  server = ts::StartServer(args);
  ASSERT_NE(server, nullptr);
  // Node 8 asks, so that the endpoints are checked as a peer receives them and not as node 7
  // reported them.
  auto peers = control::NewClient(server->URL()).Map(ctx, nodes[8].node_token, {.version = "1"});
  ASSERT_TRUE(peers) << peers.error().Text();
  const auto seven = std::ranges::find(peers->peers, nodes[7].node.id, &control::Node::id);
  ASSERT_NE(seven, peers->peers.end());
  EXPECT_EQ(seven->endpoints, std::vector<std::string>{"192.0.2.7:41641"});
}

TEST(ServerStateTest, TheCommandLineDecidesTheAccounts) {
  TempDir dir;
  const std::string state = (dir.Path() / "control.json").string();
  const auto ctx = base::Context::Background();
  control::RegisterResponse ann;
  {
    auto server = ts::StartServer({"--state", state, "--account", "ann@example.com:old"});
    // This registration also supplies the token that the last step tries once the account is
    // closed.
    ann = *control::NewClient(server->URL()).Register(ctx, AccountLogin("ann@example.com", "old"));
  }
  {
    // A new password replaces the old one.
    auto server = ts::StartServer({"--state", state, "--account", "ann@example.com:new"});
    auto client = control::NewClient(server->URL());
    // Both passwords are tried against the same state file, so a login that still took the saved
    // one would show here.
    EXPECT_FALSE(client.Register(ctx, AccountLogin("ann@example.com", "old")).has_value());
    EXPECT_TRUE(client.Register(ctx, AccountLogin("ann@example.com", "new")).has_value());
  }
  // An account left off the command line is closed: its nodes are refused with 403.
  auto server = ts::StartServer({"--state", state});
  auto client = control::NewClient(server->URL());
  auto m = client.Map(ctx, ann.node_token, control::MapRequest{});
  ASSERT_FALSE(m.has_value());
  // The text matters as much as the failure: the server still recognizes the device and refuses it
  // for its account, not for an unknown token.
  EXPECT_EQ(m.error().Text(), "control: unauthorized: the account of this device is closed");
}

using testing::RandomB64;

// An account left off the command line keeps its vault, but nobody opens it any more.
TEST(ServerStateTest, AClosedAccountCannotOpenItsVault) {
  TempDir dir;
  const std::string state = (dir.Path() / "control.json").string();
  // The two auth values are kept in variables because the later calls must send exactly what the
  // setup stored. Random bytes are enough here, since the setup accepts them without deriving them
  // from the password.
  const std::string auth = RandomB64(32);
  const std::string recovery_auth = RandomB64(32);
  const VaultSetupRequest setup{
      .email = "ann@example.com",
      .password = "pw",
      .client = "web",
      .public_key = RandomB64(91),
      .private_key = RandomB64(60, 1),
      .master = {.iterations = 1000,
                 .salt = RandomB64(16),
                 .auth = auth,
                 .user_key = RandomB64(60, 1)},
      .recovery = {.recovery_salt = RandomB64(16),
                   .recovery_auth = recovery_auth,
                   .recovery_key = RandomB64(60, 1)},
  };
  {
    auto server = ts::StartServer({"--state", state, "--account", "ann@example.com:pw"});
    ASSERT_EQ(ts::Call(*server, "POST", "/api/v1/vault/setup", setup).code, 200);
    // A login that works now proves the credentials right, so the 403 after the restart can only
    // come from the missing account.
    EXPECT_EQ(ts::Call(*server, "POST", "/api/v1/vault/login",
                       VaultLoginRequest{"ann@example.com", auth, "web"})
                  .code,
              200);
  }
  auto server = ts::StartServer({"--state", state});
  EXPECT_EQ(ts::Call(*server, "POST", "/api/v1/vault/login",
                     VaultLoginRequest{"ann@example.com", auth, "web"})
                .code,
            403);
  // Recovery and starting over are further ways to the vault with secrets of their own. Each is
  // sent the right one here, and must be refused all the same.
  EXPECT_EQ(ts::Call(*server, "POST", "/api/v1/vault/recover",
                     VaultRecoverRequest{"ann@example.com", recovery_auth})
                .code,
            403);
  EXPECT_EQ(ts::Call(*server, "POST", "/api/v1/vault/start-over",
                     VaultStartOverRequest{"ann@example.com", "pw", "DELETE"})
                .code,
            403);
}

// Each case is a command line and the exact error it must give. The --poll rows surround the range
// of 1 to 3600: 0 and 3601 lie just outside it, 9300000000 does not fit in 32 bits, and "15s"
// begins with a valid number but does not end there.
TEST(ServerOptionsTest, BadOptionsStopTheStart) {
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"--nope"}, "unknown option --nope"},
      {{"--listen"}, "option --listen needs a value"},
      {{"--listen", "nowhere"}, "http: listen: address \"nowhere\": missing port"},
      {{"--listen", "example.com:80"}, "http: listen on example.com:80: not an IP address"},
      {{"--state", "/a", "--state", "/b"}, "option --state given twice"},
      {{"--test-api=yes"}, "option --test-api takes no value"},
      {{"--tls-cert", "/no/such.pem"}, "http: TLS needs both a certificate and a key"},
      {{"--account", "no-password"}, "control: --account wants EMAIL:PASSWORD"},
      {{"--poll", "0"}, "control: --poll wants a number of seconds from 1 to 3600"},
      {{"--poll", "9300000000"}, "control: --poll wants a number of seconds from 1 to 3600"},
      {{"--poll", "3601"}, "control: --poll wants a number of seconds from 1 to 3600"},
      {{"--poll", "-15"}, "control: --poll wants a number of seconds from 1 to 3600"},
      {{"--poll", "15s"}, "control: --poll wants a number of seconds from 1 to 3600"},
      {{"--prefix", "10.0.0.0/8"},
       "control: mesh prefix \"10.0.0.0/8\": want an IPv4 prefix inside 100.64.0.0/10, such as "
       "100.64.0.0/16"},
      {{"--relay", "3478"}, "control: --relay wants HOST:PORT"},
      {{"--exits", "/no/such/exits.json"}, "control: --exits: /no/such/exits.json does not exist"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Cases about other options listen on a free loopback port, so that a busy default port cannot
    // give the error instead. The case of "--listen" without a value already contains the flag and
    // is left alone, or its error would change.
    if (std::ranges::find(args, "--listen") == args.end()) {
      args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    }
    // Start is called directly because the test needs the error itself.
    auto server = ControlServer::Start({.args = args, .password_cost = TestCost()});
    ASSERT_FALSE(server.has_value()) << c.text;
    EXPECT_EQ(server.error().Text(), c.text);
  }
}

TEST(ServerOptionsTest, AnIPv6LoopbackListener) {
  auto server = ts::StartServer({"--listen", "[::1]:0"});
  ASSERT_NE(server, nullptr);
  // The address must keep its brackets in the URL, or its colons could not be told from the one
  // before the port. The port is picked by the system, so only the beginning is compared.
  EXPECT_TRUE(server->URL().starts_with("http://[::1]:")) << server->URL();
  auto r = control::NewClient(server->URL())
               .Register(base::Context::Background(),
                         RegisterRequest{.anonymous = true, .public_key = ts::NewPublicKey()});
  EXPECT_TRUE(r.has_value()) << r.error().Text();
}

// The record for the Persisted tests. JsonFields names only saved, so memory_only never reaches
// the file, and a change to it alone leaves the encoded record as it was.
struct Counter {
  int64_t saved = 0;
  int64_t memory_only = 0;
  template <class S, class V>
  static void JsonFields(S& self, V& v) {
    v("saved", self.saved);
  }
};

// A server that goes while connections are open, idle after an answer or silent, and an accept
// waits: each of its contexts lets go of what belongs to another before that one goes. Memory
// written after it was freed shows here as the allocator's own abort, sooner or later.
TEST(ServerStopTest, GoesWithConnectionsOpenAndAnAcceptWaiting) {
  for (int round = 0; round < 20; ++round) {
    auto server = ts::StartServer();
    ASSERT_NE(server, nullptr);
    std::vector<std::unique_ptr<ts::RawConnection>> open;
    for (int i = 0; i < 4; ++i) {
      open.push_back(std::make_unique<ts::RawConnection>(*server));
      // Connections 0 and 2 get an answer and then stay open, while 1 and 3 send nothing, so the
      // server still waits for their first request.
      if (i % 2 == 0) {
        EXPECT_EQ(open.back()->Exchange(ts::RequestHead("GET", "/api/v1/nothing-here", {}, 0)),
                  404);
      }
    }
    // The server goes first on purpose: the client ends in open are closed only when the round
    // ends, so all four connections are still up during the teardown.
    server.reset();
  }
}

TEST(PersistedTest, ChangesAreTransactions) {
  TempDir dir;
  const std::string path = (dir.Path() / "c.json").string();
  // There is no file at this path yet, and opening it must succeed all the same.
  auto store = *Persisted<Counter>::Open(path);
  auto set = [&](int64_t v) {
    return store->Update([v](Counter& c) -> base::Result<void> {
      c.saved = v;
      return {};
    });
  };
  ASSERT_TRUE(set(1).has_value());
  // A failed change keeps nothing of what it did.
  auto failed = store->Update([](Counter& c) -> base::Result<void> {
    // The callback changes the record before it fails, so reading 1 afterwards shows that the 99
    // was discarded and not merely never written.
    c.saved = 99;
    return base::Fail(base::Error("no"));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(store->Read([](const Counter& c) { return c.saved; }), 1);
  // A change of memory-only members does not touch the file.
  std::filesystem::remove(path);
  ASSERT_TRUE(store
                  ->Update([](Counter& c) -> base::Result<void> {
                    ++c.memory_only;
                    return {};
                  })
                  .has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // A save that fails leaves the record as it was.
  std::filesystem::remove_all(dir.Path());
  EXPECT_FALSE(set(2).has_value());
  EXPECT_EQ(store->Read([](const Counter& c) { return c.saved; }), 1);
  std::filesystem::create_directories(dir.Path());
  // The earlier failure must not stick: once the directory is back, the next change is saved. A
  // second store opened on the path reads the 3 from the file, not from the first store's memory.
  ASSERT_TRUE(set(3).has_value());
  EXPECT_EQ((*Persisted<Counter>::Open(path))->Read([](const Counter& c) { return c.saved; }), 3);
}

TEST(PersistedTest, ABrokenFileIsAnError) {
  TempDir dir;
  const auto path = dir.Path() / "c.json";
  // The stream is a temporary and closes at the end of this statement, so the cut-off JSON is on
  // disk before Open reads it.
  std::ofstream(path) << "{\"saved\": ";
  auto store = Persisted<Counter>::Open(path.string());
  ASSERT_FALSE(store.has_value());
  // Only the beginning is compared: the file's path and the parser's prefix must be there, while
  // the parser's own wording may vary.
  EXPECT_TRUE(store.error().Text().starts_with("state: " + path.string() + ": json:"))
      << store.error().Text();
}

TEST(RouterTest, MatchesMethodsAndPatterns) {
  Router r;
  // Makes a handler that answers with its own text and then each param as " name=value", so the
  // body shows both which route ran and what it captured.
  const auto reply = [](std::string text) {
    return [text](HttpRequest& req) {
      std::string body = text;
      for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
      return HttpResponse{.body = body};
    };
  };
  r.Add("GET", "/api/v1/items", reply("list"));
  r.Add("PUT", "/api/v1/items/{id}", reply("put"));
  r.Add("GET", "/download/{file...}", reply("file"));
  // GET on items/42 is 405 because the path fits the PUT route, while PUT on items/42/x is 404
  // because {id} takes a single segment and no pattern is that long. The trailing slash of
  // "/api/v1/items/" makes no segment, so the list route still answers.
  const struct {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/items", 200, "list"},
      {"GET", "/api/v1/items/", 200, "list"},
      {"PUT", "/api/v1/items/42", 200, "put id=42"},
      {"GET", "/api/v1/items/42", 405, ""},
      {"POST", "/api/v1/items", 405, ""},
      {"PUT", "/api/v1/items/42/x", 404, ""},
      {"GET", "/api/v1/other", 404, ""},
      {"GET", "/download/windows/setup.exe", 200, "file file=windows/setup.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest req{.method = c.method, .path = c.path};
    const HttpResponse res = r.Serve(req);
    EXPECT_EQ(res.status, c.status);
    // For refusals only the status counts; the empty bodies in the table are not expectations.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

// tarnex-control as a program: it prints where it listens, serves, and ends on SIGTERM.
TEST(ProgramTest, StartsServesAndStopsOnSignal) {
  TempDir dir;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the program. The copy that dup2 makes as its
  // standard output does not inherit the flag and stays open.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string state = (dir.Path() / "control.json").string();
  std::vector<std::string> args = {TARNEX_CONTROL, "--listen",  "127.0.0.1:0",       "--state",
                                   state,          "--account", "ann@example.com:pw"};
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, TARNEX_CONTROL, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The parent has just closed its own write end. Otherwise a program that died without printing a
  // line would leave read waiting forever instead of returning 0.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string prefix = "tarnex-control: listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  // Port 0 was asked for, so the printed line is the only place to learn the real one.
  const std::string url = line.substr(prefix.size());

  auto client = control::NewClient(url);
  const auto ctx = base::Context::Background();
  auto reg = client.Register(ctx, AccountLogin("ann@example.com", "pw"));
  ASSERT_TRUE(reg.has_value()) << reg.error().Text();
  auto m = client.Map(ctx, reg->node_token, control::MapRequest{.version = "1"});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->node.id, reg->node.id);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process that SIGTERM simply killed would not count as exited, so this holds only if the
  // program handled the signal and ended by itself with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace tarn::controlserver
