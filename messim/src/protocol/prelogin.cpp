/*
 * Reads the client's opening option table, settles how much of the connection is encrypted and
 * builds the server's reply. The level found by parse_prelogin is the client input of
 * negotiate_encryption, and the answer from there serves both prelogin_response, which puts it on
 * the wire, and tls_use, which turns it into the span TLS covers. Nothing is kept between calls.
 */
#include "protocol/prelogin.h"

namespace messim::protocol {
namespace {

enum Option : std::uint8_t {
    kVersion = 0x00,
    kEncryption = 0x01,
    kInstOpt = 0x02,
    kThreadId = 0x03,
    kMars = 0x04,
    kTerminator = 0xFF,
};

// The version messim reports: 15.0.2000, as a SQL Server 2019 would.
constexpr std::uint8_t kServerVersion[6] = {0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00};

}  // namespace

PreLogin parse_prelogin(const Bytes& payload) {
    PreLogin result;
    ByteReader r(payload);
    // Each option takes five bytes, so the list cannot be longer than this.
    for (std::size_t count = 0; count <= payload.size() / 5; ++count) {
        // The reader walks the table while values are fetched through their offsets, so options
        // may store their values in any order. A 26-byte table holds five options and the
        // terminator, which is six passes.
        std::uint8_t token = r.u8();
        if (token == kTerminator) return result;
        std::uint16_t offset = r.u16be();
        std::uint16_t length = r.u16be();
        // Widened before adding, so that offset 0xFFFF with length 2 gives 65537 instead of
        // wrapping to 1 and passing the check.
        if (static_cast<std::size_t>(offset) + length > payload.size()) {
            throw ProtocolError("PRELOGIN option outside the message");
        }
        const std::uint8_t* value = payload.data() + offset;
        switch (token) {
        case kVersion:
            // A shorter version value is ignored, not refused, and leaves client_version empty.
            if (length >= 4) {
                result.client_version = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                                        (std::uint32_t{value[2]} << 8) | value[3];
            }
            break;
        case kEncryption:
            // The high bit asks for a client certificate, which messim
            // doesn't take; the level is in the bits below it.
            if (length < 1 || (value[0] & 0x7F) > 3) throw ProtocolError("PRELOGIN encryption option malformed");
            result.encryption = static_cast<Encryption>(value[0] & 0x7F);
            break;
        case kMars:
            result.mars = length >= 1 && value[0] != 0;
            break;
        default:
            break;  // instance name, thread id, trace id, nonce: nothing to do with them
        }
    }
    throw ProtocolError("PRELOGIN option list has no terminator");
}

Encryption negotiate_encryption(std::optional<Encryption> client, ServerEncryption server) {
    // The order of these tests matters: a server without TLS must answer so even to a client that
    // requires it.
    if (server == ServerEncryption::Unavailable) return Encryption::NotSupported;
    bool wants = client == Encryption::On || client == Encryption::Required;
    if (wants) return Encryption::On;
    if (server == ServerEncryption::Forced) return Encryption::Required;
    return client == Encryption::Off ? Encryption::Off : Encryption::NotSupported;
}

TlsUse tls_use(Encryption answer) {
    switch (answer) {
    case Encryption::Off: return TlsUse::LoginOnly;
    case Encryption::On:
    case Encryption::Required: return TlsUse::Session;
    case Encryption::NotSupported: break;
    }
    return TlsUse::None;
}

Bytes prelogin_response(Encryption encryption) {
    struct Item {
        std::uint8_t token;
        Bytes value;
    };
    const Item items[] = {
        {kVersion, Bytes(std::begin(kServerVersion), std::end(kServerVersion))},
        {kEncryption, {static_cast<std::uint8_t>(encryption)}},
        {kInstOpt, {0x00}},
        {kThreadId, {}},
        {kMars, {0x00}},
    };
    Bytes out;
    ByteWriter w(out);
    // Values start after the table: five items of five bytes and the terminator put the version at
    // 26, encryption at 32, the instance byte at 33 and MARS at 34. The empty thread id also gets
    // offset 34 and adds nothing.
    std::uint16_t offset = static_cast<std::uint16_t>(std::size(items) * 5 + 1);
    for (const Item& item : items) {
        w.u8(item.token);
        w.u16be(offset);
        w.u16be(static_cast<std::uint16_t>(item.value.size()));
        offset = static_cast<std::uint16_t>(offset + item.value.size());
    }
    w.u8(kTerminator);
    for (const Item& item : items) w.raw(item.value);
    return out;
}

// Meant to be asked before parse_prelogin, which would take the bytes 16 03 01 02 00 for an
// unknown option at offset 769 with length 512.
bool looks_like_tls(const Bytes& payload) {
    // A TLS record: content type 22 (handshake), then version 3.x.
    return payload.size() >= 3 && payload[0] == 0x16 && payload[1] == 0x03;
}

}  // namespace messim::protocol
