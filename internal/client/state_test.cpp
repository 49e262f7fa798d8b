#include "internal/client/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <functional>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/temp_dir_test.h"
#include "internal/client/owner_files.h"
#include "internal/client/test_support.h"

namespace tarn::client {
namespace {

using testing::Exists;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are written in the local zone; fix it so the golden texts hold anywhere.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  std::string path() const { return dir_ / "state.json"; }
  std::string backup() const { return dir_ / "state.json.bak"; }
  std::string temp() const { return dir_ / "state.json.tmp"; }

  base::TempDir dir_;
};

// A State with the identity every registration gives, told apart by its device name.
State Named(std::string device) {
  State st;
  st.server_url = "https://control.example";
  st.device_name = std::move(device);
  st.private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  st.node_token = "nt-secret";
  return st;
}

std::string Encoded(const State& st) {
  base::TempDir dir;
  EXPECT_TRUE(st.Save(dir.String()));
  return ReadText(dir / "state.json");
}

constexpr std::string_view kFreshState = R"({
  "server_url": "",
  "device_name": "",
  "private_key": "",
  "node_token": "",
  "node_id": 0,
  "node_ip": "",
  "network_id": 0,
  "network_name": "",
  "network_cidr": "",
  "relay_addr": "",
  "relay_token": "",
  "poll_seconds": 0,
  "peers": null,
  "exit": {
    "id": 0,
    "country_code": "",
    "city": ""
  },
  "backup": {
    "enabled": false,
    "target": 0,
    "folders": null,
    "every": "",
    "key_escrowed": false
  },
  "backup_store": {
    "enabled": false,
    "path": ""
  },
  "via": 0,
  "share_off": false,
  "remote_on": false,
  "update": {
    "auto": false
  }
})";

constexpr std::string_view kFullState = R"({
  "server_url": "https://control.example/",
  "email": "ann@example.com",
  "device_name": "pc1",
  "private_key": "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",
  "node_token": "nt-secret",
  "node_id": 7,
  "node_ip": "100.64.0.7",
  "network_id": 3,
  "network_name": "Home",
  "network_cidr": "100.64.0.0/10",
  "relay_addr": "relay.example:3478",
  "relay_token": "00112233445566778899aabbccddeeff",
  "poll_seconds": 30,
  "peers": [
    {
      "id": 8,
      "name": "pc2",
      "ip": "100.64.0.8",
      "public_key": "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",
      "os": "windows",
      "online": true,
      "last_seen": "2026-12-15T19:30:01.5Z",
      "exit_node": false,
      "backup_store": true,
      "share_net": false,
      "remote": true,
      "endpoints": [
        "192.0.2.1:41641"
      ]
    }
  ],
  "anonymous": true,
  "tarn_id": "123456789",
  "exit": {
    "id": 4,
    "country_code": "DE",
    "city": "Berlin"
  },
  "backup": {
    "enabled": true,
    "target": 8,
    "local": "/mnt/backups",
    "folders": [
      "/home/ann"
    ],
    "every": "1h",
    "key": "abababababababababababababababababababababababababababababababab",
    "key_escrowed": true,
    "acked": [
      "snap-0"
    ]
  },
  "backup_store": {
    "enabled": true,
    "path": "/srv/tarn",
    "lock_days": 30
  },
  "last_backup": {
    "time": "2026-12-15T19:30:01.5Z",
    "ok": false,
    "error": "disk full",
    "snapshot": "snap-1",
    "files": 10,
    "bytes": 2048,
    "new_bytes": 1024,
    "skipped": 1,
    "duration": 1500000000,
    "skips": [
      {
        "path": "/home/ann/locked.db",
        "reason": "permission denied"
      }
    ],
    "checked": true,
    "alert": {
      "level": "ransomware",
      "first": "snap-0",
      "since": "0001-01-01T00:00:00Z",
      "reasons": [
        "20 files are now scrambled."
      ],
      "scrambled": 20,
      "examples": [
        "/home/ann/a.doc"
      ]
    },
    "lock_days": 30
  },
  "via": 8,
  "share_off": true,
  "remote_on": true,
  "remote_unattended": [
    {
      "key": "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",
      "name": "pc2"
    }
  ],
  "update": {
    "auto": true
  },
  "services": [
    {
      "name": "web",
      "port": 8080,
      "scheme": "http"
    }
  ],
  "file_share_on": true
})";

