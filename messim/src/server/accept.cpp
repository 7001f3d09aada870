/*
 * Calls accept4 directly, so both flags are set in the call that creates the descriptor, then
 * hands it to an asio socket on `loop`. Failures come back in `ec` with an unopened socket.
 */
#include "server/accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace messim::server {

asio::ip::tcp::socket accept_nonblocking(asio::ip::tcp::acceptor& listener, asio::io_context& loop,
                                         asio::ip::tcp::endpoint& peer, asio::error_code& ec) {
    asio::ip::tcp::socket socket(loop);
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    int fd = ::accept4(listener.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        ec = asio::error_code(errno == EWOULDBLOCK ? EAGAIN : errno, asio::error::get_system_category());
        return socket;
    }
    peer.resize(length);
    // On success the socket owns `fd`; on failure it doesn't, so `fd` is closed below.
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return socket;
    }
    ec.clear();
    return socket;
}

}  // namespace messim::server
