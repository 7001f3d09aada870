// A blocking TDS client for the server tests: sends messages as packets and
// reads whole replies back into tokens. Every read has a deadline, so a
// server that fails to answer fails the test instead of hanging it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "protocol/packet.h"
#include "protocol/prelogin.h"
#include "server/asio.h"
#include "tds_builders.h"
#include "text/charset.h"

namespace messim::testing {

using protocol::PacketType;

// One token of a reply, decoded as far as the tests need.
struct Tok {
    std::uint8_t type = 0;
    int number = 0;             // ERROR/INFO number, ENVCHANGE type, RETURNSTATUS value
    std::uint16_t status = 0;   // DONE status
    std::uint64_t count = 0;    // DONE row count
    std::string text;           // message text, ENVCHANGE new value
    std::uint32_t version = 0;  // LOGINACK
    std::vector<std::variant<std::monostate, std::int64_t, std::string>> row;
};

struct Reply {
    std::vector<Tok> tokens;
    std::vector<std::size_t> packet_lengths;
    bool closed = false;  // the server closed the connection instead of answering

    std::vector<int> errors() const {
        std::vector<int> out;
        for (const auto& t : tokens) if (t.type == 0xAA) out.push_back(t.number);
        return out;
    }
    const Tok* first(std::uint8_t type) const {
        for (const auto& t : tokens) if (t.type == type) return &t;
        return nullptr;
    }
    std::vector<const Tok*> all(std::uint8_t type) const {
        std::vector<const Tok*> out;
        for (const auto& t : tokens) if (t.type == type) out.push_back(&t);
        return out;
    }
};

class TdsClient {
public:
    // Connects from `from` (another loopback address, to be a second client machine).
    explicit TdsClient(std::uint16_t port, const char* from = nullptr) : socket_(io_) {
        if (from != nullptr) {
            socket_.open(asio::ip::tcp::v4());
            socket_.bind({asio::ip::make_address(from), 0});
        }
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // A client on a socket already connected to the server (`fd`, which it
    // takes over).
    struct Adopt {};
    TdsClient(Adopt, int fd) : socket_(io_) { socket_.assign(asio::ip::tcp::v4(), fd); }

    // The client's end of the connection, as the server sees it.
    asio::ip::tcp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

    void send(PacketType type, const Bytes& payload, std::size_t packet_size = 4096) {
        send_raw(protocol::frame_message(type, payload, packet_size));
    }
    void send_raw(const Bytes& bytes) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }

    // Reads one whole reply message; `minor` tells how wide DONE counts are.
    Reply read(int minor = 4) {
        Reply r;
        Bytes payload;
        for (;;) {
            std::uint8_t header[8];
            if (!read_exact(header, 8)) {
                r.closed = true;
                return r;
            }
            std::size_t length = (header[2] << 8) | header[3];
            r.packet_lengths.push_back(length);
            Bytes body(length - 8);
            if (!read_exact(body.data(), body.size())) {
                r.closed = true;
                return r;
            }
            payload.insert(payload.end(), body.begin(), body.end());
            if (header[1] & protocol::kStatusEom) break;
        }
        raw_ = payload;
        parse(payload, minor, r);
        return r;
    }

    // True once the server has closed the connection (reads return EOF).
    // Anything still unread is skipped; false when the server keeps the
    // connection open for 10 s.
    bool closed_by_server() {
        std::uint8_t b[4096];
        for (int i = 0; i < 100000; ++i) {
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, 10000) <= 0) return false;
            if (::recv(socket_.native_handle(), b, sizeof b, 0) <= 0) return true;
        }
        return false;
    }

    // PRELOGIN (unless `prelogin` is false) and LOGIN7; the login's reply.
    Reply login(const LoginFields& f, bool prelogin = true) {
        if (prelogin) {
            send(PacketType::PreLogin, testing::prelogin(2));
            Reply pre = read();
            if (pre.closed) return pre;
        }
        minor_ = static_cast<int>((f.version >> 24) - 0x70);
        send(PacketType::Login7, login7(f));
        return read(minor_);
    }

    // LOGIN7 alone (as at TDS 7.0), its reply left to receive().
    void send_login(const LoginFields& f) {
        minor_ = static_cast<int>((f.version >> 24) - 0x70);
        send(PacketType::Login7, login7(f));
    }
    Reply receive() { return read(minor_); }

    Reply batch(const std::string& sql, std::size_t packet_size = 4096) {
        send(PacketType::SqlBatch, sql_batch(sql, minor_ >= 2), packet_size);
        return read(minor_);
    }

    const Bytes& raw() const { return raw_; }
    int minor() const { return minor_; }
    asio::ip::tcp::socket& socket() { return socket_; }

