#include "internal/backup/server.h"

#include <gmock/gmock.h>

#include <thread>

#include "internal/backup/files.h"
#include "internal/backup/hash.h"
#include "internal/backup/tree_test.h"
#include "internal/base/json.h"

namespace tarn::backup {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

std::string Id(char c) { return std::string(64, c); }
base::Bytes Blob(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Devices by address: 10.0.0.17 is device 17 ("Office PC"), 10.0.0.18 device 18.
std::optional<std::string> Devices(const StoreRequest& req, uint32_t id) {
  const std::map<std::string, std::pair<uint32_t, std::string>> devices = {
      {"10.0.0.17", {17, "Office PC"}}, {"10.0.0.18", {18, "Laptop"}}};
  const auto it = devices.find(req.remote);
  if (it == devices.end() || (id != 0 && it->second.first != id)) return std::nullopt;
  return it->second.second;
}

class ServerTest : public TreeTest {
 protected:
  void SetUp() override {
    // Without the quiet time that marks a backup as running, unless a test asks for it.
    server_ = std::make_unique<Server>(ServerConfig{
        .root = Path("base"), .auth = Devices, .clock = &clock_, .run_quiet = run_quiet_});
    server_->SetLock(14 * 24h);
  }

  base::Duration run_quiet_{0};

  struct Answer {
    int status;
    std::string body;
  };
  Answer Ask(std::string method, std::string path, std::string from = "10.0.0.17",
             std::string body = "", std::string meta = "") {
    StoreRequest req{.method = std::move(method),
                     .path = std::move(path),
                     .meta = std::move(meta),
                     .remote = std::move(from)};
    req.read_body = [body](size_t limit) -> base::Result<StoreBody> {
      if (body.size() > limit) return base::Fail(base::Error(ErrBodyTooLarge));
      return StoreBody(Blob(body));
    };
    const StoreResponse r = server_->Handle(req);
    return {r.status, std::string(r.body.begin(), r.body.end())};
  }

  // Commits a snapshot of device 17 whose summary was stored `ago` before now.
  void Commit(const std::string& name, std::chrono::hours ago, bool refs = true) {
    if (refs) {
      ASSERT_EQ(Ask("PUT", "/b/17/refs/" + name, "10.0.0.17", "").status, 204);
    }
    ASSERT_EQ(Ask("PUT", "/b/17/snapshots/" + name, "10.0.0.17", "manifest",
                  base::Base64Encode(Blob("summary")))
                  .status,
              204);
    const std::string meta = Path("base/Office PC-17/snapshots/" + name + ".meta");
    const auto t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(clock_.Now() - ago));
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, meta.c_str(), ts, 0), 0);
  }

  // The packs in place below a source's folder, by their paths relative to the test's.
  std::vector<std::string> Packs(const std::string& source) const {
    std::vector<std::string> out;
    const std::string dir = Path(source + "/chunks/packs");
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".pack") {
        out.push_back(source + "/chunks/packs/" + e.path().filename().string());
      }
    }
    return out;
  }

  base::FakeClock clock_{base::RealClock().Now()};
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, InfoAndSources) {
  EXPECT_EQ(Ask("GET", "/sources").body, "[]\n");  // no base folder yet
  EXPECT_EQ(Ask("GET", "/", "10.0.0.99").status, 403);
  EXPECT_EQ(Ask("GET", "/", "10.0.0.99").body, "{\"error\":\"not a device of this network\"}\n");
  EXPECT_EQ(Ask("GET", "/").body, "{\"ok\":true,\"protocol\":2,\"lock_days\":14}\n");
  EXPECT_EQ(Ask("POST", "/").status, 405);
  Commit("100-aaaa", 1h);
  Commit("200-bbbb", 1h);
  auto sources = base::json::Decode<std::vector<Source>>(Ask("GET", "/sources", "10.0.0.18").body);
  ASSERT_TRUE(sources);
  EXPECT_THAT(*sources, ElementsAre(Source{.id = 17,
                                           .name = "Office PC",
                                           .snapshots = 2,
                                           .latest_name = "200-bbbb",
                                           .latest = Blob("summary")}));
}

