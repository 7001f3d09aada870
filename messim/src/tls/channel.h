// The bytes between one TDS connection and its socket, as SQL Server
// carries TLS:
//  - TDS 8.0 (strict): the client's first byte opens a TLS handshake
//    (0x16); everything after it, PRELOGIN included, is TLS records.
//  - TDS 7.x: PRELOGIN travels in the clear. When the server's answer
//    agrees on encryption, the client's handshake follows inside PRELOGIN
//    packets (0x12) and the server answers in the same framing; then TDS
//    packets travel as TLS records on the bare socket, for the whole
//    session ("on", "required") or for the client's first packet only, its
//    LOGIN7 ("off"), after which both sides go on in the clear.
//  - Otherwise everything is plain TDS.
// Pure code: the session feeds it socket bytes and sends what it hands back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "protocol/bytes.h"
#include "tls/context.h"
#include "tls/engine.h"

namespace messim::tls {

class Channel {
public:
    // Without a context the channel only ever passes plain TDS through and
    // turns a client that opens with TLS away.
    explicit Channel(std::shared_ptr<const ServerContext> context);

    struct Received {
        protocol::Bytes plain;      // TDS bytes for the message assembler
        protocol::Bytes reply;      // bytes for the socket now (the handshake's)
        bool tls_started = false;   // the handshake completed with these bytes
        bool tls_skipped = false;   // TDS came where the client's handshake was due
        bool closed = false;        // the client ended TLS (close_notify): as at end of file
        std::string failure;        // set: send `reply`, then close
    };

    // True when these bytes, as they came off the socket, are plain TDS
    // (the connection is in the clear, or they open it in the clear): the
    // caller takes them as they are, without receive() and its copy. False
    // for bytes that receive() is to be given.
    bool passes_through(const std::uint8_t* data, std::size_t size);
    // Bytes as they came off the socket.
    Received receive(const std::uint8_t* data, std::size_t size);
    // TDS packets the server sends, as they go onto the socket.
    protocol::Bytes send(protocol::Bytes packets);

    // Called once the server's PRELOGIN answer has agreed on encryption:
    // the client's handshake comes next, inside PRELOGIN packets. With
    // `login_only` TLS ends after the client's first packet.
    void expect_handshake(bool login_only);

    // Between the client's first handshake record and the end of the handshake.
    bool in_handshake() const { return state_ == State::StrictHandshake || state_ == State::PreLoginHandshake; }
    // TLS from the first byte (TDS 8.0).
    bool strict() const { return strict_; }
    // The TLS agreed, for the log: "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384
    // (login only)".
    std::string description() const { return description_; }

private:
    enum class State { Start, Plain, StrictHandshake, PreLoginHandshake, LoginPacket, Tls, Failed };

    void handshake_step(Received& out);
    void take_login_packet(Received& out);
    void read_records(Received& out);
    void fail(Received& out, const std::string& why);

    std::shared_ptr<const ServerContext> context_;
    std::optional<Engine> engine_;
    State state_ = State::Start;
    bool strict_ = false;
    bool login_only_ = false;
    protocol::Bytes packets_;      // PRELOGIN packets of the handshake, not yet whole
    protocol::Bytes login_packet_; // the login packet decrypted so far
    std::string description_;
};

}  // namespace messim::tls
