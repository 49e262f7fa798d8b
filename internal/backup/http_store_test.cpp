/*
 * Runs HTTPStore and HTTPClient over socket pairs against two kinds of peer: a real Server on a
 * temporary base folder, and Canned, which answers with fixed bytes. A Wire takes the place of the
 * network: its dial function makes a pair, gives one end to the client and serves the other on a
 * task. The fixture makes one Server per test and a Wire and client for each store, so several
 * devices can reach the same folder. Serving has to be cancelled and the connections closed before
 * the tasks are waited for, which TearDown and ~Wire do in that order.
 */
#include "internal/backup/http_store.h"

#include <gmock/gmock.h>
#include <sys/socket.h>

#include <thread>

#include "internal/backup/check.h"
#include "internal/backup/restore.h"
#include "internal/backup/retention.h"
#include "internal/backup/run.h"
#include "internal/backup/tree_test.h"
#include "internal/base/fd_stream.h"
#include "internal/base/task.h"

namespace tarn::backup {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// Connections made in memory: each dial gets one end of a socket pair, and `serve` the other
// end on a task of its own, until the test ends.
class Wire {
 public:
  using ServeFn = std::function<void(std::shared_ptr<base::Stream>)>;
  explicit Wire(ServeFn serve) : serve_(std::move(serve)) {}
  // Closing comes first: a serve function blocked in a read returns then, and waiting before that
  // could hang. The tasks use this object, so they must end before its members go.
  ~Wire() {
    for (auto& s : ends_) s->Close();
    for (auto& t : tasks_) t.Wait();
  }

  // The function refers to this Wire, which has to outlive the clients that dial with it. Host and
  // port are written down and otherwise unused.
  DialFn Dial() {
    return [this](const base::Context&, std::string_view host,
                  uint16_t port) -> base::Result<std::shared_ptr<base::Stream>> {
      std::lock_guard lock(mu_);
      dialled_.push_back(std::string(host) + ":" + std::to_string(port));
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return base::Fail(base::Error("socketpair failed"));
      }
      auto far = base::NewSocketStream(fds[1]);
      // Kept here, the far end stays open after serve_ returns; the case of a store that reads
      // nothing rests on this.
      ends_.push_back(far);
      tasks_.push_back(base::StartTask("test wire", [this, far] { serve_(far); }));
      return base::NewSocketStream(fds[0]);
    };
  }
  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }

 private:
  ServeFn serve_;
  std::mutex mu_;
  std::vector<std::string> dialled_;
  std::vector<std::shared_ptr<base::Stream>> ends_;
  std::vector<base::Task> tasks_;
};

// A peer that reads one request and answers it with fixed bytes (or not at all).
struct Canned {
  std::string answer;  // empty: never answers
  bool hold = false;   // after answering, keeps the connection open and says nothing more
  std::mutex mu;
  std::vector<std::string> requests;

  void Serve(std::shared_ptr<base::Stream> s) {
    std::string got;
    uint8_t buf[65536];
    for (;;) {
      // head is where the blank line starts and the body begins 4 bytes on: with head at 100 and a
      // length of 32, the request is whole at 136 bytes.
      const size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        // A match behind the head would be body text, so it does not count. The name with its
        // colon and space is 16 characters.
        if (auto at = got.find("Content-Length: "); at != std::string::npos && at < head) {
          length = std::stoul(got.substr(at + 16));
        }
        if (got.size() >= head + 4 + length) break;
      }
      auto n = s->Read(buf);
      if (!n || *n == 0) return;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    {
      std::lock_guard lock(mu);
      // Recorded before the answer goes out, so a client that has its reply finds its request in
      // the list.
      requests.push_back(got);
    }
    if (answer.empty()) {
      (void)s->Read(buf);  // until the other side gives up
      return;
    }
    (void)s->Write(base::AsBytes(answer));
    if (hold) (void)s->Read(buf);
    // One request per connection, though the answer need not announce the close: a client that
    // kept the connection must notice and dial again.
    s->Close();
  }
};

