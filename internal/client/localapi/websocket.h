// A WebSocket on a connection of the local API's server, as a byte stream: each Write goes
// out as one binary message, and what the other side sends, in messages of any kind, is read
// as one stream of bytes. The socket stays on the server's I/O thread, where every operation
// runs, so that a read and a write from two tasks may be under way at once; the stream keeps
// that thread running until it is closed. Used by the server only (server.cpp).
//
// Thread-safety: as base::Stream.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace tarn::client {

// Answers the WebSocket handshake of `request` on the stream, which it takes. `owner` is
// kept as long as the WebSocket lives (the server that runs `io`).
base::Result<std::shared_ptr<base::Stream>> AcceptWebSocket(
    boost::beast::tcp_stream stream,
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    boost::asio::io_context& io, std::shared_ptr<void> owner);

}  // namespace tarn::client