private:
    // Reads exactly n bytes, waiting at most 10 s for each piece (asio's own
    // blocking reads wait forever).
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            if (::poll(&fd, 1, 10000) <= 0) return false;
            ssize_t got = ::recv(socket_.native_handle(), p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    static void parse(const Bytes& b, int minor, Reply& r) {
        protocol::ByteReader in(b);
        struct Col { std::uint8_t type; };
        std::vector<Col> cols;
        auto b_varchar = [&](protocol::ByteReader& rd) {
            std::size_t n = rd.u8();
            return text::ucs2_to_utf8(rd.take(2 * n), 2 * n);
        };
        while (in.remaining() > 0) {
            Tok t;
            t.type = in.u8();
            switch (t.type) {
            case 0xAA: case 0xAB: {
                std::size_t len = in.u16le();
                protocol::ByteReader m(in.take(len), len);
                t.number = static_cast<int>(m.u32le());
                m.u8(); m.u8();
                std::size_t n = m.u16le();
                t.text = text::ucs2_to_utf8(m.take(2 * n), 2 * n);
                break;
            }
            case 0xAD: {
                std::size_t len = in.u16le();
                protocol::ByteReader m(in.take(len), len);
                m.u8();
                t.version = m.u32be();
                t.text = b_varchar(m);
                break;
            }
            case 0xE3: {
                std::size_t len = in.u16le();
                protocol::ByteReader m(in.take(len), len);
                t.number = m.u8();
                if (t.number != 7 && t.number != 8 && t.number != 9 && t.number != 10) t.text = b_varchar(m);
                break;
            }
            case 0xFD: case 0xFE: case 0xFF:
                t.status = in.u16le();
                in.u16le();
                t.count = minor >= 2 ? in.u64le() : in.u32le();
                break;
            case 0x79:
                t.number = static_cast<int>(in.u32le());
                break;
            case 0x81: {
                cols.clear();
                std::size_t n = in.u16le();
                for (std::size_t i = 0; i < n; ++i) {
                    in.skip(minor >= 2 ? 4 : 2);
                    in.u16le();
                    std::uint8_t type = in.u8();
                    if (type == 0x26) {
                        in.u8();
                    } else {
                        in.u16le();
                        if (minor >= 1) in.skip(5);
                    }
                    std::size_t name = in.u8();
                    in.skip(2 * name);
                    cols.push_back({type});
                }
                break;
            }
            case 0xD1:
                for (const Col& c : cols) {
                    if (c.type == 0x26) {
                        std::size_t n = in.u8();
                        if (n == 0) t.row.emplace_back();
                        else if (n == 4) t.row.emplace_back(static_cast<std::int64_t>(static_cast<std::int32_t>(in.u32le())));
                        else t.row.emplace_back(static_cast<std::int64_t>(in.u64le()));
                    } else {
                        std::size_t n = in.u16le();
                        if (n == 0xFFFF) { t.row.emplace_back(); continue; }
                        const std::uint8_t* p = in.take(n);
                        if (c.type == 0xE7) t.row.emplace_back(text::ucs2_to_utf8(p, n));
                        else t.row.emplace_back(std::string(reinterpret_cast<const char*>(p), n));
                    }
                }
                break;
            default: {
                // A PRELOGIN answer or something unknown: keep the rest whole.
                t.text.assign(reinterpret_cast<const char*>(b.data()), b.size());
                r.tokens.push_back(t);
                return;
            }
            }
            r.tokens.push_back(t);
        }
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    int minor_ = 4;
    Bytes raw_;
};

}  // namespace messim::testing
