// The tray's logic against a scripted local API (for the repaint's tables and the flows'
// requests) and against a real daemon with our control server (login, connect, logout). The
// desktop is a recording shell: what the tray would show and what it asked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cmd/tarnex-tray/tray.h"
#include "cmd/tarnex-tray/tray_options.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/localapi/fixture.h"
#include "internal/client/localapi/server.h"
#include "internal/client/test_support.h"
#include "internal/platform/registry.h"
#include "internal/platform/user_desktop.h"
#include "tools/control/testing.h"

namespace tarn::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the tray showed and asked; dialogs answer from scripts.
class RecordingShell : public TrayShell {
 public:
  void SetIcon(std::string_view name) override {
    std::lock_guard lock(mu_);
    icons.emplace_back(name);
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    tooltip = text;
  }
  void ShowMenu(const Menu&) override {}
  void ShowError(const std::string& text) override {
    std::lock_guard lock(mu_);
    errors.push_back(text);
  }
  void Notify(const std::string& text) override {
    std::lock_guard lock(mu_);
    notices.push_back(text);
  }
  std::optional<Credentials> AskCredentials(const std::string& title,
                                            const std::string& ok_label) override {
    std::unique_lock lock(mu_);
    asked.push_back(title + " / " + ok_label);
    dialog_open = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_dialog; });
    dialog_open = false;
    return credentials;
  }
  std::optional<std::string> AskText(const std::string& title, const std::string& prompt,
                                     const std::string& text, int width) override {
    std::lock_guard lock(mu_);
    asked.push_back(title + " / " + prompt + " / " + text + " / " + std::to_string(width));
    return device_name;
  }
  bool Ask(const std::string& text, const std::string& ok_label,
           const std::string& cancel_label) override {
    std::lock_guard lock(mu_);
    asked.push_back(text + " / " + ok_label + " / " + cancel_label);
    return confirm;
  }
  base::Result<void> CopyText(const std::string& text) override {
    std::lock_guard lock(mu_);
    copied.push_back(text);
    return {};
  }
  void Quit() override { quit = true; }

  void WaitDialogOpen() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return dialog_open; });
  }
  void ReleaseDialog() {
    std::lock_guard lock(mu_);
    hold_dialog = false;
    cv_.notify_all();
  }

  std::vector<std::string> icons, errors, notices, asked, copied;
  std::string tooltip;
  std::optional<Credentials> credentials;
  std::optional<std::string> device_name;
  bool confirm = true;
  bool hold_dialog = false;
  bool dialog_open = false;
  std::atomic<bool> quit{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A local API whose answers the test sets, and which records every request but GET /status.
class ScriptedService {
 public:
  ScriptedService() {
    auto server = client::ApiServer::Listen("127.0.0.1:0", [this](client::ApiCall& call) {
      return Serve(call);
    });
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  std::string Address() const { return server_->Address(); }

  // The answer of a route: status and body.
  void Answer(const std::string& route, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[route] = {status, std::move(body)};
  }
  template <class T>
  void AnswerJSON(const std::string& route, const T& value) {
    Answer(route, 200, base::json::Encode(value));
  }
  void Fail(const std::string& route, const std::string& error) {
    Answer(route, 500, R"({"error":")" + error + R"("})");
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  client::ApiReply Serve(client::ApiCall& call) {
    const std::string route = std::string(call.Method()) + " " + call.Path();
    auto body = call.ReadBody(1 << 20);
    std::lock_guard lock(mu_);
    if (route != "GET /status" && route != "GET /backup" && route != "GET /exits") {
      requests_.push_back(route + (body && !body->empty() ? " " + *body : ""));
    }
    auto it = answers_.find(route);
    if (it == answers_.end()) return {.status = 200, .content_type = "application/json",
                                      .body = "{}"};
    return {.status = it->second.first, .content_type = "application/json",
            .body = it->second.second};
  }

  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
  std::unique_ptr<client::ApiServer> server_;
};

client::PeerStatus Peer(uint32_t id, std::string name, std::string ip) {
  client::PeerStatus p;
  p.node.id = id;
  p.node.name = std::move(name);
  p.node.ip = std::move(ip);
  return p;
}

client::Status Connected() {
  client::Status st;
  st.state = "connected";
  st.logged_in = true;
  st.running = true;
  st.email = "ann@example.com";
  st.node.name = "pc-a";
  st.node.ip = "100.64.0.1";
  st.network.name = "Home";
  return st;
}

class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    service_.Answer("GET /backup", 500, R"({"error":"off"})");
    service_.AnswerJSON("GET /exits", control::ExitList{});
    tray_ = MakeTray();
  }
  std::unique_ptr<Tray> MakeTray() {
    return std::make_unique<Tray>(
        TrayConfig{.local_api = service_.Address(),
                   .server_url = "http://control.test",
                   .version = "1.2.3",
                   .own_program = dir_ / "tarnex-tray",
                   .autostart_path = dir_ / "autostart/nexlor-tarn-tray.desktop",
                   .machine_autostart_paths = {dir_ / "xdg/autostart/nexlor-tarn-tray.desktop",
                                               dir_ / "xdg2/autostart/nexlor-tarn-tray.desktop"},
                   .data_folder = dir_ / "data/Nexlor Tarn",
                   .clock = &clock_},
        shell_);
  }
  // One poll round with this status.
  void Poll(const client::Status& st) {
    service_.AnswerJSON("GET /status", st);
    tray_->PollOnce();
  }
  MenuItem Item(size_t Menu::*which) {
    Menu m = tray_->MenuNow();
    return m[m.*which];
  }
  std::vector<std::string> VisibleTitles(std::span<const size_t> items) {
    Menu m = tray_->MenuNow();
    std::vector<std::string> titles;
    for (size_t i : items) {
      if (m[i].visible) titles.push_back(m[i].title);
    }
    return titles;
  }

  base::FakeClock clock_;
  base::TempDir dir_;
  ScriptedService service_;
  RecordingShell shell_;
  std::unique_ptr<Tray> tray_;
};

TEST_F(TrayTest, ThirtyPeersShowTheFirst24AndEachCopiesItsOwnAddress) {
  client::Status st = Connected();
  for (uint32_t i = 0; i < 30; i++) {
    st.peers.push_back(Peer(i + 2, "pc-" + std::to_string(i), "100.64.0." + std::to_string(i + 2)));
  }
  st.peers[0].connected = true;
  st.peers[0].path = "direct 192.168.1.5:41641";
  st.peers[1].node.online = true;
  st.peers[1].path = "relay";
  st.peers[2].path = "searching";
  Poll(st);

  Menu m = tray_->MenuNow();
  EXPECT_EQ(m[m.network].title, "Network: Home · 30 other devices");
  EXPECT_EQ(m[m.device].title, "This device: pc-a · 100.64.0.1");
  EXPECT_EQ(m[m.peers[0]].title, "pc-0 — 100.64.0.2 · connected · direct");
  EXPECT_EQ(m[m.peers[1]].title, "pc-1 — 100.64.0.3 · online · via relay");
  EXPECT_EQ(m[m.peers[2]].title, "pc-2 — 100.64.0.4 · offline");
  EXPECT_EQ(VisibleTitles(m.peers).size(), 24u);
  EXPECT_EQ(m[m.peers[23]].title, "pc-23 — 100.64.0.25 · offline");
  EXPECT_EQ(shell_.tooltip, "NEXLOR Tarn — connected (100.64.0.1)");

  tray_->Dispatch({"copy-peer", 23});
  tray_->Dispatch({"copy-peer", 24});  // beyond the shown ones: nothing
  tray_->Dispatch({"copy-self", -1});
  EXPECT_THAT(shell_.copied, ElementsAre("100.64.0.25", "100.64.0.1"));
  EXPECT_THAT(shell_.notices,
              ElementsAre("Address copied: 100.64.0.25", "Address copied: 100.64.0.1"));
}

TEST_F(TrayTest, NoPeersShowsAnItemThatCopiesNothing) {
  Poll(Connected());
  EXPECT_THAT(VisibleTitles(tray_->MenuNow().peers), ElementsAre("No other devices yet"));
  tray_->Dispatch({"copy-peer", 0});
  EXPECT_THAT(shell_.copied, IsEmpty());
  EXPECT_THAT(shell_.notices, IsEmpty());
}

TEST_F(TrayTest, StatesSetTitleIconConnectItemAndLoginLine) {
  struct Case {
    std::string state, email, title, icon, connect, login;
  } cases[] = {
      {"connected", "ann@example.com", "NEXLOR Tarn — Connected", "connected", "Disconnect",
       "Signed in as ann@example.com · switch account…"},
      {"connecting", "", "NEXLOR Tarn — Connecting…", "connecting", "Disconnect",
       "Log in with an account…"},
      {"disconnected", "", "NEXLOR Tarn — Disconnected", "disconnected", "Connect",
       "Log in with an account…"},
  };
  for (const Case& c : cases) {
    client::Status st = Connected();
    st.state = c.state;
    st.email = c.email;
    Poll(st);
    Menu m = tray_->MenuNow();
    EXPECT_EQ(m[m.title].title, c.title) << c.state;
    EXPECT_EQ(shell_.icons.back(), c.icon) << c.state;
    EXPECT_EQ(m[m.connect].title, c.connect) << c.state;
    EXPECT_EQ(m[m.login].title, c.login) << c.state;
    EXPECT_TRUE(m[m.connect].visible && m[m.logout].visible && m[m.device].visible);
  }
  // The icon is handed over only when its name changes.
  Poll(Connected());
  Poll(Connected());
  EXPECT_THAT(shell_.icons, ElementsAre("connected", "connecting", "disconnected", "connected"));
}

TEST_F(TrayTest, NeedsLoginHidesTheMeshItemsKeepsBackupAndUpdateAndWelcomesOnce) {
  // The window program: a script beside the tray's program file that notes how it was started.
  const std::string started = dir_ / "app-started";
  {
    std::ofstream app(dir_ / "tarnex-app");
    app << "#!/bin/sh\necho \"$@\" >> '" << started << "'\n";
  }
  ::chmod((dir_ / "tarnex-app").c_str(), 0755);

  backup::Progress progress;
  progress.phase = "copying";
  client::BackupView backup;
  backup.enabled = true;
  backup.running = client::JobView{.progress = progress};
  service_.AnswerJSON("GET /backup", backup);
  client::Status st = Connected();
  st.update.available = true;
  st.update.latest = "2.0";
  Poll(st);

  client::Status out;
  out.state = "needs_login";
  Poll(out);
  Poll(out);
  Menu m = tray_->MenuNow();
  EXPECT_EQ(m[m.title].title, "NEXLOR Tarn — not logged in");
  EXPECT_EQ(shell_.tooltip, "NEXLOR Tarn — not logged in");
  EXPECT_EQ(m[m.login].title, "Log in…");
  for (size_t i : {m.device, m.network, m.devices, m.exit, m.via, m.connect, m.logout}) {
    EXPECT_FALSE(m[i].visible) << m[i].title;
  }
  EXPECT_TRUE(m[m.backup].visible);
  EXPECT_EQ(m[m.backup].title, "Backup: running — copying");
  EXPECT_TRUE(m[m.update].visible);

  // The first poll that found no login opened the window and wrote the marker.
  EXPECT_TRUE(client::testing::Eventually([&] { return std::filesystem::exists(started); }));
  auto marker = base::ReadFileIfExists(dir_ / "data/Nexlor Tarn/welcomed");
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ(**marker, "1.2.3\n");
  // A new process with the marker in place does not open it again.
  tray_ = MakeTray();
  Poll(out);
  auto lines = base::ReadFileIfExists(started);
  ASSERT_TRUE(lines && *lines);
  EXPECT_EQ(**lines, "--local-api " + service_.Address() + "\n");
}

TEST_F(TrayTest, ServiceNotRunningAndBack) {
  Poll(Connected());
  service_.Answer("GET /status", 500, R"({"error":"down"})");
  tray_->PollOnce();
  Menu m = tray_->MenuNow();
  EXPECT_EQ(m[m.title].title, "NEXLOR Tarn — service not running");
  EXPECT_EQ(shell_.tooltip, "NEXLOR Tarn — service not running");
  EXPECT_FALSE(m[m.login].enabled);
  for (size_t i : {m.device, m.network, m.devices, m.exit, m.via, m.update, m.connect, m.logout}) {
    EXPECT_FALSE(m[i].visible);
  }
  // No status: connect and copy do nothing.
  tray_->ToggleConnect();
  tray_->Dispatch({"copy-self", -1});
  EXPECT_THAT(service_.Requests(), IsEmpty());
  EXPECT_THAT(shell_.copied, IsEmpty());

  Poll(Connected());
  m = tray_->MenuNow();
  EXPECT_TRUE(m[m.login].enabled && m[m.connect].visible && m[m.exit].visible);
}

TEST_F(TrayTest, PublicServerTitlesAndSortedLocations) {
  service_.AnswerJSON("GET /exits", control::ExitList{{{11, "SE", "Stockholm"},
                                                         {4, "DE", "Frankfurt"},
                                                         {7, "DE", "Berlin"},
                                                         {9, "ZZ", "Nowhere"}}});
  struct Case {
    std::optional<client::ExitStatus> exit;
    std::string title;
  } cases[] = {
      {std::nullopt, "Public server: off"},
      {client::ExitStatus{.location = {4, "DE", "Frankfurt"}, .connected = true},
       "Public server: Frankfurt, Germany — connected"},
      {client::ExitStatus{.location = {4, "DE", "Frankfurt"}},
       "Public server: Frankfurt, Germany — connecting…"},
      {client::ExitStatus{.location = {9, "ZZ", "Nowhere"}, .connected = true, .error = "refused"},
       "Public server: Nowhere, ZZ — refused"},
  };
  for (const Case& c : cases) {
    client::Status st = Connected();
    st.exit = c.exit;
    Poll(st);
    Menu m = tray_->MenuNow();
    EXPECT_EQ(m[m.exit].title, c.title);
    EXPECT_EQ(m[m.exit_off].checked, !c.exit.has_value());
  }
  Menu m = tray_->MenuNow();
  EXPECT_THAT(VisibleTitles(m.exit_items),
              ElementsAre("Berlin, Germany", "Frankfurt, Germany", "Stockholm, Sweden",
                          "Nowhere, ZZ"));
  EXPECT_TRUE(m[m.exit_items[3]].checked);
  EXPECT_FALSE(m[m.exit_items[1]].checked);

  // Choosing the current location sends it again; a position past the list sends nothing.
  client::Status answer = Connected();
  service_.AnswerJSON("POST /exit", answer);
  tray_->Dispatch({"exit-set", 3});
  tray_->WaitFlows();
  tray_->Dispatch({"exit-set", 3});
  tray_->Dispatch({"exit-set", 4});
  tray_->WaitFlows();
  tray_->Dispatch({"exit-off", -1});
  tray_->WaitFlows();
  const std::string nowhere = R"(POST /exit {"id":9,"country_code":"ZZ","city":"Nowhere"})";
  EXPECT_THAT(service_.Requests(),
              ElementsAre(nowhere, nowhere, R"(POST /exit {"id":0,"country_code":"","city":""})"));
  EXPECT_EQ(Item(&Menu::exit).title, "Public server: off");  // painted from the answer
}

TEST_F(TrayTest, TheLocationListIsFetchedAgainOnlyAfterTenMinutes) {
  service_.AnswerJSON("GET /exits", control::ExitList{{{4, "DE", "Frankfurt"}}});
  Poll(Connected());
  service_.Answer("GET /exits", 500, R"({"error":"no"})");
  clock_.SetWall(std::chrono::hours(1));  // the list's age is not the wall clock's
  Poll(Connected());
  EXPECT_THAT(VisibleTitles(tray_->MenuNow().exit_items), ElementsAre("Frankfurt, Germany"));
  clock_.Advance(kExitsEvery);
  Poll(Connected());
  EXPECT_THAT(VisibleTitles(tray_->MenuNow().exit_items), ElementsAre("Frankfurt, Germany"));
  clock_.Advance(std::chrono::seconds(1));
  Poll(Connected());  // failed: an empty sub-menu
  EXPECT_THAT(VisibleTitles(tray_->MenuNow().exit_items), IsEmpty());
}

TEST_F(TrayTest, ViaListsOnlySharingPeersAndSendsTheChosenId) {
  client::Status st = Connected();
  st.peers = {Peer(5, "pc-b", "100.64.0.5"), Peer(6, "pc-c", "100.64.0.6"),
              Peer(7, "pc-d", "100.64.0.7")};
  st.peers[0].node.share_net = true;
  st.peers[2].node.share_net = true;
  struct Case {
    std::optional<client::ViaStatus> via;
    std::string title;
  } cases[] = {
      {std::nullopt, "Use a device's network: off"},
      {client::ViaStatus{.device = st.peers[2].node, .active = true},
       "Using pc-d's network — connecting…"},
      {client::ViaStatus{.device = st.peers[2].node, .active = true, .connected = true},
       "Using pc-d's network — connected"},
      {client::ViaStatus{.device = st.peers[2].node, .error = "no route"},
       "Using pc-d's network — no route"},
  };
  for (const Case& c : cases) {
    st.via = c.via;
    Poll(st);
    EXPECT_EQ(Item(&Menu::via).title, c.title);
    EXPECT_EQ(Item(&Menu::via_off).checked, !c.via.has_value());
  }
  Menu m = tray_->MenuNow();
  EXPECT_THAT(VisibleTitles(m.via_items), ElementsAre("pc-b · 100.64.0.5", "pc-d · 100.64.0.7"));
  EXPECT_TRUE(m[m.via_items[1]].checked);

  service_.Fail("POST /via", "pc-b does not share its network");
  tray_->Dispatch({"via-set", 0});
  tray_->Dispatch({"via-set", 2});  // unused position
  tray_->WaitFlows();
  tray_->Dispatch({"via-off", -1});
  tray_->WaitFlows();
  EXPECT_THAT(service_.Requests(), ElementsAre(R"(POST /via {"id":5})", R"(POST /via {"id":0})"));
  EXPECT_THAT(shell_.errors, ElementsAre("NEXLOR Tarn: pc-b does not share its network",
                                         "NEXLOR Tarn: pc-b does not share its network"));
}

TEST_F(TrayTest, BackupLine) {
  const base::Time now = clock_.Now();
  backup::Progress scanning;
  scanning.phase = "scanning";
  struct Case {
    client::BackupView view;
    std::string title;  // empty: hidden
  } cases[] = {
      {{.enabled = true,
        .running = client::JobView{.progress = scanning},
        .last = client::BackupResult{.time = now, .ok = false, .error = "disk full"}},
       "Backup: running — scanning"},
      {{.enabled = true}, "Backup: waiting for the first run"},
      {{.enabled = true, .last = client::BackupResult{.time = now, .ok = false, .error = "disk full"}},
       "Backup: failed — disk full"},
      {{.enabled = true, .last = client::BackupResult{.time = now - std::chrono::seconds(59), .ok = true}},
       "Backup: ok, 0s ago"},
      {{.enabled = true,
        .last = client::BackupResult{.time = now - std::chrono::seconds(2 * 3600 + 5 * 60 + 59),
                                     .ok = true}},
       "Backup: ok, 2h5m0s ago"},
      {{.enabled = true,
        .last = client::BackupResult{.time = now, .ok = true, .store_damage = {"chunk 3fa1: damaged"}}},
       "Backup: ok, 0s ago — the copies' check found 1 problem"},
      {{.enabled = false, .store = {.enabled = true, .sources = 3}},
       "Backup: keeping 3 devices' backups here"},
      {{.enabled = false, .store = {.enabled = true, .sources = 1}},
       "Backup: keeping 1 device's backups here"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    service_.AnswerJSON("GET /backup", c.view);
    Poll(Connected());
    MenuItem item = Item(&Menu::backup);
    EXPECT_EQ(item.visible ? item.title : "", c.title);
  }
  service_.Fail("GET /backup", "gone");
  Poll(Connected());
  EXPECT_FALSE(Item(&Menu::backup).visible);
}

TEST_F(TrayTest, UpdateLine) {
  struct Case {
    bool available, installing;
    std::string title;  // empty: hidden
  } cases[] = {
      {true, false, "Update to 2.0 available — click to install"},
      {true, true, "Installing 2.0…"},
      {false, true, "Installing 2.0…"},
      {false, false, ""},
  };
  for (const Case& c : cases) {
    client::Status st = Connected();
    st.update.latest = "2.0";
    st.update.available = c.available;
    st.update.installing = c.installing;
    Poll(st);
    MenuItem item = Item(&Menu::update);
    EXPECT_EQ(item.visible ? item.title : "", c.title);
  }
  // Not gated: two clicks, two requests.
  tray_->Dispatch({"update", -1});
  tray_->Dispatch({"update", -1});
  tray_->WaitFlows();
  EXPECT_THAT(service_.Requests(), ElementsAre("POST /update/install", "POST /update/install"));
  EXPECT_EQ(shell_.notices.size(), 2u);
  EXPECT_EQ(shell_.notices[0], "NEXLOR Tarn is updating; the service restarts in a moment.");
}

TEST_F(TrayTest, EachNewBackupAlertNotifiesOnce) {
  const std::string notice =
      "Possible ransomware: the latest backup of this PC shows files being scrambled. Open "
      "NEXLOR Tarn, then Backup, to see what changed.";
  const std::pair<std::string, size_t> steps[] = {{"", 0}, {"X", 1}, {"X", 1}, {"", 1},
                                                  {"X", 1}, {"Y", 2}};
  for (const auto& [alert, notices] : steps) {
    client::Status st = Connected();
    st.backup_alert = alert;
    Poll(st);
    EXPECT_EQ(shell_.notices.size(), notices) << alert;
  }
  EXPECT_EQ(shell_.notices.back(), notice);
}

TEST_F(TrayTest, ConnectFollowsRunningAndIsDroppedWhileTheLoginDialogIsOpen) {
  client::Status st = Connected();
  st.state = "connecting";  // the item reads "Disconnect"
  Poll(st);
  tray_->Dispatch({"connect", -1});
  tray_->WaitFlows();
  st.state = "disconnected";
  st.running = false;
  Poll(st);
  tray_->Dispatch({"connect", -1});
  tray_->WaitFlows();
  EXPECT_THAT(service_.Requests(), ElementsAre("POST /down", "POST /up"));

  shell_.hold_dialog = true;
  std::thread login([&] { tray_->LoginFlow(); });
  shell_.WaitDialogOpen();
  tray_->ToggleConnect();  // dropped, not queued
  tray_->LogoutFlow();
  shell_.ReleaseDialog();  // cancelled
  login.join();
  EXPECT_EQ(service_.Requests().size(), 2u);
  EXPECT_EQ(shell_.asked.size(), 1u);

  service_.Fail("POST /up", "no network");
  tray_->ToggleConnect();
  EXPECT_THAT(shell_.errors, ElementsAre("NEXLOR Tarn: no network"));
}

TEST_F(TrayTest, LoginSendsTheTrimmedLowerCaseEmailAndTheGivenName) {
  struct Case {
    Credentials typed;
    std::optional<std::string> name;
    std::string request;  // empty: none
    std::string error;
  } cases[] = {
      {{"  Ann@Example.COM ", " pw "}, " my pc ",
       R"(POST /login {"server_url":"http://control.test","email":"ann@example.com","password":" pw ","device_name":"my pc"})",
       ""},
      {{"ann", "pw"}, "x", "", "Enter the email address and password of your NEXLOR Tarn account."},
      {{"ann@example.com", ""}, "x", "",
       "Enter the email address and password of your NEXLOR Tarn account."},
      {{"ann@example.com", "pw"}, std::nullopt, "", ""},  // the name dialog was cancelled
  };
  for (const Case& c : cases) {
    ScriptedService service;
    service_.AnswerJSON("POST /login", Connected());
    shell_.errors.clear();
    shell_.credentials = c.typed;
    shell_.device_name = c.name;
    const size_t before = service_.Requests().size();
    tray_->LoginFlow();
    auto requests = service_.Requests();
    EXPECT_EQ(requests.size() > before ? requests.back() : "", c.request);
    EXPECT_EQ(shell_.errors.empty() ? "" : shell_.errors[0], c.error);
  }
  EXPECT_EQ(shell_.notices.back(), "Connected as pc-a (100.64.0.1) on Home");
  EXPECT_EQ(shell_.asked[0], "NEXLOR Tarn — Log in / Log in");

  service_.Fail("POST /login", "wrong password");
  shell_.credentials = Credentials{"ann@example.com", "pw"};
  shell_.device_name = "pc";
  tray_->LoginFlow();
  EXPECT_EQ(shell_.errors.back(), "Could not log in:\nwrong password");
}

TEST(DeviceNameTest, DropsOnlyALowerCaseLocalSuffix) {
  EXPECT_EQ(SuggestedDeviceName("studio.local"), "studio");
  EXPECT_EQ(SuggestedDeviceName("studio.LOCAL"), "studio.LOCAL");
  EXPECT_EQ(SuggestedDeviceName("studio"), "studio");
  EXPECT_EQ(SuggestedDeviceName(".local"), "");
  EXPECT_EQ(AgoText(std::chrono::hours(49) + std::chrono::seconds(30)), "49h0m0s");
  EXPECT_EQ(AgoText(std::chrono::minutes(7)), "7m0s");
}

TEST_F(TrayTest, AnEmptiedNameFieldSendsTheHostName) {
  shell_.device_name = "   ";
  auto name = tray_->DeviceName();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, SuggestedDeviceName(host));
  EXPECT_EQ(shell_.asked.back(),
            "NEXLOR Tarn — Device name / Name this device (other devices will see this name): / " +
                SuggestedDeviceName(host) + " / 420");
}

TEST_F(TrayTest, LogoutAsksFirst) {
  Poll(Connected());
  shell_.confirm = false;
  tray_->Dispatch({"logout", -1});
  tray_->WaitFlows();
  EXPECT_THAT(service_.Requests(), IsEmpty());
  EXPECT_TRUE(shell_.asked.back().starts_with(
      "Log out of NEXLOR Tarn?\nThis device will be removed from the network"));
  EXPECT_TRUE(shell_.asked.back().ends_with(" / Log out / Cancel"));
  shell_.confirm = true;
  service_.Fail("POST /logout", "locked");
  tray_->Dispatch({"logout", -1});
  tray_->WaitFlows();
  EXPECT_THAT(service_.Requests(), ElementsAre("POST /logout"));
  EXPECT_THAT(shell_.errors, ElementsAre("Logout problem: locked"));
}

TEST_F(TrayTest, StartAtSignInSwitch) {
  const std::string path = dir_ / "autostart/nexlor-tarn-tray.desktop";
  EXPECT_FALSE(tray_->AutostartEnabled());
  EXPECT_TRUE(tray_->SetAutostart(false));  // off when missing: no error
  tray_->Dispatch({"autostart", -1});
  EXPECT_TRUE(tray_->AutostartEnabled());
  EXPECT_TRUE(Item(&Menu::autostart).checked);
  auto entry = platform::ReadAutostart(path);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->command, platform::QuoteExecArgument(dir_ / "tarnex-tray"));
  tray_->Dispatch({"autostart", -1});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(Item(&Menu::autostart).checked);

  // An entry without a command reads as off; turning it on replaces it.
  ASSERT_TRUE(base::WriteFileAtomic(path, "[Desktop Entry]\nType=Application\nName=Nexlor Tarn\n"));
  tray_ = MakeTray();
  EXPECT_FALSE(Item(&Menu::autostart).checked);
  tray_->Dispatch({"autostart", -1});
  EXPECT_TRUE(Item(&Menu::autostart).checked);

  // A folder that cannot be written: the error, and the mark stays.
  std::filesystem::remove(path);
  ::chmod((dir_ / "autostart").c_str(), 0500);
  tray_->Dispatch({"autostart", -1});
  ::chmod((dir_ / "autostart").c_str(), 0700);
  if (::geteuid() != 0) {
    ASSERT_EQ(shell_.errors.size(), 1u);
    EXPECT_TRUE(shell_.errors[0].starts_with("Could not change the start-up setting: "));
    EXPECT_TRUE(Item(&Menu::autostart).checked);
  }
}