State FullState() {
  const base::Time at = *base::ParseTime("2026-12-15T19:30:01.5Z");
  State st;
  st.server_url = "https://control.example/";
  st.email = "ann@example.com";
  st.device_name = "pc1";
  st.private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  st.node_token = "nt-secret";
  st.node_id = 7;
  st.node_ip = "100.64.0.7";
  st.network_id = 3;
  st.network_name = "Home";
  st.network_cidr = "100.64.0.0/10";
  st.relay_addr = "relay.example:3478";
  st.relay_token = "00112233445566778899aabbccddeeff";
  st.poll_seconds = 30;
  st.peers = {{.id = 8,
               .name = "pc2",
               .ip = "100.64.0.8",
               .public_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",
               .os = "windows",
               .online = true,
               .last_seen = at,
               .backup_store = true,
               .remote = true,
               .endpoints = {"192.0.2.1:41641"}}};
  st.anonymous = true;
  st.tarn_id = "123456789";
  st.exit = {.id = 4, .country_code = "DE", .city = "Berlin"};
  st.backup = {.enabled = true,
               .target = 8,
               .local = "/mnt/backups",
               .folders = {"/home/ann"},
               .every = "1h",
               .key = "abababababababababababababababababababababababababababababababab",
               .key_escrowed = true,
               .acked = {"snap-0"}};
  st.backup_store = {.enabled = true, .path = "/srv/tarn", .lock_days = 30};
  backup::Alert alert;
  alert.level = "ransomware";
  alert.first = "snap-0";
  alert.reasons = {"20 files are now scrambled."};
  alert.scrambled = 20;
  alert.examples = {"/home/ann/a.doc"};
  st.last_backup = BackupResult{.time = at,
                                .error = "disk full",
                                .snapshot = "snap-1",
                                .files = 10,
                                .bytes = 2048,
                                .new_bytes = 1024,
                                .skipped = 1,
                                .duration = std::chrono::milliseconds(1500),
                                .skips = {{.path = "/home/ann/locked.db",
                                           .reason = "permission denied"}},
                                .checked = true,
                                .alert = alert,
                                .lock_days = 30};
  st.via = 8;
  st.share_off = true;
  st.remote_on = true;
  st.remote_unattended = {{.key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=", .name = "pc2"}};
  st.update.automatic = true;
  st.services = {{.name = "web", .port = 8080, .scheme = "http"}};
  st.file_share_on = true;
  return st;
}

TEST_F(StateFile, FreshStateHasTheDocumentedText) {
  // Optional keys left out, lists that were never set written as null, records always.
  EXPECT_EQ(Encoded(State{}), kFreshState);
}

TEST_F(StateFile, FullStateHasTheDocumentedTextAndReadsBackUnchanged) {
  EXPECT_EQ(Encoded(FullState()), kFullState);

  WriteText(path(), kFullState);
  auto loaded = LoadState(dir_.String());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(Encoded(*loaded), kFullState);
}

// A poll interval that an older version kept unbounded reads as the default.
TEST_F(StateFile, APollIntervalOutOfRangeReadsAsTheDefault) {
  for (const auto& [saved, read] : std::vector<std::pair<int64_t, int64_t>>{
           {9300000000, 15}, {-3, 15}, {0, 0}, {60, 60}}) {
    State st = Named("pc");
    st.poll_seconds = saved;
    ASSERT_TRUE(st.Save(dir_.String()));
    auto loaded = LoadState(dir_.String());
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->poll_seconds, read) << saved;
  }
}

TEST_F(StateFile, ReadingIgnoresUnknownKeysAndKeepsMissingOnesZero) {
  WriteText(path(), R"({"server_url":"https://c.example","node_token":"nt",)"
                    R"("private_key":"yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=",)"
                    R"("device_name":"pc1","future_key":{"x":[1,2]},"via":5})");
  auto st = LoadState(dir_.String());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->device_name, "pc1");
  EXPECT_EQ(st->via, 5u);
  EXPECT_EQ(st->node_id, 0u);
  EXPECT_FALSE(st->last_backup.has_value());
}