// Who may do what: a device writes only its own source; any device reads any source.
TEST_F(ServerTest, SourceGuard) {
  struct Case {
    std::string method, path, from;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/b/17/snapshots", "10.0.0.17", 404, "no backups from that device"},
      {"PUT", "/b/17/chunks/" + Id('a'), "10.0.0.18", 403,
       "this address does not belong to that device"},
      {"GET", "/b/0/snapshots", "10.0.0.17", 400, "bad device id"},
      {"GET", "/b/x/snapshots", "10.0.0.17", 400, "bad device id"},
      {"GET", "/b/4294967296/snapshots", "10.0.0.17", 400, "bad device id"},
      {"GET", "/b/17/snapshots", "10.0.0.99", 403, "this address does not belong to that device"},
  };
  for (const auto& c : cases) {
    const Answer a = Ask(c.method, c.path, c.from);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, "{\"error\":\"" + c.body + "\"}\n") << c.method << " " << c.path;
  }
  // The device's first write makes its folder, named after it.
  const Answer missing = Ask("POST", "/b/17/missing", "10.0.0.17", "[\"" + Id('a') + "\"]");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "[\"" + Id('a') + "\"]\n");
  EXPECT_TRUE(std::filesystem::is_directory(Path("base/Office PC-17")));
  EXPECT_EQ(Ask("GET", "/b/17/snapshots", "10.0.0.18").body, "[]\n");
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('a'), "10.0.0.17", "blob").status, 204);
  // A stored chunk is in place, flushed, by the next commit at the latest.
  Commit("100-aaaa", 0h);
  EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id('a'), "10.0.0.18").body, "blob");
  EXPECT_EQ(Ask("POST", "/b/17/missing", "10.0.0.17", "[\"" + Id('a') + "\"]").body, "[]\n");
}

TEST_F(ServerTest, RouteErrors) {
  ASSERT_EQ(Ask("POST", "/b/17/missing", "10.0.0.17", "[]").status, 200);
  struct Case {
    std::string method, path, body, meta;
    int status;
    std::string error;  // empty: a plain answer
  } cases[] = {
      {"POST", "/b/17/missing", "{\"a\":1}", "", 400, "invalid JSON"},
      {"POST", "/b/17/missing", "[\"XYZ\"]", "", 400, "bad chunk id"},
      {"POST", "/b/17/missing", std::string((4 << 20) + 1, ' '), "", 400, "invalid JSON"},
      {"PUT", "/b/17/chunks/" + Id('b'), std::string((9 << 20) + 1, 'x'), "", 413,
       "chunk too large"},
      {"PUT", "/b/17/chunks/XYZ", "blob", "", 500, "bad chunk id"},
      {"GET", "/b/17/chunks/" + Id('c'), "", "", 404, "no such chunk"},
      {"PUT", "/b/17/refs/1-abcd", std::string(33, 'x'), "", 400, "bad chunk list"},
      {"PUT", "/b/17/refs/BAD", "", "", 400, "bad snapshot name"},
      {"PUT", "/b/17/snapshots/1-abcd", "m", "", 400, "missing snapshot summary"},
      {"PUT", "/b/17/snapshots/1-abcd", "m", "!!", 400, "missing snapshot summary"},
      {"GET", "/b/17/snapshots/1-abcd", "", "", 404, "no such snapshot"},
      {"GET", "/b/17/snapshots/BAD", "", "", 500, "bad snapshot name"},
      {"DELETE", "/b/17/snapshots/1-abcd", "", "", 404, "no such snapshot"},
      {"GET", "/b/17/nothing", "", "", 404, ""},
      {"GET", "/b/17/snapshots/", "", "", 404, ""},
      {"GET", "/elsewhere", "", "", 404, ""},
      {"POST", "/b/17/chunks/" + Id('a'), "", "", 405, ""},
  };
  for (const auto& c : cases) {
    const Answer a = Ask(c.method, c.path, "10.0.0.17", c.body, c.meta);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, "{\"error\":\"" + c.error + "\"}\n") << c.method << " " << c.path;
    }
  }
  Commit("1-abcd", 1h);
  const Answer again =
      Ask("PUT", "/b/17/snapshots/1-abcd", "10.0.0.17", "m", base::Base64Encode(Blob("s")));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"a backup of that name is stored already\"}\n");
  EXPECT_EQ(Ask("PUT", "/b/17/refs/1-abcd", "10.0.0.17", "").status, 409);
  auto stats = base::json::Decode<Stats>(Ask("GET", "/b/17/stats", "10.0.0.18").body);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->snapshots, 1);
}