// The installer's entry for every user starts the tray; the user's entry of the same name
// stands in for it, and a hidden one turns it off for that user alone.
TEST_F(TrayTest, StartAtSignInFollowsTheMachinesEntryAndTheUsersOverride) {
  const std::string user = dir_ / "autostart/nexlor-tarn-tray.desktop";
  const std::string machine = dir_ / "xdg/autostart/nexlor-tarn-tray.desktop";
  const std::string second = dir_ / "xdg2/autostart/nexlor-tarn-tray.desktop";
  const std::string entry = "[Desktop Entry]\nType=Application\nName=NEXLOR Tarn\nExec=/opt/t\n";
  const std::string hidden = "[Desktop Entry]\nType=Application\nName=NEXLOR Tarn\nHidden=true\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool on;
  };
  const Case cases[] = {
      {"the machine's entry only", {{machine, entry}}, true},
      {"the machine's entry in a later folder", {{second, entry}}, true},
      {"the machine's entry hidden", {{machine, hidden}, {second, entry}}, false},
      {"the user's entry over the machine's", {{user, entry}, {machine, hidden}}, true},
      {"the user's hidden entry over the machine's", {{user, hidden}, {machine, entry}}, false},
      {"the user's hidden entry alone", {{user, hidden}}, false},
      {"the GNOME switch off", {{user, entry + "X-GNOME-Autostart-enabled=false\n"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& path : {user, machine, second}) std::filesystem::remove(path);
    for (const auto& [path, text] : c.files) {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      ASSERT_TRUE(base::WriteFileAtomic(path, text));
    }
    tray_ = MakeTray();
    EXPECT_EQ(Item(&Menu::autostart).checked, c.on);
    // Two clicks come back to where they began, whatever the files were.
    tray_->Dispatch({"autostart", -1});
    EXPECT_EQ(Item(&Menu::autostart).checked, !c.on);
    EXPECT_EQ(tray_->AutostartEnabled(), !c.on);
    tray_->Dispatch({"autostart", -1});
    EXPECT_EQ(Item(&Menu::autostart).checked, c.on);
    EXPECT_TRUE(shell_.errors.empty()) << shell_.errors.front();
  }

  // Unchecking over the machine's entry leaves that file alone and writes a hidden entry of
  // the user's, which checking again makes a plain one.
  for (const auto& path : {user, machine, second}) std::filesystem::remove(path);
  ASSERT_TRUE(base::WriteFileAtomic(machine, entry));
  tray_ = MakeTray();
  tray_->Dispatch({"autostart", -1});
  EXPECT_EQ(base::ReadFileIfExists(machine).value(), entry);
  auto written = platform::ReadAutostart(user).value();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->hidden);
  EXPECT_EQ(written->name, "NEXLOR Tarn");
  tray_->Dispatch({"autostart", -1});
  written = platform::ReadAutostart(user).value();
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->hidden);
  EXPECT_EQ(written->command, platform::QuoteExecArgument(dir_ / "tarnex-tray"));
}