class HTTPStoreTest : public TreeTest {
 protected:
  // The store service of a base folder, reached as device `from` over the wire.
  std::shared_ptr<HTTPStore> ServedStore(uint32_t source, std::string from) {
    // Made once per test, so later stores reach the same base folder. A test that wants another
    // clock sets server_clock_ before its first store.
    if (!server_) {
      server_ = std::make_unique<Server>(ServerConfig{
          .root = Path("base"),
          .auth = [](const StoreRequest& req, uint32_t id) -> std::optional<std::string> {
            // Id 0 passes for either known device, and a device passes for its own id; a call from
            // one device under the other's id is refused.
            if (req.remote == "10.0.0.17" && (id == 0 || id == 17)) return "Office PC";
            if (req.remote == "10.0.0.18" && (id == 0 || id == 18)) return "Laptop";
            return std::nullopt;
          },
          .clock = server_clock_});
      server_->SetLock(14 * 24h);
    }
    // The source is whose backups the store names, and from is who is calling; the two differ
    // where one device reads another's backups.
    auto wire = std::make_unique<Wire>([this, from](std::shared_ptr<base::Stream> s) {
      server_->ServeConn(serving_.first, {s, from});
    });
    auto store = NewHTTPStore("http://100.64.0.7:41822/", source,
                              std::make_shared<HTTPClient>(wire->Dial()));
    // The client's dial function points into the Wire, so the fixture keeps it until TearDown.
    wires_.push_back(std::move(wire));
    return store;
  }

  void TearDown() override {
    // Serving is cancelled before the wires are destroyed, because their destructors wait for the
    // serving tasks, which use server_.
    serving_.second();
    wires_.clear();
  }

  // Flips the last byte of a chunk the service holds for device 17.
  void Damage(const std::string& id) {
    // Chunks lie in folders named by the first two characters of their id: one that begins with
    // ab12 is under chunks/ab.
    const std::string path = Path("base/Office PC-17/chunks/" + id.substr(0, 2) + "/" + id);
    std::string blob = Read(path);
    ASSERT_FALSE(blob.empty()) << path;
    // One bit changes and the size stays, so the damage shows in the contents alone.
    blob.back() ^= 1;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << blob;
  }

  std::pair<base::Context, base::CancelFn> serving_ = base::WithCancel(Background());
  // Starts at the machine's time, so that it fits the times of the files the service writes to
  // disk.
  base::FakeClock fake_clock_{base::RealClock().Now()};
  base::Clock* server_clock_ = nullptr;  // the service's (fake_clock_ or none: the machine's)
  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<Wire>> wires_;
  const Cipher cipher_ = Key().Cipher();
};

// A backup from device 17 into another node's store, read back by device 18 with 17's key,
// housekept by 17: the run, the restore and retention see the protocol as a Store.
TEST_F(HTTPStoreTest, RunRestoreAndRetentionOverTheProtocol) {
  Write("src/a.txt", "alpha", 1'700'000'000'000'000'000);
  Write("src/big.bin", SeededRandomBytes(3 << 20, 5), 1'700'000'000'000'000'000);
  auto mine = ServedStore(17, "10.0.0.17");
  auto m = backup::Run(Background(), {.store = mine.get(),
                                      .cipher = &cipher_,
                                      .roots = {Path("src")},
                                      .device = "Office PC",
                                      .device_id = 17});
  ASSERT_TRUE(m) << m.error().Text();
  // With the first manifest as parent and the files unchanged, the second run has nothing new to
  // store, so new_bytes is 0.
  Options again{.store = mine.get(),
                .cipher = &cipher_,
                .roots = {Path("src")},
                .parent = ParentInMemory(std::make_shared<Manifest>(*m))};
  auto second = backup::Run(Background(), again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->new_bytes, 0);

  // The same source, called from device 18: it lists and reads, which the service allows to
  // another device.
  auto theirs = ServedStore(17, "10.0.0.18");
  auto listed = theirs->Snapshots(Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  auto manifest = OpenManifest(cipher_, m->name, *theirs->GetSnapshot(Background(), m->name));
  ASSERT_TRUE(manifest);
  Restored done = Restore(Background(), {.store = theirs.get(),
                                         .cipher = &cipher_,
                                         .manifest = &*manifest,
                                         .destination = Path("dest")});
  ASSERT_FALSE(done.err);
  EXPECT_TRUE(done.result.errors.empty());
  // Restore puts a file's full source path under the destination: with /t/src and /t/dest, the
  // files come back in /t/dest/t/src.
  EXPECT_EQ(Files(Path("dest") + Path("src")), Files(Path("src")));

  auto info = mine->Info(Background());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->lock_days, 14);
  HTTPClient lister(wires_.back()->Dial());
  auto sources = ListSources(Background(), lister, "http://100.64.0.7:41822/");
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].name, "Office PC");
  EXPECT_EQ((*sources)[0].snapshots, 2);

  // Both snapshots are locked: retention keeps them and prunes nothing.
  const Housekept kept =
      Housekeep(Background(), *mine, cipher_, base::RealClock().Now() + 24h * 400,
                Policy{.daily = 1, .weekly = 0, .monthly = 0});
  EXPECT_FALSE(kept.err);
  // The policy keeps one of the two snapshots. For the other the service refuses the deletion by
  // its own clock, whatever time Housekeep is given, so it counts as locked.
  EXPECT_EQ(kept.result, (HousekeepResult{.locked = 1}));
  EXPECT_EQ(wires_.front()->Dialled().front(), "100.64.0.7:41822");
}

