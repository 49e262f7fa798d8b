/*
 * Checks range parsing by itself, then the download route over HTTP with a real server and client.
 * The Downloads fixture writes its files before it starts the server on their folder, and bytes_
 * holds the expected content of the large one. The fault test posts a fault through the test
 * interface, downloads twice, and expects the first answer to be changed and the second to be
 * whole.
 */
#include <gtest/gtest.h>

#include "internal/base/temp_dir_test.h"
#include "internal/control/http_client.h"
#include "tools/control/download_files.h"
#include "tools/control/testing.h"

namespace tarn::controlserver {
namespace {

namespace ts = testing;

TEST(DownloadRanges, Parse) {
  struct Case {
    std::string_view header;
    RangeAsk::Kind kind;
    uint64_t first = 0;
    uint64_t last = 0;
  };
  // The file has 10 bytes, so 9 is the last valid offset: "8-100" is cut to 9, while "10-" starts
  // one past the end and cannot be satisfied.
  const Case cases[] = {
      {"", RangeAsk::kWhole},
      {"bytes=0-", RangeAsk::kPart, 0, 9},
      {"bytes=3-", RangeAsk::kPart, 3, 9},
      {"bytes=2-4", RangeAsk::kPart, 2, 4},
      {"bytes=8-100", RangeAsk::kPart, 8, 9},
      {"bytes=-3", RangeAsk::kPart, 7, 9},
      {"bytes=-30", RangeAsk::kPart, 0, 9},
      {" bytes= 9 - 9 ", RangeAsk::kPart, 9, 9},
      {"bytes=10-", RangeAsk::kUnsatisfiable},
      {"bytes=-0", RangeAsk::kUnsatisfiable},
      {"bytes=5-2", RangeAsk::kWhole},
      {"bytes=0-1,3-4", RangeAsk::kWhole},
      {"items=0-1", RangeAsk::kWhole},
      {"bytes=x-", RangeAsk::kWhole},
      {"bytes=3", RangeAsk::kWhole},
  };
  for (const Case& c : cases) {
    const RangeAsk got = ParseRange(c.header, 10);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    // The other kinds leave the range at its defaults, so there is nothing to compare.
    if (c.kind == RangeAsk::kPart) {
      EXPECT_EQ(got.range.first, c.first) << c.header;
      EXPECT_EQ(got.range.last, c.last) << c.header;
    }
  }
  // An empty file has no byte 0, so even the widest open range is unsatisfiable, not a part of
  // length 0.
  EXPECT_EQ(ParseRange("bytes=0-", 0).kind, RangeAsk::kUnsatisfiable);
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the i / 256 term the pattern would repeat every 256 bytes and hide a read that is
    // off by that much. With it, byte 0 is 0 and byte 256 is 1.
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(i * 13 + i / 256);
    // Each stream is a temporary that closes at the end of its statement, so the content is on
    // disk before the server starts.
    std::ofstream(folder_.Path() / "NexlorTarn-Setup.exe", std::ios::binary) << bytes_;
    std::ofstream(folder_.Path() / "My Setup.exe", std::ios::binary) << "spaced";
    std::ofstream(folder_.Path() / "latest.json") << R"({"version":"9.0.0"})";
    std::ofstream(folder_.Path() / ".hidden") << "no";
    // A real file beside the folder: if a name could climb out, the request would find it and
    // answer 200, so a 404 proves the name was refused.
    std::ofstream(folder_.Path().parent_path() / "outside.json") << "no";
    server_ = ts::StartServer({"--downloads", folder_.Path().string()});
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // The file lies outside folder_, so it has to be removed by name.
    std::filesystem::remove(folder_.Path().parent_path() / "outside.json");
  }

  // An empty range sends no Range header at all, which is the plain download.
  base::Result<control::HttpReply> Get(const std::string& path, const std::string& range = "") {
    control::HttpCall call{.method = "GET", .url = server_->URL() + path};
    if (!range.empty()) call.headers.emplace_back("Range", range);
    return http_.Send(base::Context::Background(), call);
  }