TEST_F(TrayTest, OpenWithoutTheWindowProgramOpensThePageInTheBrowser) {
  // xdg-open hands the address to $BROWSER on a desktop it does not know.
  const std::string opened = dir_ / "opened";
  {
    std::ofstream browser(dir_ / "browser");
    browser << "#!/bin/sh\necho \"$1\" > '" << opened << ".tmp' && mv '" << opened << ".tmp' '"
            << opened << "'\n";
  }
  ::chmod((dir_ / "browser").c_str(), 0755);
  ::setenv("BROWSER", (dir_ / "browser").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("DISPLAY");
  tray_->Dispatch({"open", -1});
  ASSERT_TRUE(client::testing::Eventually([&] { return std::filesystem::exists(opened); }));
  auto text = base::ReadFileIfExists(opened);
  EXPECT_EQ(**text, "http://" + service_.Address() + "/\n");
  ::unsetenv("BROWSER");
}

TEST_F(TrayTest, QuitEndsTheDesktopLoop) {
  tray_->Dispatch({"quit", -1});
  EXPECT_TRUE(shell_.quit);
}

// ---- Against a real daemon and our control server.
class TrayDaemonTest : public client::testing::LocalAPIFixture {};

TEST_F(TrayDaemonTest, LogInConnectDisconnectLogOut) {
  RecordingShell shell;
  base::TempDir dir;
  const std::string addr = Start();
  // Welcomed before: the first-run check opens nothing.
  ASSERT_TRUE(std::filesystem::create_directories(dir / "data"));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "data/welcomed", "1.2.3\n"));
  Tray tray(TrayConfig{.local_api = addr,
                       .server_url = control_.URL(),
                       .version = "1.2.3",
                       .own_program = dir / "tarnex-tray",
                       .autostart_path = dir / "autostart.desktop",
                       .data_folder = dir / "data"},
            shell);
  tray.PollOnce();
  EXPECT_EQ(tray.MenuNow()[tray.MenuNow().title].title, "NEXLOR Tarn — not logged in");

  shell.credentials = Credentials{std::string(client::testing::kEmail),
                                  std::string(client::testing::kPassword)};
  shell.device_name = "tray-pc";
  // The control server refuses once: the service's words, and the menu as it was.
  controlserver::testing::Script(
      control_.Server(),
      {.path = "/api/v1/register", .status = 503, .body = R"({"error":"down for maintenance"})"});
  tray.Dispatch({"login", -1});
  tray.WaitFlows();
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_TRUE(shell.errors[0].starts_with("Could not log in:\n")) << shell.errors[0];
  EXPECT_THAT(shell.errors[0], ::testing::HasSubstr("down for maintenance"));
  EXPECT_EQ(tray.MenuNow()[tray.MenuNow().title].title, "NEXLOR Tarn — not logged in");
  shell.errors.clear();

  tray.Dispatch({"login", -1});
  tray.WaitFlows();
  ASSERT_THAT(shell.errors, IsEmpty());
  ASSERT_FALSE(shell.notices.empty());
  EXPECT_THAT(shell.notices.back(), ::testing::MatchesRegex(
                                        "Connected as tray-pc \\(100\\.[0-9.]+\\) on .+"));
  Menu m = tray.MenuNow();
  EXPECT_EQ(m[m.login].title, "Signed in as ann@example.com · switch account…");
  EXPECT_EQ(m[m.connect].title, "Disconnect");

  tray.Dispatch({"connect", -1});
  tray.WaitFlows();
  m = tray.MenuNow();
  EXPECT_EQ(m[m.title].title, "NEXLOR Tarn — Disconnected");
  EXPECT_EQ(m[m.connect].title, "Connect");
  tray.Dispatch({"connect", -1});
  tray.WaitFlows();
  EXPECT_EQ(tray.MenuNow()[m.connect].title, "Disconnect");

  tray.Dispatch({"logout", -1});
  tray.WaitFlows();
  EXPECT_THAT(shell.errors, IsEmpty());
  EXPECT_EQ(tray.MenuNow()[m.title].title, "NEXLOR Tarn — not logged in");
}

}  // namespace
}  // namespace tarn::tray