// Forwards to another store; `before_refs` runs when the run has stored its chunks and is about
// to commit.
class BeforeCommit final : public Store, public RefsStore, public RepairingStore {
 public:
  explicit BeforeCommit(HTTPStore& inner) : inner_(inner) {}
  std::function<void()> before_refs;

  base::Result<void> DeleteSnapshot(const base::Context& ctx, std::string_view name) override {
    return inner_.DeleteSnapshot(ctx, name);
  }
  base::Result<base::Bytes> GetChunk(const base::Context& ctx, std::string_view id) override {
    return inner_.GetChunk(ctx, id);
  }
  base::Result<base::Bytes> GetSnapshot(const base::Context& ctx, std::string_view name) override {
    return inner_.GetSnapshot(ctx, name);
  }
  base::Result<std::vector<std::string>> Missing(const base::Context& ctx,
                                                 const std::vector<std::string>& ids) override {
    return inner_.Missing(ctx, ids);
  }
  Pruned Prune(const base::Context& ctx, const std::vector<std::string>& keep) override {
    return inner_.Prune(ctx, keep);
  }
  base::Result<void> PutChunk(const base::Context& ctx, std::string_view id,
                              base::ByteView blob) override {
    return inner_.PutChunk(ctx, id, blob);
  }
  base::Result<void> PutSnapshot(const base::Context& ctx, std::string_view name,
                                 base::ByteView summary, base::ByteView manifest) override {
    return inner_.PutSnapshot(ctx, name, summary, manifest);
  }
  base::Result<std::vector<SnapshotBlob>> Snapshots(const base::Context& ctx) override {
    return inner_.Snapshots(ctx);
  }
  base::Result<backup::Stats> Stats(const base::Context& ctx) override { return inner_.Stats(ctx); }
  base::Result<void> PutRefs(const base::Context& ctx, std::string_view name,
                             std::vector<Digest> ids) override {
    // The hook is emptied before it is called, so it runs once: the run's second try at the commit
    // goes straight through.
    if (before_refs) std::exchange(before_refs, nullptr)();
    return inner_.PutRefs(ctx, name, std::move(ids));
  }
  base::Result<void> TakeOutDamaged(const base::Context& ctx, std::string_view id,
                                    std::string_view digest) override {
    return inner_.TakeOutDamaged(ctx, id, digest);
  }

 private:
  HTTPStore& inner_;
};

// A run that the service no longer sees as running (a read that stalled past the quiet time,
// or a restart of the service) loses its chunks to a prune of the device: its commit is
// refused, it stores them again, and the snapshot it commits restores whole.
TEST_F(HTTPStoreTest, ARunThatLostItsLeaseStoresItsChunksAgain) {
  server_clock_ = &fake_clock_;
  for (int i = 0; i < 5; ++i) Write("src/f" + std::to_string(i), SeededRandomBytes(10000, i));
  Write("src/big.bin", SeededRandomBytes(3 << 20, 9));
  auto mine = ServedStore(17, "10.0.0.17");
  // The run goes through the wrapper while the prune and the restore do not, so the hook catches
  // the run between its last chunk and its commit.
  BeforeCommit store(*mine);
  Pruned pruned;
  store.before_refs = [&] {
    fake_clock_.Advance(11min);  // quiet for longer than a run may be
    // Once the chunks are in place (the service settles them when its caller is quiet), they
    // look as old as a stalled run's.
    auto waiting = [&] {
      // A name ending in .tmp is a chunk that is not yet in its place.
      for (const auto& e : std::filesystem::recursive_directory_iterator(
               Path("base/Office PC-17/chunks"))) {
        if (e.path().string().ends_with(".tmp")) return true;
      }
      return false;
    };
    // A failure here leaves just the lambda; pruned then keeps its defaults and the count below
    // fails as well.
    ASSERT_TRUE(Within([&] { return !waiting(); }));
    AgeFiles("base/Office PC-17/chunks", 1min);
    // A second connection of the same device prunes while the run waits inside PutRefs. The keep
    // list is empty, so no chunk is spared by name.
    pruned = ServedStore(17, "10.0.0.17")->Prune(Background(), {});
  };
  auto m = backup::Run(Background(), {.store = &store,
                                      .cipher = &cipher_,
                                      .roots = {Path("src")},
                                      .device = "Office PC",
                                      .device_id = 17});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(pruned.err);
  EXPECT_GE(pruned.removed, 6);  // every chunk of the run
  EXPECT_EQ(m->files, 6);
  Restored done = Restore(Background(), {.store = mine.get(),
                                         .cipher = &cipher_,
                                         .manifest = &*m,
                                         .destination = Path("dest")});
  ASSERT_FALSE(done.err);
  EXPECT_TRUE(done.result.errors.empty()) << done.result.errors.front().reason;
  EXPECT_EQ(Files(Path("dest") + Path("src")), Files(Path("src")));
}

