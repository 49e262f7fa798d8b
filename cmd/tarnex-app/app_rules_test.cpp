#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/tarnex-app/app_options.h"
#include "cmd/tarnex-app/home_folders.h"
#include "cmd/tarnex-app/host_functions.h"
#include "cmd/tarnex-app/navigation_rules.h"
#include "cmd/tarnex-app/text_file.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir_test.h"

namespace tarn::app {
namespace {

namespace json = boost::json;

TEST(NavigationRules, TheWindowKeepsToThePagesOrigin) {
  const std::string page = OriginOf(PageAddress("127.0.0.1:41821"));
  ASSERT_EQ(page, "http://127.0.0.1:41821");
  struct Case {
    std::string_view url;
    NavigationCause cause;
    Navigation want;
  };
  constexpr auto kOpened = NavigationCause::kOpened;
  constexpr auto kRedirect = NavigationCause::kRedirect;
  constexpr auto kLoaded = NavigationCause::kLoaded;
  const Case cases[] = {
      {"http://127.0.0.1:41821/?view=backup", kOpened, Navigation::kStay},
      {"HTTP://127.0.0.1:41821#top", kOpened, Navigation::kStay},
      {"about:blank", kOpened, Navigation::kStay},
      {"https://nexlor.com/account", kOpened, Navigation::kBrowser},
      {"http://127.0.0.1:41822/", kOpened, Navigation::kBrowser},  // another port: another origin
      {"https://127.0.0.1:41821/", kOpened, Navigation::kBrowser},
      // Credentials before the host do not make another host the page's own.
      {"http://127.0.0.1:41821@evil.example/", kOpened, Navigation::kBrowser},
      {"https://nexlor.com/account", kRedirect, Navigation::kRefuse},  // not handed on
      // A frame of another origin inside the page loads nowhere.
      {"https://nexlor.com/account", kLoaded, Navigation::kRefuse},
      {"http://127.0.0.1:41821/frame", kLoaded, Navigation::kStay},
      {"about:blank", kLoaded, Navigation::kStay},
      {"http://127.0.0.1:41821/next", kRedirect, Navigation::kStay},
      {"file:///etc/passwd", kOpened, Navigation::kRefuse},
      {"javascript:alert(1)", kOpened, Navigation::kRefuse},
      {"data:text/html,<p>x", kOpened, Navigation::kRefuse},
      {"blob:http://127.0.0.1:41821/5d1c", kOpened, Navigation::kRefuse},
      {"mailto:help@nexlor.com", kOpened, Navigation::kRefuse},
      {"http://", kOpened, Navigation::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideNavigation(page, c.url, c.cause), c.want) << c.url;
  }
  EXPECT_EQ(OriginOf("http://Example.COM:80/a"), "http://example.com");
  EXPECT_EQ(OriginOf("https://[::1]:443/"), "https://[::1]");
  EXPECT_EQ(OriginOf("http://[::1]:8080/"), "http://[::1]:8080");
}

TEST(NavigationRules, OpenExternalTakesOnlyWebAddresses) {
  EXPECT_TRUE(IsExternalAddress("http://a/"));
  EXPECT_TRUE(IsExternalAddress("https://nexlor.com"));
  EXPECT_FALSE(IsExternalAddress("http://a"));  // 8 bytes
  for (std::string_view url : {"mailto:a@b.example", "file:///C:/x", "javascript:void(0)",
                               "HTTPS://nexlor.com", "ftp://files.example/"}) {
    EXPECT_FALSE(IsExternalAddress(url)) << url;
  }
}

TEST(TextFile, ProposedNamesAreMadeSafeAndPickTheirFilter) {
  EXPECT_EQ(SafeFileName("Recovery: a/b\\c?*<>|\"d\x01\x1f.txt"), "Recovery_ a_b_c______d__.txt");
  EXPECT_EQ(SafeFileName("nexlor-vault-2026-12-16.csv"), "nexlor-vault-2026-12-16.csv");
  EXPECT_EQ(SaveFilter("EXPORT.CSV").pattern, "*.csv");
  EXPECT_EQ(SaveFilter("EXPORT.CSV").label, "CSV files");
  EXPECT_EQ(SaveFilter("code.txt").pattern, "*.txt");
  EXPECT_EQ(SaveFilter("csv").pattern, "*.txt");
}

class FolderTest : public ::testing::Test {
 protected:
  void Make(const std::string& sub) { std::filesystem::create_directories(dir_ / sub); }