// What LoadState finds after the state folder was left in a given shape, and what the next
// Save leaves behind. "good" is a State named "old"; "new" is the State that is saved.
struct FolderCase {
  std::string name;
  std::string state;   // contents of state.json; empty: no file
  std::string bak;     // contents of state.json.bak; empty: no file
  std::string tmp;     // contents of state.json.tmp; empty: no file
  std::string loaded;  // device name LoadState returns; empty: it fails
  std::string load_error;  // the failure's text starts with this
  std::string bak_after_save;  // device name in the backup file after Save of "new"
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class StateFolderShapes : public StateFile, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(StateFolderShapes, LoadAndSave) {
  const FolderCase& c = GetParam();
  const std::string old_text = Encoded(Named("old"));
  const std::string older_text = Encoded(Named("older"));
  auto contents = [&](const std::string& shape) {
    if (shape == "good") return old_text;
    if (shape == "older") return older_text;
    return shape;
  };
  if (!c.state.empty()) WriteText(path(), contents(c.state));
  if (!c.bak.empty()) WriteText(backup(), contents(c.bak));
  if (!c.tmp.empty()) WriteText(temp(), contents(c.tmp));

  std::vector<std::string> lines;
  auto loaded =
      LoadState(dir_.String(), [&](std::string_view line) { lines.emplace_back(line); });
  if (c.loaded.empty()) {
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Text().starts_with(c.load_error)) << loaded.error().Text();
  } else {
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->device_name, c.loaded);
  }
  // A damaged state.json beside a backup that reads is kept aside before a save replaces it.
  const bool damaged = !c.state.empty() && c.state != "good" && c.state != "older";
  std::vector<std::string> kept_aside, kept_paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
    if (entry.path().filename().string().starts_with("state.json.damaged-")) {
      kept_aside.push_back(ReadText(entry.path()));
      kept_paths.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(kept_aside, damaged ? std::vector<std::string>{c.state} : std::vector<std::string>{});
  // A start from the backup file says so: which file, why, and where its copy is.
  if (damaged && loaded && kept_paths.size() == 1) {
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("state: " + path() + " could not be read (state.json: "))
        << lines[0];
    EXPECT_NE(lines[0].find("starting from " + backup() + ", and the damaged file is kept as " +
                            kept_paths[0]),
              std::string::npos)
        << lines[0];
  } else if (loaded) {
    EXPECT_EQ(lines, std::vector<std::string>{});
  }

  ASSERT_TRUE(Named("new").Save(dir_.String()));
  EXPECT_EQ(LoadState(dir_.String())->device_name, "new");
  EXPECT_FALSE(Exists(temp()));
  if (c.bak_after_save.empty()) {
    EXPECT_FALSE(Exists(backup()));
  } else {
    auto kept = json::Decode<State>(ReadText(backup()));
    ASSERT_TRUE(kept) << ReadText(backup());
    EXPECT_EQ(kept->device_name, c.bak_after_save);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateFolderShapes,
    ::testing::Values(
        FolderCase{.name = "Empty", .load_error = "open "},
        FolderCase{.name = "OnlyState", .state = "good", .loaded = "old", .bak_after_save = "old"},
        FolderCase{.name = "OnlyBackup", .bak = "good", .loaded = "old", .bak_after_save = "old"},
        // A damaged file is not kept: the older good copy stays as the backup.
        FolderCase{.name = "GarbageWithBackup",
                   .state = "{not json",
                   .bak = "older",
                   .loaded = "older",
                   .bak_after_save = "older"},
        FolderCase{.name = "WrongTypeWithBackup",
                   .state = R"({"node_id":"seven"})",
                   .bak = "older",
                   .loaded = "older",
                   .bak_after_save = "older"},
        // A file that decodes but holds no identity is as damaged as one that does not.
        FolderCase{.name = "EmptyObjectWithBackup",
                   .state = "{}",
                   .bak = "older",
                   .loaded = "older",
                   .bak_after_save = "older"},
        FolderCase{.name = "NullWithBackup",
                   .state = "null",
                   .bak = "older",
                   .loaded = "older",
                   .bak_after_save = "older"},
        FolderCase{.name = "BrokenKeyWithBackup",
                   .state = R"({"server_url":"https://c.example","private_key":"x",)"
                            R"("node_token":"nt"})",
                   .bak = "older",
                   .loaded = "older",
                   .bak_after_save = "older"},
        // A crash after the temporary file was written: the old file still rules.
        FolderCase{.name = "CrashAfterTempWritten",
                   .state = "good",
                   .bak = "older",
                   .tmp = "half a fi",
                   .loaded = "old",
                   .bak_after_save = "old"},
        // A crash between the two renames: no state.json, the backup holds the last good one.
        FolderCase{.name = "CrashBetweenRenames",
                   .bak = "good",
                   .tmp = "{\"device_name\":\"lost\"}",
                   .loaded = "old",
                   .bak_after_save = "old"}),
    [](const auto& info) { return info.param.name; });

