// Chunked bodies read with the HTTP library's assertions on, as a build without NDEBUG (a
// debug or a fuzzing build) has them. This program is built apart from the libraries, so that
// the library's parser in it is compiled with them.
#undef NDEBUG

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <string>

#include "internal/httpserve/request_reading.h"

namespace tarn::httpserve {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// A caller that sends one byte at a time: each read hands out a single byte.
class ByteByByte {
 public:
  explicit ByteByByte(std::string data) : data_(std::move(data)) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (at_ == data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    return boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data() + at_++, 1));
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

constexpr std::string_view kHead =
    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

// Reads a chunked request that comes byte by byte: the error, and the body in `read`.
beast::error_code ReadByteByByte(std::string sent, std::string& read) {
  ByteByByte caller(std::move(sent));
  beast::flat_buffer buffer(kMaxHeaderBytes);
  http::request_parser<http::string_body> parser;
  beast::error_code ec;
  http::read_header(caller, buffer, parser, ec);
  while (!ec && !parser.is_done()) ReadBodySome(caller, buffer, parser, ec);
  read = parser.get().body();
  return ec;
}

TEST(CheckedChunkedReadTest, AChunkedBodySentByteByByteIsReadWhole) {
  const struct {
    std::string label;
    std::string body;  // as sent
    std::string read;  // as read
  } cases[] = {
      {"an empty body", "0\r\n\r\n", ""},
      {"an empty body with a trailer", "0\r\nX-Sum: 1\r\n\r\n", ""},
      {"an empty body with an extension", "0;a=b\r\n\r\n", ""},
      {"one chunk", "3\r\nabc\r\n0\r\n\r\n", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The next request follows at once: the read takes nothing of it.
    std::string read;
    const beast::error_code ec = ReadByteByByte(std::string(kHead) + c.body + "GET /", read);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(read, c.read);
  }
}

TEST(CheckedChunkedReadTest, AChunkedBodyCutShortIsAPartialMessage) {
  std::string read;
  EXPECT_EQ(ReadByteByByte(std::string(kHead) + "0\r\n\r", read), http::error::partial_message);
}

// What the reading above keeps the parser from: the library's own read aborts.
TEST(CheckedChunkedReadTest, TheLibrarysOwnReadAbortsOnAnEmptyBodyByteByByte) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ByteByByte caller(std::string(kHead) + "0\r\n\r\n");
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        beast::error_code ec;
        http::read(caller, buffer, parser, ec);
      },
      "");
}

}  // namespace
}  // namespace tarn::httpserve