TEST_F(ServerTest, LockedSnapshotsStay) {
  Commit("100-aaaa", 72h);
  const Answer locked = Ask("DELETE", "/b/17/snapshots/100-aaaa");
  EXPECT_EQ(locked.status, 423);
  const std::time_t end = std::chrono::system_clock::to_time_t(
      base::Time(
          std::chrono::nanoseconds(ModTime(Path("base/Office PC-17/snapshots/100-aaaa.meta")))) +
      14 * 24h);
  std::tm tm{};
  localtime_r(&end, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%B %Y", &tm);
  EXPECT_EQ(locked.body, "{\"error\":\"this backup is locked until " + std::to_string(tm.tm_mday) +
                             " " + date + " and cannot be deleted before then\"}\n");
  server_->SetLock(0s);
  EXPECT_EQ(Ask("DELETE", "/b/17/snapshots/100-aaaa").status, 204);
  server_->SetLock(-5s);
  EXPECT_EQ(server_->Lock(), 0s);
}

// The store prunes only chunks that neither a committed snapshot's refs nor the request
// name; a locked snapshot without refs (an earlier client's) blocks the clean-up.
TEST_F(ServerTest, PruneKeepsWhatSnapshotsReference) {
  for (char c : {'a', 'b', 'c', 'd'}) {
    ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id(c), "10.0.0.17", "blob").status, 204);
  }
  base::Bytes raw(32, 0xaa);
  ASSERT_EQ(
      Ask("PUT", "/b/17/refs/100-aaaa", "10.0.0.17", std::string(raw.begin(), raw.end())).status,
      204);
  Commit("100-aaaa", 1h, false);  // refs sent above
  Commit("200-bbbb", 1h, false);  // no refs, still locked
  const Answer blocked = Ask("POST", "/b/17/prune", "10.0.0.17", "");
  EXPECT_EQ(blocked.status, 423);
  EXPECT_EQ(blocked.body,
            "{\"error\":\"a locked backup made by an earlier version is stored here; clean-up "
            "waits until its lock ends\"}\n");
  EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id('b'), "10.0.0.18").status, 200);

  clock_.Advance(15 * 24h);
  AgeFiles("base/Office PC-17/chunks", 1min);  // stored well before the prune
  const Answer pruned = Ask("POST", "/b/17/prune", "10.0.0.17", "  " + Id('c') + " \n\n");
  EXPECT_EQ(pruned.status, 200);
  // Half of their one pack unused: it is written anew with the two kept, each record 40 bytes
  // and its index entry 40, and the index's end 20 (340 bytes before, 180 after).
  EXPECT_EQ(pruned.body, "{\"removed\":2,\"freed\":160}\n");
  for (char c : {'a', 'c'}) {
    EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id(c), "10.0.0.18").status, 200) << c;
  }
  EXPECT_EQ(Ask("POST", "/b/17/prune", "10.0.0.17", std::string(70000, 'x')).status, 400);
  EXPECT_EQ(Ask("POST", "/b/17/prune", "10.0.0.18", "").status, 403);
}

// While a device's chunk requests keep coming (by the server's clock) its backup runs: a
// prune keeps what it stored or found present since it began, and the next prune after it
// went quiet frees what it left.
class RunningServerTest : public ServerTest {
 protected:
  void SetUp() override {
    run_quiet_ = 10min;
    ServerTest::SetUp();
  }
};

TEST_F(RunningServerTest, PruneKeepsARunningBackupsChunks) {
  const auto began = std::chrono::system_clock::now();
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('a'), "10.0.0.17", "blob").status, 204);
  ASSERT_LT(std::chrono::system_clock::now() - began, 1s) << "the upload took too long to judge";
  Commit("100-aaaa", 0h);  // references nothing, and puts the chunk in place
  const std::vector<std::string> packs = Packs("base/Office PC-17");
  ASSERT_EQ(packs.size(), 1u);
  const std::string chunk = packs[0];
  // Stored a second before the run's first request as the file times tell (within the slack
  // they are given): what a prune keeps only for the run, not for being new.
  SetTime(chunk, std::chrono::duration_cast<std::chrono::nanoseconds>(
                     (began - 1s).time_since_epoch()).count());
  EXPECT_EQ(Ask("POST", "/b/17/prune", "10.0.0.17", "").body, "{\"removed\":0,\"freed\":0}\n");
  EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id('a'), "10.0.0.18").status, 200);
  clock_.Advance(9min);  // still running
  clock_.SetWall(1h);    // whatever the wall clock says
  EXPECT_EQ(Ask("POST", "/b/17/prune", "10.0.0.17", "").body, "{\"removed\":0,\"freed\":0}\n");
  clock_.Advance(2min);  // quiet for longer than a run may be
  // Its pack: the record (40 bytes), its index entry (40) and the index's end (20).
  EXPECT_EQ(Ask("POST", "/b/17/prune", "10.0.0.17", "").body, "{\"removed\":1,\"freed\":100}\n");
}