// Files that are there but do not read hold the PC's identity: LoadState tells them from a
// missing file and keeps each under a second name with its time, which no later load or save
// replaces.
TEST_F(StateFile, UnreadableFilesAreKeptAside) {
  auto none = LoadState(dir_.String());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoState)) << none.error().Text();

  const struct {
    std::string what;
    std::string state, bak;  // contents; empty: no file
    std::string error_start;
  } cases[] = {
      {"both damaged", "{not json", "[]", "state.json: "},
      {"damaged without a backup", R"({"node_id":"seven"})", "", "state.json: "},
      {"no identity in either", "{}", "null", "state.json: it holds no identity"},
      {"only a damaged backup", "", "{", "state.json.bak: "},
  };
  // 2025-01-02 15:04:05 UTC, the time in the names kept aside (TZ is UTC here).
  const timespec changed[2] = {{.tv_sec = 1735830245, .tv_nsec = 0},
                               {.tv_sec = 1735830245, .tv_nsec = 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directory(dir_.Path());
    if (!c.state.empty()) WriteText(path(), c.state);
    if (!c.bak.empty()) WriteText(backup(), c.bak);
    for (const std::string& f : {path(), backup()}) ::utimensat(AT_FDCWD, f.c_str(), changed, 0);
    const std::string state_kept = path() + ".damaged-20250102-150405";
    const std::string bak_kept = backup() + ".damaged-20250102-150405";

    for (int load = 0; load < 2; ++load) {  // a second load keeps nothing twice
      auto loaded = LoadState(dir_.String());
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(base::Is(loaded.error(), ErrStateUnreadable)) << loaded.error().Text();
      EXPECT_TRUE(loaded.error().Text().starts_with(c.error_start)) << loaded.error().Text();
      if (!c.state.empty()) {
        EXPECT_NE(loaded.error().Text().find(state_kept), std::string::npos);
      }
    }
    EXPECT_EQ(Exists(state_kept), !c.state.empty());
    EXPECT_EQ(Exists(bak_kept), !c.bak.empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()),
                            std::filesystem::directory_iterator()),
              2 * (!c.state.empty() + !c.bak.empty()));

    // A new identity replaces both files in two saves; the copies stay as they were.
    ASSERT_TRUE(Named("new").Save(dir_.String()));
    ASSERT_TRUE(Named("newer").Save(dir_.String()));
    EXPECT_EQ(LoadState(dir_.String())->device_name, "newer");
    if (!c.state.empty()) {
      EXPECT_EQ(ReadText(state_kept), c.state);
    }
    if (!c.bak.empty()) {
      EXPECT_EQ(ReadText(bak_kept), c.bak);
    }
  }
}

// A name already taken by another file is never replaced: the next free one serves.
TEST_F(StateFile, AKeptCopyNeverReplacesAnotherFile) {
  WriteText(path(), "{not json");
  const timespec changed[2] = {{.tv_sec = 1735830245, .tv_nsec = 0},
                               {.tv_sec = 1735830245, .tv_nsec = 0}};
  ::utimensat(AT_FDCWD, path().c_str(), changed, 0);
  const std::string taken = path() + ".damaged-20250102-150405";
  WriteText(taken, "someone else's");
  auto loaded = LoadState(dir_.String());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(ReadText(taken), "someone else's");
  EXPECT_EQ(ReadText(taken + "-2"), "{not json");
  EXPECT_NE(loaded.error().Text().find(taken + "-2"), std::string::npos) << loaded.error().Text();
}

TEST_F(StateFile, SaveTwiceKeepsTheFirstAsBackup) {
  ASSERT_TRUE(Named("first").Save(dir_.String()));
  ASSERT_TRUE(Named("second").Save(dir_.String()));
  EXPECT_EQ(ReadText(backup()), Encoded(Named("first")));
  EXPECT_EQ(ReadText(path()), Encoded(Named("second")));
}

