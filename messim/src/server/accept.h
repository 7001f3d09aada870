// Taking a connection from a listener without blocking: accept4 with the
// new socket non-blocking from the start, put on the event loop that is to
// serve it.
#pragma once

#include "server/asio.h"

namespace messim::server {

// The next waiting connection of `listener` (a non-blocking one), its socket
// on `loop` and `peer` its address; asio::error::would_block in `ec` when
// none waits. Asio is told the socket is non-blocking already, so that its
// first read doesn't ask the kernel again.
asio::ip::tcp::socket accept_nonblocking(asio::ip::tcp::acceptor& listener, asio::io_context& loop,
                                         asio::ip::tcp::endpoint& peer, asio::error_code& ec);

}  // namespace messim::server