// A commit whose refs name a chunk the store lacks is refused (the run stores it again and
// retries); chunk uploads that land while a prune sweeps stay, and a chunk that failed to be
// put in place fails only the commit that needs it, never the device's later backups.
TEST_F(ServerTest, CommitsNeedTheirChunks) {
  const std::string chunks = "base/Office PC-17/chunks/";
  auto refs = [](std::initializer_list<char> ids) {
    std::string raw;
    for (char c : ids) raw += std::string(32, static_cast<char>((c - 'a' + 10) * 0x11));
    return raw;
  };
  auto commit = [&](const std::string& name) {
    return Ask("PUT", "/b/17/snapshots/" + name, "10.0.0.17", "manifest",
               base::Base64Encode(Blob("summary")));
  };
  // Uploaded while a sweep runs (and no longer seen as a running backup): not yet in place,
  // and kept.
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('a'), "10.0.0.17", "blob a").status, 204);
  clock_.Advance(1min);
  EXPECT_EQ(Ask("POST", "/b/17/prune", "10.0.0.17", "").status, 200);
  ASSERT_EQ(Ask("PUT", "/b/17/refs/100-aaaa", "10.0.0.17", refs({'a'})).status, 204);
  const Answer first = commit("100-aaaa");
  EXPECT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id('a'), "10.0.0.18").body, "blob a");

  // A chunk lost before the commit (its file gone from under the store) refuses it ...
  const std::string large_b(100 << 10, 'b');  // a file of its own, not packed
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('b'), "10.0.0.17", large_b).status, 204);
  for (const auto& e : std::filesystem::directory_iterator(Path(chunks + "bb"))) {
    std::filesystem::remove(e.path());
  }
  ASSERT_EQ(Ask("PUT", "/b/17/refs/200-bbbb", "10.0.0.17", refs({'a', 'b'})).status, 204);
  const Answer refused = commit("200-bbbb");
  EXPECT_EQ(refused.status, 424);
  EXPECT_EQ(refused.body,
            "{\"error\":\"the store does not hold every chunk this backup names (1 of its chunks "
            "are missing)\"}\n");
  EXPECT_EQ(Ask("GET", "/b/17/snapshots", "10.0.0.18").body.find("200-bbbb"), std::string::npos);
  // ... until it is stored again; and the next backup starts clean.
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('b'), "10.0.0.17", large_b).status, 204);
  EXPECT_EQ(commit("200-bbbb").status, 204);
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('c'), "10.0.0.17", "blob c").status, 204);
  ASSERT_EQ(Ask("PUT", "/b/17/refs/300-cccc", "10.0.0.17", refs({'c'})).status, 204);
  EXPECT_EQ(commit("300-cccc").status, 204);
  EXPECT_EQ(commit("400-dddd").status, 204);  // an earlier client's, without refs
}

// A copy the device found damaged is taken out when it names it, kept aside (never served),
// and the chunk can be stored afresh; a prune frees the aside copy with its chunk.
TEST_F(ServerTest, DamagedChunksAreTakenOut) {
  const std::string chunk = "base/Office PC-17/chunks/aa/" + Id('a');
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('a'), "10.0.0.17", "damaged").status, 204);
  Commit("100-aaaa", 0h);
  const std::string digest = base::HexEncode(Sha256(Blob("damaged")));
  auto take_out = [&](std::string from, std::string named) {
    StoreRequest req{.method = "DELETE", .path = "/b/17/chunks/" + Id('a'), .damaged = named,
                     .remote = std::move(from)};
    return server_->Handle(req).status;
  };
  EXPECT_EQ(take_out("10.0.0.18", digest), 403);
  EXPECT_EQ(take_out("10.0.0.17", std::string(64, '0')), 409);  // another copy: it stays
  EXPECT_EQ(take_out("10.0.0.17", ""), 400);
  EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id('a'), "10.0.0.18").body, "damaged");
  EXPECT_EQ(take_out("10.0.0.17", digest), 204);
  EXPECT_EQ(Packs("base/Office PC-17"), std::vector<std::string>{});  // its pack held it alone
  EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id('a'), "10.0.0.18").status, 404);
  EXPECT_EQ(take_out("10.0.0.17", digest), 404);
  ASSERT_EQ(Ask("PUT", "/b/17/chunks/" + Id('a'), "10.0.0.17", "sound").status, 204);
  Commit("200-bbbb", 0h);
  EXPECT_EQ(Ask("GET", "/b/17/chunks/" + Id('a'), "10.0.0.18").body, "sound");
  EXPECT_EQ(Read(Path(chunk + ".damaged")), "damaged");
  AgeFiles("base/Office PC-17/chunks", 1min);
  clock_.Advance(1min);
  // The aside copy (7 bytes) and the pack of the sound one (41 + 40 + 20).
  EXPECT_EQ(Ask("POST", "/b/17/prune", "10.0.0.17", "").body, "{\"removed\":1,\"freed\":108}\n");
  EXPECT_FALSE(std::filesystem::exists(Path(chunk + ".damaged")));
}

TEST_F(ServerTest, OpenLocalFindsTheSourceByItsEnding) {
  ASSERT_TRUE(std::filesystem::create_directories(Path("base/Old Name-17")));
  auto found = OpenLocal(Path("base"), 17, "New Name", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Root(), Path("base") + "/Old Name-17");
  EXPECT_TRUE(base::Is(OpenLocal(Path("base"), 18, "x", false).error(), ErrNotFound));
  auto made = OpenLocal(Path("base"), 18, "...", true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Root(), Path("base") + "/...-18");
}

}  // namespace
}  // namespace tarn::backup