  base::TempDir folder_;
  // Long enough to need several calls of FileBody::Next: four pieces of 65536 bytes and a last one
  // of 37856.
  std::string bytes_ = std::string(300000, '\0');
  std::unique_ptr<ControlServer> server_;
  control::HttpClient http_{control::HttpOptions{}};
};

TEST_F(Downloads, ServesFilesAndRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::string size = std::to_string(bytes_.size());
  const Case cases[] = {
      {"", 200, "", bytes_},
      {"bytes=100000-", 206, "bytes 100000-299999/" + size, bytes_.substr(100000)},
      {"bytes=5-9", 206, "bytes 5-9/" + size, bytes_.substr(5, 5)},
      {"bytes=-4", 206, "bytes 299996-299999/" + size, bytes_.substr(299996)},
      {"bytes=300000-", 416, "bytes */" + size, ""},
      {"bytes=9-5", 200, "", bytes_},
  };
  for (const Case& c : cases) {
    auto reply = Get("/download/NexlorTarn-Setup.exe", c.range);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->code, c.status) << c.range;
    EXPECT_EQ(reply->Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(reply->Header("Accept-Ranges"), "bytes");
    // Compared inside EXPECT_TRUE so that a mismatch prints the length and not 300000 raw bytes.
    EXPECT_TRUE(reply->body == c.body) << c.range << ": " << reply->body.size() << " bytes";
  }
  auto feed = Get("/download/latest.json");
  ASSERT_TRUE(feed.has_value());
  EXPECT_EQ(feed->body, R"({"version":"9.0.0"})");
  EXPECT_EQ(feed->Header("Content-Type"), "application/json");
  auto spaced = Get("/download/My%20Setup.exe");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->body, "spaced");
}

TEST_F(Downloads, NamesStayInTheFolder) {
  // The first two decode to "../outside.json" and are refused for the leading dot, as ".hidden"
  // is. "missing.exe" is a valid name that fails at open, and "bad%2" ends inside its escape.
  for (const char* path : {"/download/..%2Foutside.json", "/download/%2e%2e%2Foutside.json",
                           "/download/.hidden", "/download/missing.exe", "/download/bad%2"}) {
    auto reply = Get(path);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->code, 404) << path;
  }
}

// Takes the body piece by piece, as a download does.
struct Collect : control::HttpBodySink {
  std::string body;
  base::Result<void> Head(const control::HttpReply&) override { return {}; }
  // What arrived before a broken transfer stays in body, although Send then returns an error
  // without a reply to read it from.
  base::Result<void> Body(std::string_view piece) override {
    body += piece;
    return {};
  }
};

TEST_F(Downloads, TheTestInterfaceBreaksTheNextDownloads) {
  std::string inverted = bytes_;
  for (char& c : inverted) c = static_cast<char>(~c);
  struct Case {
    const char* name;
    TestDownload fault;
    std::string range;
    bool whole;  // the transfer ends normally
    std::string body;
  };
  // cut_after counts the bytes of this answer, not the offset in the file: with "bytes=100-" and a
  // cut at 10, bytes 100 to 109 arrive. In "slow", a tenth of the rate is 104857 bytes, so the 64
  // KiB piece stays the smaller bound and 100000 bytes take two paced pieces.
  const Case cases[] = {
      {"cut", {.cut_after = 70000}, "", false, bytes_.substr(0, 70000)},
      {"cut a range", {.cut_after = 10}, "bytes=100-", false, bytes_.substr(100, 10)},
      {"wrong", {.wrong = true}, "", true, inverted},
      {"range ignored", {.ignore_range = true}, "bytes=100-", true, bytes_},
      {"paused", {.pause_after = 1000, .pause_ms = 50}, "", true, bytes_},
      {"slow", {.bytes_per_second = 1 << 20}, "bytes=200000-", true, bytes_.substr(200000)},
  };
  // Taken by value because the table is const and the file name is filled in for each case.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.fault.file = "NexlorTarn-Setup.exe";
    EXPECT_EQ(ts::Call(*server_, "POST", "/test/download", c.fault).code, 200);
    Collect sink;
    control::HttpCall call{
        .method = "GET", .url = server_->URL() + "/download/NexlorTarn-Setup.exe", .sink = &sink};
    if (!c.range.empty()) call.headers.emplace_back("Range", c.range);
    auto reply = http_.Send(base::Context::Background(), call);
    // A cut answer ends before the length it announced, so the client reports an error; the other
    // faults keep the length and end normally.
    EXPECT_EQ(reply.has_value(), c.whole);
    EXPECT_TRUE(sink.body == c.body) << sink.body.size() << " bytes";
    // The fault was for one download only.
    auto next = Get("/download/NexlorTarn-Setup.exe");
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->body == bytes_);
  }
}

TEST(DownloadsOff, WithoutAFolderThereIsNoFeed) {
  // Without the flag the install step adds no download route, so the 404 comes without a file
  // being looked for.
  auto server = ts::StartServer();
  ASSERT_NE(server, nullptr);
  control::HttpClient http{control::HttpOptions{}};
  auto reply = http.Send(base::Context::Background(),
                         {.method = "GET", .url = server->URL() + "/download/latest.json"});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->code, 404);
}

}  // namespace
}  // namespace tarn::controlserver
