// Boost.Beast's synchronous HTTP reading and writing over a base::Stream: the store protocol
// runs on whatever stream carries it (a system socket, a connection of the mesh's own network
// stack), so the HTTP code never touches a socket itself. A stream's own error is kept for the
// caller, since Beast sees only an error code.
//
// One thread reads and one writes at a time, as for the stream beneath.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/stream.h"

namespace tarn::backup {

class BeastStream {
 public:
  explicit BeastStream(base::Stream& stream) : stream_(stream) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      auto n = stream_.Read({static_cast<uint8_t*>(b.data()), b.size()});
      if (!n) {
        error_ = n.error();
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (auto r = stream_.Write({static_cast<const uint8_t*>(b.data()), b.size()}); !r) {
        error_ = r.error();
        ec = boost::asio::error::connection_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The stream's own error behind the last failed call, if it failed there.
  const std::optional<base::Error>& StreamError() const { return error_; }

 private:
  base::Stream& stream_;
  std::optional<base::Error> error_;
};

// Closes the stream when the context ends, for as long as it lives: the way a context ends an
// exchange that blocks in the stream.
class CloseOnDone {
 public:
  CloseOnDone(const base::Context& ctx, std::shared_ptr<base::Stream> stream) : ctx_(ctx) {
    id_ = ctx_.OnDone([stream] { stream->Close(); });
  }
  ~CloseOnDone() { ctx_.RemoveOnDone(id_); }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;

 private:
  base::Context ctx_;
  uint64_t id_ = 0;
};

}  // namespace tarn::backup