// One damaged chunk in the service blocks nothing: the next run that meets it stores it
// again, and a check repairs through the service as on a folder.
TEST_F(HTTPStoreTest, ADamagedChunkIsStoredAgain) {
  // Different seeds give the files different chunks, and at 100000 bytes each file is a single
  // chunk, so chunk_of can take the first.
  Write("src/a.bin", SeededRandomBytes(100000, 1), 1'700'000'000'000'000'000);
  Write("src/b.bin", SeededRandomBytes(100000, 2), 1'700'000'000'000'000'000);
  auto mine = ServedStore(17, "10.0.0.17");
  Options o{.store = mine.get(), .cipher = &cipher_, .roots = {Path("src")}, .device_id = 17};
  auto first = backup::Run(Background(), o);
  ASSERT_TRUE(first) << first.error().Text();
  auto chunk_of = [&](const Manifest& m, std::string_view name) {
    for (const auto& e : m.entries) {
      if (e.path == Path("src/" + std::string(name))) return e.chunks.Hex().at(0);
    }
    return std::string();
  };
  const std::string a = chunk_of(*first, "a.bin");
  const std::string b = chunk_of(*first, "b.bin");
  Damage(a);
  // The bytes are the same and the time is one second later. Had the time stayed, the run would
  // take the file from its parent without reading it.
  Write("src/a.bin", SeededRandomBytes(100000, 1), 1'700'000'001'000'000'000);  // read again
  o.parent = ParentInMemory(std::make_shared<Manifest>(*first));
  auto second = backup::Run(Background(), o);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->new_bytes, 100000);

  Damage(b);
  auto report = Check(Background(), *mine, cipher_, {.read_data = true, .repair = true});
  ASSERT_TRUE(report) << report.error().Text();
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_EQ(report->problems[0].what, "chunk " + b);
  EXPECT_EQ(report->removed, 1);
  // Repair takes the damaged copy out and cannot remake it: the chunk is gone until a run that
  // reads b.bin brings it back.
  EXPECT_TRUE(base::Is(mine->GetChunk(Background(), b).error(), ErrNotFound));
  Write("src/b.bin", SeededRandomBytes(100000, 2), 1'700'000'001'000'000'000);
  o.parent = ParentInMemory(std::make_shared<Manifest>(*second));
  auto third = backup::Run(Background(), o);
  ASSERT_TRUE(third) << third.error().Text();
  report = Check(Background(), *mine, cipher_, {.read_data = true, .repair = true});
  ASSERT_TRUE(report);
  // The second snapshot names the same chunks as the third: every one of them is whole again.
  EXPECT_TRUE(report->problems.empty()) << report->problems[0].what;
  Restored done = Restore(Background(), {.store = mine.get(),
                                         .cipher = &cipher_,
                                         .manifest = &*third,
                                         .destination = Path("dest")});
  EXPECT_TRUE(done.result.errors.empty());
  EXPECT_EQ(Files(Path("dest") + Path("src")), Files(Path("src")));
}

