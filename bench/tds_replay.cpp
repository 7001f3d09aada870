// The least a TDS server can do for one full station call: one thread, one
// epoll, and for every request message that arrives on a connection the next
// of a recorded list of answers, byte for byte (the last one again for any
// request after them; an ATTENTION gets the answer recorded for one). No
// login check, no SQL, no log. bench/messim_floor.py records the answers from messim and builds and
// runs this beside it, so that messim's CPU per call can be set against what
// the exchange alone costs the kernel. Not a server: it trusts its client.
//
//   tds_replay ANSWERS_FILE [any]   prints "listening on PORT", serves until
//                                   killed; on 127.0.0.1, or with "any" on every
//                                   address (peers outside loopback closed)
// ANSWERS_FILE: for each answer the request's packet type (1 byte), a 4-byte
// little-endian length, then the answer's bytes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr unsigned char kAttention = 6;

struct Answer {
    unsigned char request_type;
    std::string bytes;
};

struct Connection {
    std::size_t next_answer = 0;
    std::vector<unsigned char> pending;  // bytes of a message not yet whole
};

// The types of the whole messages (a packet with the end-of-message status
// bit ends one) at the front of `bytes`, which loses them; what follows stays.
std::vector<unsigned char> take_messages(std::vector<unsigned char>& bytes) {
    std::vector<unsigned char> messages;
    std::size_t at = 0, used = 0;
    while (bytes.size() - at >= 8) {
        std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (length < 8 || bytes.size() - at < length) break;
        bool last = bytes[at + 1] & 0x01;
        unsigned char type = bytes[at];
        at += length;
        if (last) {
            messages.push_back(type);
            used = at;
        }
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
    return messages;
}

}  // namespace

int main(int argc, char** argv) {
    // "any" listens on every address, for stations spread over loopback
    // addresses; a peer from outside loopback is then closed at once.
    bool any_address = argc == 3 && std::string(argv[2]) == "any";
    if (argc != 2 && !any_address) {
        std::fprintf(stderr, "usage: tds_replay ANSWERS_FILE [any]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Answer> answers;  // to the requests in order, ATTENTION apart
    std::string attention_answer;
    for (std::size_t at = 0; at + 5 <= all.size();) {
        unsigned char type = all[at++];
        std::uint32_t n = all[at] | (all[at + 1] << 8) | (all[at + 2] << 16) | (std::uint32_t{all[at + 3]} << 24);
        std::string bytes(reinterpret_cast<const char*>(all.data() + at + 4), n);
        at += 4 + n;
        if (type == kAttention) {
            attention_answer = std::move(bytes);
        } else {
            answers.push_back(Answer{type, std::move(bytes)});
        }
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit it on Linux: no setsockopt per connection.
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(any_address ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("tds_replay");
        return 1;
    }
    std::printf("listening on %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    int epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    std::unordered_map<int, Connection> connections;
    std::vector<epoll_event> ready(256);
    unsigned char buffer[8192];
    for (;;) {
        int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                sockaddr_in peer{};
                for (int client; (length = sizeof peer, client = accept4(listener, reinterpret_cast<sockaddr*>(&peer),
                                                                         &length, SOCK_NONBLOCK)) >= 0;) {
                    if (ntohl(peer.sin_addr.s_addr) >> 24 != 127) {
                        close(client);
                        continue;
                    }
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = client;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &e);
                    connections[client];
                }
                continue;
            }
            Connection& c = connections[fd];
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                close(fd);  // leaves the epoll set with its last descriptor
                connections.erase(fd);
                continue;
            }
            c.pending.insert(c.pending.end(), buffer, buffer + got);
            for (unsigned char type : take_messages(c.pending)) {
                if (answers.empty()) break;
                const std::string& a = type == kAttention
                                           ? attention_answer
                                           : answers[std::min(c.next_answer++, answers.size() - 1)].bytes;
                send(fd, a.data(), a.size(), MSG_NOSIGNAL);
            }
        }
    }
}
