/*
 * Sorts one connection's socket bytes into TDS for the session and TLS for the engine, with state_
 * deciding what receive() does with them. The first byte picks plain or strict; expect_handshake()
 * can later move a plain connection to the wrapped handshake, so it has to run before the client's
 * handshake bytes are received. handshake_step() then works until the engine is done and
 * read_records() takes over, in login-only mode through take_login_packet(), which returns the
 * channel to plain. A TlsError or ProtocolError on the way ends in receive(), which reports it in
 * the result and leaves the channel failed.
 */
#include "tls/channel.h"

#include <openssl/crypto.h>

#include "protocol/packet.h"
#include "tls/error.h"

namespace messim::tls {

using protocol::Bytes;

namespace {

constexpr std::uint8_t kTlsHandshakeRecord = 0x16;

// Big-endian, from the third and fourth header bytes, and it counts the header too: 0x01 0x2C
// gives 300, so 292 bytes of payload. The caller must hold at least four bytes.
std::size_t packet_length(const Bytes& header) { return (std::size_t{header[2]} << 8) | header[3]; }

}  // namespace

Channel::Channel(std::shared_ptr<const ServerContext> context) : context_(std::move(context)) {}

// Leaves out.reply alone, so an alert gathered before still goes out. Bytes received after this
// are dropped.
void Channel::fail(Received& out, const std::string& why) {
    state_ = State::Failed;
    out.failure = why;
}

// This can itself settle the connection as plain, without receive() ever seeing the first bytes.
// An empty read decides nothing and leaves the state at Start.
bool Channel::passes_through(const std::uint8_t* data, std::size_t size) {
    if (state_ == State::Start && size != 0 && data[0] != kTlsHandshakeRecord) state_ = State::Plain;
    return state_ == State::Plain;
}

Channel::Received Channel::receive(const std::uint8_t* data, std::size_t size) {
    Received out;
    if (size == 0) return out;
    if (state_ == State::Start) {
        if (data[0] != kTlsHandshakeRecord) {
            state_ = State::Plain;
        } else if (!context_) {
            fail(out, "the client opens with TLS (TDS 8.0 strict encryption), and this server has no certificate");
            return out;
        } else {
            engine_.emplace(*context_, true);
            strict_ = true;
            state_ = State::StrictHandshake;
        }
    }
    try {
        switch (state_) {
        case State::Plain:
            out.plain.insert(out.plain.end(), data, data + size);
            break;
        case State::PreLoginHandshake:
            packets_.insert(packets_.end(), data, data + size);
            handshake_step(out);
            break;
        case State::StrictHandshake:
        case State::LoginPacket:
        case State::Tls:
            engine_->feed(data, size);
            if (state_ == State::StrictHandshake) {
                handshake_step(out);
            } else {
                read_records(out);
            }
            break;
        case State::Start:
        case State::Failed:
            break;
        }
    } catch (const TlsError& e) {
        // The alert that says why, where OpenSSL made one.
        if (engine_) {
            // Must come before fail(), which overwrites the state that tells whether the client
            // still expects its records inside PRELOGIN packets.
            Bytes alert = engine_->take_output();
            if (state_ == State::PreLoginHandshake) alert = protocol::frame_message(protocol::PacketType::PreLogin, alert);
            out.reply.insert(out.reply.end(), alert.begin(), alert.end());
        }
        fail(out, e.what());
    } catch (const protocol::ProtocolError& e) {
        fail(out, e.what());
    }
    return out;
}

void Channel::handshake_step(Received& out) {
    if (state_ == State::PreLoginHandshake) {
        // Unwrap whole PRELOGIN packets; their payloads are the records.
        while (packets_.size() >= protocol::kHeaderSize) {
            if (packets_[0] != static_cast<std::uint8_t>(protocol::PacketType::PreLogin)) {
                // The client goes on without TLS after all; its TDS is for
                // the session to judge.
                state_ = State::Plain;
                out.tls_skipped = true;
                out.plain.insert(out.plain.end(), packets_.begin(), packets_.end());
                packets_.clear();
                return;
            }
            std::size_t length = packet_length(packets_);
            if (length < protocol::kHeaderSize) throw protocol::ProtocolError("malformed PRELOGIN packet in the TLS handshake");
            // Part of a packet waits in packets_ for the next receive(), as the socket may split
            // packets anywhere.
            if (packets_.size() < length) break;
            engine_->feed(packets_.data() + protocol::kHeaderSize, length - protocol::kHeaderSize);
            packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }
    bool done = engine_->handshake();
    // Taken whether or not the handshake is done: the server's answers in the middle of it have to
    // go out before the client will continue.
    Bytes records = engine_->take_output();
    if (!records.empty()) {
        if (state_ == State::PreLoginHandshake) records = protocol::frame_message(protocol::PacketType::PreLogin, records);
        out.reply.insert(out.reply.end(), records.begin(), records.end());
    }
    if (!done) return;
    out.tls_started = true;
    description_ = engine_->description() + (strict_ ? " (TDS 8.0 strict)" : login_only_ ? " (login only)" : "");
    if (state_ == State::PreLoginHandshake) {
        state_ = login_only_ ? State::LoginPacket : State::Tls;
        // Whatever followed the last handshake packet is records already.
        engine_->feed(packets_.data(), packets_.size());
        packets_.clear();
    } else {
        state_ = State::Tls;
    }
    // Application data may have arrived together with the client's last handshake message. Without
    // reading it now it would sit in the engine until the client sent something more.
    read_records(out);
}

void Channel::read_records(Received& out) {
    if (state_ == State::LoginPacket) {
        take_login_packet(out);
        return;
    }
    if (!engine_->read(out.plain)) {
        state_ = State::Failed;  // nothing more is read
        out.closed = true;
        return;
    }
    // A TLS 1.3 key update asks for one in return.
    Bytes records = engine_->take_output();
    out.reply.insert(out.reply.end(), records.begin(), records.end());
}

void Channel::take_login_packet(Received& out) {
    // Only the client's first packet is encrypted: read exactly its header,
    // then exactly the length the header gives, and leave TLS behind.
    for (;;) {
        std::size_t have = login_packet_.size();
        // For a login packet of 300 bytes this asks for 8, then 292, then 0. If only 100 bytes are
        // there after the header, the next round asks for 192.
        std::size_t want = have < protocol::kHeaderSize ? protocol::kHeaderSize - have : packet_length(login_packet_) - have;
        if (want == 0) break;
        std::size_t before = login_packet_.size();
        if (!engine_->read(login_packet_, want)) {
            fail(out, "the client closed TLS before its login");
            return;
        }
        if (login_packet_.size() == before) return;  // wait for more records
        // Checked once, as the header becomes whole. A length below the header's own 8 bytes would
        // make the unsigned subtraction above wrap to a huge count.
        if (before < protocol::kHeaderSize && login_packet_.size() >= protocol::kHeaderSize &&
            packet_length(login_packet_) < protocol::kHeaderSize) {
            throw protocol::ProtocolError("malformed login packet");
        }
    }
    out.plain.insert(out.plain.end(), login_packet_.begin(), login_packet_.end());
    // The login is the only secret on such a connection; keep no copy.
    OPENSSL_cleanse(login_packet_.data(), login_packet_.size());
    login_packet_.clear();
    // Socket bytes the engine was fed but never read as records are clear TDS already, and follow
    // the login in order.
    Bytes rest = engine_->take_unread();
    out.plain.insert(out.plain.end(), rest.begin(), rest.end());
    state_ = State::Plain;
}

Bytes Channel::send(Bytes packets) {
    // In login-only mode this also covers the time before the login is whole: the server's packets
    // are never encrypted there.
    if (state_ != State::Tls || packets.empty()) return packets;
    engine_->write(packets.data(), packets.size());
    return engine_->take_output();
}

void Channel::expect_handshake(bool login_only) {
    // A strict connection is inside TLS already, and a second engine would throw away its session.
    if (!context_ || strict_) return;
    engine_.emplace(*context_, false);
    login_only_ = login_only;
    state_ = State::PreLoginHandshake;
}

}  // namespace messim::tls
