// Taking a connection from a listener without blocking: accept4 with the
// new socket non-blocking and close-on-exec from the start, put on the event
// loop that is to serve it.
#pragma once

#include "server/asio.h"

namespace messim::server {

// The next waiting connection of `listener` (a non-blocking one), its socket
// on `loop` and `peer` its address; asio::error::would_block in `ec` when
// none waits. The socket is close-on-exec from the start, so no program
// started meanwhile inherits it.
asio::ip::tcp::socket accept_nonblocking(asio::ip::tcp::acceptor& listener, asio::io_context& loop,
                                         asio::ip::tcp::endpoint& peer, asio::error_code& ec);

}  // namespace messim::server