// Another program reads the state file while the service saves (the command line, a test):
// it finds the old state or the new one, never no file.
TEST_F(StateFile, TheStateFileIsThereWhileItIsSaved) {
  ASSERT_TRUE(Named("first").Save(dir_.String()));
  std::atomic<bool> saving{true};
  std::atomic<int> missing{0}, looks{0};
  std::thread reader([&] {
    while (saving.load()) {
      if (!std::filesystem::exists(path())) ++missing;
      ++looks;
    }
  });
  for (int i = 0; i < 300 || looks.load() < 1000; ++i) {
    ASSERT_TRUE(Named(i % 2 ? "first" : "second").Save(dir_.String()));
  }
  saving = false;
  reader.join();
  EXPECT_EQ(missing.load(), 0) << "the state file was missing in " << missing << " of "
                               << looks << " looks";
  EXPECT_TRUE(ReadText(backup()) == Encoded(Named("first")) ||
              ReadText(backup()) == Encoded(Named("second")));
}

TEST_F(StateFile, FailedStepsLeaveStateJsonAsItWas) {
  const std::string before = Encoded(Named("old"));

  // The temporary file cannot be written.
  WriteText(path(), before);
  std::filesystem::create_directory(temp());
  EXPECT_FALSE(Named("new").Save(dir_.String()));
  EXPECT_EQ(ReadText(path()), before);
  std::filesystem::remove(temp());

  // The current file cannot become the backup: the new text waits in the temporary file.
  std::filesystem::create_directories(backup() + "/occupied");
  EXPECT_FALSE(Named("new").Save(dir_.String()));
  EXPECT_EQ(ReadText(path()), before);
  EXPECT_EQ(ReadText(temp()), Encoded(Named("new")));
}

TEST_F(StateFile, SecretsStayWithTheOwner) {
  const std::string folder = dir_ / "a/b/state";
  ASSERT_TRUE(FullState().Save(folder));
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder + "/state.json"), 0600u);

  // Files left by someone else with wider permissions are narrowed on the way.
  ::chmod((folder + "/state.json").c_str(), 0644);
  WriteText(folder + "/state.json.tmp", "stale", 0644);
  ASSERT_TRUE(FullState().Save(folder));
  EXPECT_EQ(ModeOf(folder + "/state.json"), 0600u);
  EXPECT_EQ(ModeOf(folder + "/state.json.bak"), 0600u);
}

// A folder that others may change, or that is another account's, is not used: what they put
// there would be read or written as the service. One only others may read becomes the owner's.
TEST_F(StateFile, TheFolderMustBeTheServicesOwn) {
  constexpr uid_t kNobody = 65534;
  const std::string folder = dir_ / "state";
  std::filesystem::create_directory(folder);
  for (const mode_t loose : {0777, 0770, 01777, 0702}) {
    ::chmod(folder.c_str(), loose);
    auto saved = FullState().Save(folder);
    ASSERT_FALSE(saved) << std::oct << loose;
    EXPECT_TRUE(base::Is(saved.error(), ErrSharedFolder)) << saved.error().Text();
    EXPECT_TRUE(saved.error().Text().contains("chmod 700")) << saved.error().Text();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  if (::geteuid() == 0) {
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), kNobody, 0), 0);
    auto saved = FullState().Save(folder);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(base::Is(saved.error(), ErrSharedFolder)) << saved.error().Text();
    EXPECT_TRUE(saved.error().Text().contains("belongs to another account")) << saved.error().Text();
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
  }
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(FullState().Save(folder));
  EXPECT_EQ(ModeOf(folder), 0700u);
}