  base::TempDir dir_{"tarn-app"};
};

TEST_F(FolderTest, WrittenTextIsExactAndOwnerOnly) {
  const std::string path = dir_ / "code.txt";
  std::ofstream(path) << "an older and longer text";
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteTextFile(path, "one\r\ntwo\n\xef\xbb\xbf"));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\r\ntwo\n\xef\xbb\xbf");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(WriteTextFile(dir_ / "missing/code.txt", "x"));
}

std::string Names(const std::optional<std::vector<HomeFolder>>& folders) {
  if (!folders) return "null";
  std::string out;
  for (const auto& f : *folders) out += f.name + "=" + f.path + ";";
  return out;
}

TEST_F(FolderTest, HomeFoldersFollowTheUserFoldersInOrder) {
  const std::string& home = dir_.String();
  EXPECT_EQ(Names(FindHomeFolders("", "", "")), "null");
  EXPECT_EQ(Names(FindHomeFolders(home, "", "")), "null");  // none of them exists

  for (const char* sub : {"Music", "Desktop", "Pictures", "Papers", "Downloads", "Elsewhere/Bilder"}) Make(sub);
  // No Videos folder: the others follow without a gap. A moved folder is found where the
  // user-dirs file says; one set to the home folder itself is off.
  const std::string user_dirs =
      "# written by the desktop\n"
      "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
      "XDG_PICTURES_DIR=\"" + home + "/Elsewhere/Bilder\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/\"\n"
      "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"
      "XDG_MUSIC_DIR=relative/ignored\n";
  EXPECT_EQ(Names(FindHomeFolders(home, user_dirs, home + "/Papers")),
            "Desktop=" + home + "/Desktop;Documents=" + home + "/Papers;Pictures=" + home +
                "/Elsewhere/Bilder;Music=" + home + "/Music;OneDrive=" + home + "/Papers;");
  EXPECT_EQ(Names(FindHomeFolders(home, "", home + "/NoSuchDrive")),
            "Desktop=" + home + "/Desktop;Pictures=" + home + "/Pictures;Downloads=" + home +
                "/Downloads;Music=" + home + "/Music;");
}

TEST(AppOptions, LocalApiInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the address, or "error"
  };
  const Case cases[] = {
      {{}, "127.0.0.1:41821"},
      {{"--local-api", "127.0.0.1:5000"}, "127.0.0.1:5000"},
      {{"-local-api=[::1]:5000"}, "[::1]:5000"},
      {{"--local-api="}, "error"},
      {{"--local-api"}, "error"},
      {{"--server", "x"}, "error"},
      {{"127.0.0.1:5000"}, "error"},
  };
  for (const Case& c : cases) {
    auto got = ParseAppOptions(c.args);
    EXPECT_EQ(got ? got->local_api : "error", c.want) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_TRUE(ParseAppOptions({"--help"}).value().help);
}

// Records what the page asked for; dialogs answer at once with the canned results.
class RecordingHost : public Host {
 public:
  std::vector<std::string> calls;
  std::optional<std::vector<HomeFolder>> folders;

  void OpenExternal(const std::string& url) override { calls.push_back("open " + url); }
  base::Result<void> OpenWindowsSecurity() override {
    calls.push_back("security");
    return base::Fail(base::Error("not started"));
  }
  void OpenRdp(const std::string& a) override { calls.push_back("rdp " + a); }
  void PickFolder(const std::string& title,
                  std::function<void(base::Result<std::string>)> done) override {
    calls.push_back("pick " + title);
    if (title.empty()) return done(base::Fail(base::Error("no folder was chosen")));
    done(std::string("/home/u/Papers"));
  }
  std::optional<std::vector<HomeFolder>> HomeFolders() override { return folders; }
  void SetFullScreen(bool on) override { calls.push_back(on ? "full on" : "full off"); }
  void QuitApp() override { calls.push_back("quit"); }
  bool CopySecret(const std::string& text) override {
    calls.push_back("copy " + text);
    return true;
  }
  void SaveTextFile(const std::string& name, const std::string& text,
                    std::function<void(bool)> done) override {
    calls.push_back("save " + name + " " + text);
    done(false);
  }
};

// The answer to a call, as the page's promise settles: the JSON result or "error: TEXT".
std::string Call(Host& host, std::string_view message) {
  std::string answer = "(no answer)";
  CallHostFunction(host, base::json::Parse(message).value(), [&](base::Result<json::value> r) {
    answer = r ? base::json::Write(*r) : "error: " + r.error().Text();
  });
  return answer;
}

TEST(HostFunctions, CallsAreCheckedThenAnsweredAsThePageExpects) {
  RecordingHost host;
  struct Case {
    std::string_view message;
    std::string want;
  };
  const Case cases[] = {
      {R"({"fn":"openExternal","args":["https://nexlor.com"]})", "null"},
      {R"({"fn":"openWindowsSecurity","args":[]})", "error: not started"},
      {R"({"fn":"openRDP","args":["100.64.0.2"]})", "null"},
      {R"({"fn":"pickFolder","args":["Scan"]})", R"("/home/u/Papers")"},
      {R"({"fn":"pickFolder","args":[""]})", "error: no folder was chosen"},
      {R"({"fn":"homeFolders","args":[]})", "null"},
      {R"({"fn":"setFullScreen","args":[true]})", "null"},
      {R"({"fn":"copySecret","args":["pw"]})", "true"},
      {R"({"fn":"saveTextFile","args":["a.txt","body"]})", "false"},
      {R"({"fn":"quitApp","args":[]})", "null"},
      // Refused before the function runs.
      {R"({"fn":"copySecret","args":[]})", "error: function arguments mismatch"},
      {R"({"fn":"saveTextFile","args":["a.txt"]})", "error: function arguments mismatch"},
      {R"({"fn":"setFullScreen","args":["yes"]})", "error: cannot read string as bool"},
      {R"({"fn":"copySecret","args":[5]})", "error: cannot read number as string"},
      {R"({"fn":"eval","args":[]})", "error: host call: no function eval"},
      {R"({"args":[]})", "error: host call: not a function call"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(host, c.message), c.want) << c.message;
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "open https://nexlor.com", "security", "rdp 100.64.0.2", "pick Scan",
                            "pick ", "full on", "copy pw", "save a.txt body", "quit"}));

  host.folders = std::vector<HomeFolder>{};
  EXPECT_EQ(Call(host, R"({"fn":"homeFolders","args":[]})"), "null");  // an empty list too
  host.folders = std::vector<HomeFolder>{{"Desktop", "/home/u/Desktop"}};
  EXPECT_EQ(Call(host, R"({"fn":"homeFolders","args":[]})"),
            R"([{"name":"Desktop","path":"/home/u/Desktop"}])");
}

}  // namespace
}  // namespace tarn::app