TEST_F(HTTPStoreTest, StatusesBecomeTheStoresErrors) {
  auto store = ServedStore(17, "10.0.0.17");
  EXPECT_TRUE(base::Is(store->GetSnapshot(Background(), "1-abcd").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store->GetChunk(Background(), std::string(64, 'a')).error(), ErrNotFound));
  // The steps from here build on each other: this snapshot has to exist for the clash of names and
  // the lock below.
  ASSERT_TRUE(store->PutSnapshot(Background(), "1-abcd", base::AsBytes("s"), base::AsBytes("m")));
  EXPECT_TRUE(base::Is(
      store->PutSnapshot(Background(), "1-abcd", base::AsBytes("s"), base::AsBytes("m")).error(),
      ErrExists));
  const auto locked = store->DeleteSnapshot(Background(), "1-abcd");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), ErrLocked));
  // ErrLocked comes back with its own text, without the prefix that other failures get.
  EXPECT_EQ(locked.error().Text(), "the backup is locked and cannot be deleted yet");
  EXPECT_EQ(store->Missing(Background(), {"XYZ"}).error().Text(), "backup store: bad chunk id");
  const std::string absent(64, 'b');
  // The refs name a chunk that the store lacks, so the commit is refused until PutChunk brings it;
  // then the same commit goes through.
  ASSERT_TRUE(store->PutRefs(Background(), "2-abcd", {*ParseChunkID(absent)}));
  EXPECT_TRUE(base::Is(
      store->PutSnapshot(Background(), "2-abcd", base::AsBytes("s"), base::AsBytes("m")).error(),
      ErrChunksMissing));
  EXPECT_TRUE(base::Is(store->TakeOutDamaged(Background(), absent, "00").error(), ErrNotFound));
  ASSERT_TRUE(store->PutChunk(Background(), absent, base::AsBytes("blob")));
  ASSERT_TRUE(store->PutSnapshot(Background(), "2-abcd", base::AsBytes("s"), base::AsBytes("m")));
  // The chunk is there now, but 00 is not the digest of its copy, so the answer changes from not
  // found to a refusal.
  EXPECT_TRUE(base::Is(store->TakeOutDamaged(Background(), absent, "00").error(), ErrExists));
  auto stranger = ServedStore(17, "10.0.0.99");
  EXPECT_EQ(stranger->Snapshots(Background()).error().Text(),
            "backup store: this address does not belong to that device");
}

TEST_F(HTTPStoreTest, RequestsAsTheProtocolWantsThem) {
  // An answer from something that is no store: HTML in place of the protocol's JSON, so the error
  // text is made of method, URL and status.
  Canned peer{.answer =
                  "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n"
                  "Content-Length: 13\r\n\r\n<html></html>"};
  Wire wire([&](std::shared_ptr<base::Stream> s) { peer.Serve(s); });
  auto client = std::make_shared<HTTPClient>(wire.Dial());
  HTTPStore store("http://100.64.0.7:41822///", 17, client);

  EXPECT_EQ(store.Missing(Background(), {std::string(64, 'a')}).error().Text(),
            "backup store: POST http://100.64.0.7:41822/b/17/missing: 502");
  const Digest id = *ParseChunkID(std::string(64, 'b'));
  (void)store.PutRefs(Background(), "1-abcd", {id, id});
  (void)store.Prune(Background(), {});
  std::lock_guard lock(peer.mu);
  // The peer closes after one answer, so the second and third requests first meet a closed
  // connection and are sent again on a new one; each is recorded once.
  ASSERT_EQ(peer.requests.size(), 3u);
  EXPECT_TRUE(peer.requests[0].starts_with("POST /b/17/missing HTTP/1.1\r\n"));
  EXPECT_TRUE(peer.requests[0].ends_with("\r\n\r\n[\"" + std::string(64, 'a') + "\"]"));
  EXPECT_TRUE(peer.requests[1].starts_with("PUT /b/17/refs/1-abcd HTTP/1.1\r\n"));
  // Two equal ids shrink to one of 32 bytes.
  EXPECT_NE(peer.requests[1].find("Content-Length: 32\r\n"), std::string::npos);
  EXPECT_TRUE(peer.requests[2].starts_with("POST /b/17/prune HTTP/1.1\r\n"));
  EXPECT_NE(peer.requests[2].find("Content-Length: 0\r\n"), std::string::npos);
}