// Every step on the way to the folder counts, looked at as it is (a link not followed before
// it is judged): a link that another account made, or a folder above that another account
// owns or may change, could lead the service's secrets where that account chooses. A sticky
// folder (as the temporary folder) lets others add names but not move ours, and links the
// administrator or the service made are followed.
TEST_F(StateFile, TheWayToTheFolderIsTheServicesOwnToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  constexpr uid_t kNobody = 65534;
  const std::string target = dir_ / "roots";  // a folder of root's that must stay as it is
  std::filesystem::create_directory(target);
  ::chmod(target.c_str(), 0755);
  const auto link_of = [&](const std::string& name, uid_t owner) {
    const std::string link = dir_ / name;
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(::lchown(link.c_str(), owner, owner), 0);
    return link;
  };
  const auto folder_of = [&](const std::string& name, uid_t owner, mode_t mode) {
    const std::string folder = dir_ / name;
    std::filesystem::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ::chmod(folder.c_str(), mode);
    return folder;
  };
  (void)link_of("their-next", kNobody);  // reached only past a folder not made yet
  const struct {
    std::string name;
    std::string state_dir;
    std::string text;  // empty: the folder is used
  } cases[] = {
      {"another account's link", link_of("their-link", kNobody),
       "is a link that another account (user id 65534) made"},
      {"a link above, another account's", link_of("their-way", kNobody) + "/state",
       "is a link that another account (user id 65534) made"},
      // Past a folder not made yet, ".." comes back to a link the first look could not see.
      {"a link beyond a folder to make", dir_ / "made/../their-next/kept",
       "is a link that another account (user id 65534) made"},
      {"in another account's folder", folder_of("theirs", kNobody, 0755) + "/state",
       "belongs to another account"},
      {"in a folder others may change", folder_of("open", 0, 0775) + "/state",
       "other accounts may change"},
      {"in a sticky folder", folder_of("sticky", 0, 01777) + "/state", ""},
      {"root's link", link_of("roots-link", 0) + "/state", ""},
  };
  for (const auto& c : cases) {
    auto saved = FullState().Save(c.state_dir);
    if (c.text.empty()) {
      EXPECT_TRUE(saved) << c.name << ": " << saved.error().Text();
      continue;
    }
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(base::Is(saved.error(), ErrSharedFolder)) << c.name << ": " << saved.error().Text();
    EXPECT_TRUE(saved.error().Text().contains(c.text)) << c.name << ": " << saved.error().Text();
  }
  EXPECT_EQ(ModeOf(target), 0755u) << "the link's target was made the service's own";
  EXPECT_FALSE(std::filesystem::exists(target + "/state.json"));
  EXPECT_FALSE(std::filesystem::exists(target + "/kept")) << "a folder was made through the link";
  EXPECT_FALSE(std::filesystem::exists(dir_ / "theirs/state"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "open/state"));
}

// A link under the temporary name (planted while the folder was open to others) is replaced,
// and the file it points to stays as it was.
TEST_F(StateFile, SaveNeverWritesThroughALink) {
  const std::string victim = dir_ / "victim";
  WriteText(victim, "root's own file", 0644);
  std::filesystem::create_symlink(victim, temp());
  ASSERT_TRUE(Named("new").Save(dir_.String()));
  EXPECT_EQ(ReadText(victim), "root's own file");
  EXPECT_EQ(ReadText(path()), Encoded(Named("new")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp())));
}

TEST_F(StateFile, EmptyFolderNameTouchesNothing) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.Path());
  WriteText("state.json", Encoded(Named("stray")));
  EXPECT_TRUE(Named("new").Save(""));
  EXPECT_FALSE(LoadState(""));
  EXPECT_TRUE(Delete(""));
  EXPECT_EQ(json::Decode<State>(ReadText("state.json"))->device_name, "stray");
  std::filesystem::current_path(cwd);
}

TEST_F(StateFile, DeleteRemovesAllThreeFiles) {
  WriteText(path(), "x");
  WriteText(backup(), "x");
  WriteText(temp(), "x");
  ASSERT_TRUE(Delete(dir_.String()));
  EXPECT_FALSE(Exists(path()) || Exists(backup()) || Exists(temp()));

  EXPECT_TRUE(Delete(dir_.String()));
  EXPECT_TRUE(Delete(dir_ / "missing"));

  // A failure is returned, and the files after it are left alone.
  std::filesystem::create_directories(temp() + "/occupied");
  WriteText(path(), "x");
  auto r = Delete(dir_.String());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("state.json.tmp"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(Exists(path()));
}

TEST(EnsureKey, MakesAKeyOnceAndRefusesABrokenOne) {
  State st;
  auto made = st.EnsureKey();
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->IsZero());
  EXPECT_EQ(st.private_key, made->String());
  EXPECT_EQ(st.private_key.size(), 44u);

  auto again = st.EnsureKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);

  for (const std::string& bad : {std::string("not base64!"), base::Base64Encode(base::Bytes(31, 1))}) {
    State broken;
    broken.private_key = bad;
    EXPECT_FALSE(broken.EnsureKey()) << bad;
    EXPECT_EQ(broken.private_key, bad);
  }
}

TEST(DefaultStateDir, PrefersTheEnvironment) {
  ::setenv("TARNEX_STATE_DIR", "/srv/tarn-state", 1);
  EXPECT_EQ(DefaultStateDir(), "/srv/tarn-state");
  ::setenv("TARNEX_STATE_DIR", "", 1);
  const std::string fallback = DefaultStateDir();
  ::unsetenv("TARNEX_STATE_DIR");
  EXPECT_EQ(DefaultStateDir(), fallback);
  EXPECT_TRUE(fallback.starts_with("/")) << fallback;
}

}  // namespace
}  // namespace tarn::client
