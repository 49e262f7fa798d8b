#include <gmock/gmock.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "internal/backup/server.h"
#include "internal/backup/tree_test.h"
#include "internal/base/fd_stream.h"
#include "internal/base/task.h"

namespace tarn::backup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAsk = "POST /b/17/missing HTTP/1.1\r\nHost: s\r\nContent-Length: 2\r\n\r\n";

// One connection to the store service, served on a task of its own with the test's context.
class ServedConnTest : public TreeTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(ServerConfig{
        .root = Path("base"),
        .auth = [](const StoreRequest&, uint32_t) -> std::optional<std::string> { return "PC"; },
        .clock = &clock_,
        .memory_body = 0});  // every body in a file, where the test sees it arrive
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = base::NewSocketStream(fds[0]);
    auto far = base::NewSocketStream(fds[1]);
    task_ = base::StartTask("served conn", [this, far] {
      server_->ServeConn(serving_.first, {far, "10.0.0.17"});
    });
    // One whole request first, so the connection waits for its next one (the header timer).
    Send(std::string(kAsk) + "[]");
    EXPECT_THAT(ReadAll(), testing::StartsWith("HTTP/1.1 200"));
    ASSERT_TRUE(clock_.AwaitPending(1));
  }
  void TearDown() override {
    serving_.second();
    client_->Close();
    task_.Wait();
  }

  void Send(std::string_view s) { ASSERT_TRUE(client_->Write(base::AsBytes(s))); }
  // What arrives until the answer's body (of the Content-Length it names) is complete, or the
  // connection ends.
  std::string ReadAll() {
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      if (AnswerIsWhole(got)) return got;
      auto n = client_->Read(buf);
      if (!n || *n == 0) return got;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  }
  // Sends a request whose body is still coming and waits until the service reads that body
  // into its temporary file of the base folder (only the body's timer runs).
  void StartRequest() {
    Send(std::string(kAsk) + "[");
    for (int i = 0; i < 2000 && !ReadingABody(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ReadingABody());
    ASSERT_EQ(clock_.Pending(), 1u);
  }
  bool ReadingABody() const {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec);
      // A file, not the folder of a source that a store holds open.
      if (!ec && target.string().starts_with(Path("base")) &&
          std::filesystem::is_regular_file(fd.path(), ec)) {
        return true;
      }
    }
    return false;
  }

  base::FakeClock clock_{base::RealClock().Now()};
  std::unique_ptr<Server> server_;
  std::pair<base::Context, base::CancelFn> serving_ = base::WithCancel(Background());
  std::shared_ptr<base::Stream> client_;
  base::Task task_;
};

TEST_F(ServedConnTest, AnIdleConnectionEndsWhenTheServiceStops) {
  serving_.second();
  EXPECT_EQ(ReadAll(), "");
}

TEST_F(ServedConnTest, ARequestInProgressMayFinishWithinTheGrace) {
  StartRequest();
  serving_.second();
  ASSERT_TRUE(clock_.AwaitPending(2));  // the grace runs, besides the body's time limit
  clock_.Advance(2s);
  Send("]");
  EXPECT_THAT(ReadAll(), testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(ReadAll(), "");  // and then the connection ends
}

TEST_F(ServedConnTest, ARequestStillInProgressAfterTheGraceIsCut) {
  StartRequest();
  serving_.second();
  ASSERT_TRUE(clock_.AwaitPending(2));
  clock_.Advance(3s);
  EXPECT_EQ(ReadAll(), "");
}

}  // namespace
}  // namespace tarn::backup