namespace tarn::tray {
namespace {

TEST(TrayOptionsTest, OptionsAndTheirDefaults) {
  ::unsetenv("TARNEX_LOCAL_API");
  struct Case {
    std::vector<std::string> args;
    std::string server, local_api, error;
  } cases[] = {
      {{}, "", "127.0.0.1:41821", ""},
      {{"-server", "http://s", "--local-api=127.0.0.1:5"}, "http://s", "127.0.0.1:5", ""},
      {{"--server=", "-local-api", ""}, "", "127.0.0.1:41821", ""},
      {{"-server"}, "", "", "flag needs an argument: -server"},
      {{"-bogus=1"}, "", "", "flag provided but not defined: -bogus=1"},
      {{"extra"}, "", "", "unexpected argument: extra"},
  };
  for (const Case& c : cases) {
    auto options = ParseTrayOptions(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(options) << options.error().Text();
    EXPECT_EQ(options->server, c.server);
    EXPECT_EQ(options->local_api, c.local_api);
  }
  ::setenv("TARNEX_LOCAL_API", "127.0.0.1:7", 1);
  EXPECT_EQ(ParseTrayOptions({})->local_api, "127.0.0.1:7");
  ::unsetenv("TARNEX_LOCAL_API");
}

TEST(TrayOptionsTest, ServerFromOptionEnvironmentInstallerThenBuiltIn) {
  base::TempDir dir;
  const std::string registry = dir / "registry.json";
  ::setenv("TARN_REGISTRY", registry.c_str(), 1);
  ::unsetenv("TARNEX_SERVER");
  EXPECT_EQ(ResolveServerURL(""), "https://tarn.nexlor.com");
  ASSERT_TRUE(platform::Registry(registry).WriteString(platform::kTarnKey, "ServerURL",
                                                       "http://installed"));
  EXPECT_EQ(ResolveServerURL(""), "http://installed");
  ::setenv("TARNEX_SERVER", "http://env", 1);
  EXPECT_EQ(ResolveServerURL(""), "http://env");
  EXPECT_EQ(ResolveServerURL("http://option"), "http://option");
  ::unsetenv("TARNEX_SERVER");
  ::unsetenv("TARN_REGISTRY");
}

}  // namespace
}  // namespace tarn::tray