// A reply of 200 that is not the protocol's record says so.
TEST_F(HTTPStoreTest, AnAnswerOutsideTheProtocolSaysSo) {
  // Valid JSON, but an object where a list of ids is due.
  Canned peer{.answer =
                  "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                  "Content-Length: 8\r\n\r\n{\"a\": 1}"};
  Wire wire([&](std::shared_ptr<base::Stream> s) { peer.Serve(s); });
  HTTPStore store("http://100.64.0.7:41822", 17, std::make_shared<HTTPClient>(wire.Dial()));
  EXPECT_THAT(store.Missing(Background(), {std::string(64, 'a')}).error().Text(),
              testing::StartsWith("backup store: it answered something other than the store "
                                  "protocol ("));
}

TEST_F(HTTPStoreTest, ServerErrorTextsAndCancellation) {
  // The object is 24 bytes and the two newlines make 26; blank space after the JSON does not
  // disturb the parser.
  Canned failing{.answer =
                     "HTTP/1.1 500 Internal Server Error\r\nContent-Type: "
                     "application/json\r\nContent-Length: 26\r\n\r\n"
                     "{\"error\":\"bad chunk id\"}\n\n"};
  Wire wire([&](std::shared_ptr<base::Stream> s) { failing.Serve(s); });
  HTTPStore store("http://100.64.0.7:41822", 17, std::make_shared<HTTPClient>(wire.Dial()));
  EXPECT_EQ(store.Snapshots(Background()).error().Text(), "backup store: bad chunk id");

  Canned silent;
  Wire quiet([&](std::shared_ptr<base::Stream> s) { silent.Serve(s); });
  HTTPStore waiting("http://100.64.0.7:41822", 17, std::make_shared<HTTPClient>(quiet.Dial()));
  auto [ctx, cancel] = base::WithCancel(Background());
  // Cancels once the peer has the whole request, so the context ends while the client waits for
  // the answer and not before it dials.
  auto canceller = base::StartTask("test cancel", [&silent, cancel = cancel] {
    for (;;) {
      {
        std::lock_guard lock(silent.mu);
        if (!silent.requests.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    cancel();
  });
  auto r = waiting.Snapshots(ctx);
  // Waited for before the assertions, since a failing one leaves the test while the task might
  // still use silent.
  canceller.Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "backup store: context canceled");
}

// A store that keeps quiet (asleep, or stuck) fails the exchange at the client's limit,
// wherever the exchange stands: before the answer, inside its body, or while the request is
// still being written to a store that no longer reads.
TEST_F(HTTPStoreTest, AStoreThatKeepsQuietFailsAtTheLimit) {
  Canned silent;
  // Promises 100 bytes, sends one and holds the connection open, so the client waits inside the
  // body.
  Canned cut_short{.answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[", .hold = true};
  struct Case {
    std::string name;
    Wire::ServeFn serve;
  } cases[] = {
      {"no answer", [&](std::shared_ptr<base::Stream> s) { silent.Serve(s); }},
      {"half an answer", [&](std::shared_ptr<base::Stream> s) { cut_short.Serve(s); }},
      {"nothing read", [](std::shared_ptr<base::Stream>) {}},  // the far end stays open
  };
  // 16 MiB is far more than a socket pair buffers by default, so with no reader the write blocks
  // partway.
  const base::Bytes blob = SeededRandomBytes(16 << 20, 3);
  for (auto& c : cases) {
    Wire wire(c.serve);
    HTTPStore store("http://100.64.0.7:41822", 17,
                    std::make_shared<HTTPClient>(wire.Dial(), nullptr, HTTPLimits{.answer = 300ms}));
    // One PutChunk suits all three cases: the first two peers read the body to its end before they
    // fall silent, the third leaves the client stuck in the write.
    auto r = store.PutChunk(Background(), std::string(64, 'a'), blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrNoAnswer)) << c.name;
    EXPECT_EQ(r.error().Text(), "backup store: no answer for 300ms") << c.name;
    EXPECT_EQ(wire.Dialled().size(), 1u) << c.name << ": a quiet store is not asked again";
  }

  // A run over such a store fails with that error instead of waiting for ever.
  Write("src/a.txt", "alpha");
  Wire wire([&](std::shared_ptr<base::Stream> s) { silent.Serve(s); });
  HTTPStore store("http://100.64.0.7:41822", 17,
                  std::make_shared<HTTPClient>(wire.Dial(), nullptr, HTTPLimits{.answer = 300ms}));
  auto m = backup::Run(Background(), {.store = &store, .cipher = &cipher_, .roots = {Path("src")}});
  ASSERT_FALSE(m);
  // The error keeps its kind on the way up through the store and the run.
  EXPECT_TRUE(base::Is(m.error(), ErrNoAnswer)) << m.error().Text();
}

}  // namespace
}  // namespace tarn::backup
