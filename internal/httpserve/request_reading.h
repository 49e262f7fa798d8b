// Reading requests with the HTTP library's parser within what the library can hold. It keeps
// a field in at most 65,533 bytes and throws on a longer one, so a server bounds a request's
// line and headers to kMaxHeaderBytes, and its read buffer (which a chunked body's trailer
// must fit in whole) to the same, neither of which leaves room for such a field.
//
// Its parser, built with assertions on, also aborts on the last chunk of a chunked body
// handed to it a byte at a time. Every chunked body that is not complete yet has at least
// kChunkedRest bytes still to come ("0\r\n\r\n" at the least), so a body is handed to the
// parser only when that many are in or the body is known: the wait never asks for a byte
// beyond the request, and the parser never sees that case.
//
// Templates on the library's streams and parsers; each call belongs to one connection's
// reading thread or strand.
#pragma once

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn::httpserve {

inline constexpr uint32_t kMaxHeaderBytes = 64 << 10;
inline constexpr size_t kChunkedRest = 5;

// The status that answers a request the parser refused: 431 for a line, header or trailer
// past its limit, 400 for one that is not HTTP; 0 for an end, reset or time-out of the
// connection, which is not answered.
inline int RefusalStatus(const boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
  return 400;
}

// Whether the Transfer-Encoding fields, read as one list, name chunked last and only there,
// with nothing the grammar of codings does not allow. The parser stops reading the list at the
// first character it does not expect and takes what it read so far, so that "chunked;x, gzip"
// would be chunked to it and gzip to a proxy in front; the list is read here in whole.
template <class Fields>
bool EndsInChunkedOnly(const Fields& head) {
  namespace http = boost::beast::http;
  const auto is_token = [](std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
      const char lower = static_cast<char>(c | 0x20);
      return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z') ||
             std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
  };
  const auto trimmed = [](std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string_view();
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
  };
  bool chunked_last = false;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string_view element = trimmed(rest.substr(0, comma));
      if (!element.empty()) {
        const std::string_view name = trimmed(element.substr(0, element.find(';')));
        if (!is_token(name) || chunked_last) return false;
        chunked_last = boost::beast::iequals(name, "chunked");
        if (chunked_last && name.size() != element.size()) return false;  // it takes no parameter
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return chunked_last;
}

// Whether a request's head frames its body in a way the server does not take: with a
// Transfer-Encoding whose last coding is not chunked, the body's end cannot be told, and with
// both Transfer-Encoding and Content-Length, a proxy in front may have read another length.
// Such a request is answered 400 and its connection ends, since what follows the head could
// otherwise be read as a request of its own.
template <class Parser>
bool BadFraming(const Parser& parser) {
  namespace http = boost::beast::http;
  const auto& head = parser.get();
  if (head.count(http::field::transfer_encoding) == 0) return false;
  return !parser.chunked() || !EndsInChunkedOnly(head) ||
         head.count(http::field::content_length) > 0;
}

// Whether the buffer holds a whole request head already (one sent behind another): the
// connection then has work, and is neither idle nor waiting for its caller. Asked at the start
// of a request, when what the buffer holds is the next request's.
inline bool HoldsWholeHead(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  const std::string_view held(static_cast<const char*>(data.data()), data.size());
  return held.find("\r\n\r\n") != std::string_view::npos;
}

// Whether the parser may be given what the buffer holds now.
template <class Parser>
bool ReadyToParse(const Parser& parser, const boost::beast::flat_buffer& buffer) {
  return !parser.is_header_done() || !parser.chunked() || parser.is_done() ||
         buffer.size() >= kChunkedRest;
}

// One step of a body, as the library's read_some takes it: the bytes the parser took.
template <class SyncReadStream, class Parser>
size_t ReadBodySome(SyncReadStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                    boost::beast::error_code& ec) {
  ec = {};
  while (!ReadyToParse(parser, buffer)) {
    const size_t n = stream.read_some(buffer.prepare(kChunkedRest - buffer.size()), ec);
    buffer.commit(n);
    if (ec == boost::asio::error::eof) ec = boost::beast::http::error::partial_message;
    if (ec) return 0;
  }
  return boost::beast::http::read_some(stream, buffer, parser, ec);
}

}  // namespace tarn::httpserve
