// Client-side messages as real clients build them, for the tests.
#pragma once

#include <string>

#include "protocol/bytes.h"
#include "protocol/login7.h"
#include "protocol/packet.h"
#include "text/charset.h"

namespace messim::testing {

using protocol::Bytes;

struct LoginFields {
    std::uint32_t version = 0x74000004;
    std::string user = "mes";
    std::string password = "secret";
    std::string database = "MES";
    std::uint32_t packet_size = 4096;
    std::string host = "station-01";
    std::string app = "pytest";
    std::string language;
};

// A LOGIN7 record with the layout of its version (86 bytes of fixed part for
// 7.0/7.1, 94 from 7.2 on), strings after it in field order.
inline Bytes login7(const LoginFields& f) {
    const bool v72 = (f.version >> 24) >= 0x72;
    const std::size_t fixed = v72 ? 94 : 86;
    Bytes out(fixed, 0);
    Bytes strings;
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](std::size_t at, std::size_t v) {
        out[at] = static_cast<std::uint8_t>(v);
        out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto field = [&](std::size_t at, const Bytes& ucs2) {
        put16(at, fixed + strings.size());
        put16(at + 2, ucs2.size() / 2);
        strings.insert(strings.end(), ucs2.begin(), ucs2.end());
    };
    put32(4, f.version);
    put32(8, f.packet_size);
    put32(16, 1234);
    out[24] = 0xE0;
    out[25] = 0x03;
    field(36, text::utf8_to_ucs2(f.host));
    field(40, text::utf8_to_ucs2(f.user));
    field(44, protocol::obfuscate_password(text::utf8_to_ucs2(f.password)));
    field(48, text::utf8_to_ucs2(f.app));
    field(52, text::utf8_to_ucs2("127.0.0.1"));
    field(56, {});
    field(60, text::utf8_to_ucs2("DB-Library"));
    field(64, text::utf8_to_ucs2(f.language));
    field(68, text::utf8_to_ucs2(f.database));
    field(78, {});
    field(82, {});
    if (v72) field(86, {});
    out.insert(out.end(), strings.begin(), strings.end());
    put32(0, static_cast<std::uint32_t>(out.size()));
    return out;
}

// A SQL batch message body; with ALL_HEADERS (a transaction descriptor
// header) when `headers` is set, as 7.2+ clients send it.
inline Bytes sql_batch(const std::string& text, bool headers, std::uint64_t descriptor = 0) {
    Bytes out;
    protocol::ByteWriter w(out);
    if (headers) {
        w.u32le(22);
        w.u32le(18);
        w.u16le(2);
        w.u64le(descriptor);
        w.u32le(1);
    }
    w.raw(text::utf8_to_ucs2(text));
    return out;
}

// A client PRELOGIN with version, encryption and an empty instance name.
inline Bytes prelogin(std::uint8_t encryption) {
    Bytes out;
    protocol::ByteWriter w(out);
    w.u8(0); w.u16be(16); w.u16be(6);
    w.u8(1); w.u16be(22); w.u16be(1);
    w.u8(2); w.u16be(23); w.u16be(1);
    w.u8(0xFF);
    w.raw("\x01\x03\x00\x11\x00\x00", 6);
    w.u8(encryption);
    w.u8(0);
    return out;
}

inline Bytes packet(protocol::PacketType type, std::uint8_t status, const Bytes& body, std::uint8_t id = 1) {
    Bytes out;
    protocol::ByteWriter w(out);
    w.u8(static_cast<std::uint8_t>(type));
    w.u8(status);
    w.u16be(static_cast<std::uint16_t>(body.size() + 8));
    w.u16be(0);
    w.u8(id);
    w.u8(0);
    w.raw(body);
    return out;
}

}  // namespace messim::testing
