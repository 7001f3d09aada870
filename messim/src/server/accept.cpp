#include "server/accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace messim::server {
namespace {

// Asio keeps whether it has made a socket non-blocking in the socket's
// implementation, out of reach but through this (a pointer to a protected
// member, taken in a derived class, may be applied to any socket).
struct SocketState : asio::ip::tcp::socket {
    static void mark_non_blocking(asio::ip::tcp::socket& socket) {
        auto impl = &SocketState::impl_;
        (socket.*impl).get_implementation().state_ |= asio::detail::socket_ops::internal_non_blocking;
    }
};

}  // namespace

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
    socket.assign(peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return socket;
    }
    SocketState::mark_non_blocking(socket);
    ec.clear();
    return socket;
}

}  // namespace messim::server
