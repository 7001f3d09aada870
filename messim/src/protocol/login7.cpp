/*
 * Turns a raw LOGIN7 record into a Login7. The fixed part is read in sequence up to byte 36, where
 * a table of offset/length pairs begins; the texts are then fetched through those pairs from a
 * copy cut to the declared length. The password takes its own path, because its bytes must be
 * decoded before conversion and the temporary buffers wiped afterwards.
 */
#include "protocol/login7.h"

#include <cstring>

#include "text/charset.h"

namespace messim::protocol {
namespace {

constexpr std::size_t kFixedPart = 86;  // up to ibAtchDBFile/cchAtchDBFile, as in TDS 7.0
constexpr std::uint8_t kIntegratedSecurity = 0x80;  // OptionFlags2 fIntSecurity

// One offset/length pair of the record, the length counted in UCS-2 units.
struct Field {
    std::size_t offset;
    std::size_t units;
};

Field field_at(const Bytes& payload, std::size_t at) {
    ByteReader r(payload.data() + at, 4);
    // Braces fix the order of evaluation from left to right, so the offset is read before the
    // length.
    Field f{r.u16le(), r.u16le()};
    if (f.units == 0) return f;
    // The length counts two-byte units: offset 86 with 5 units needs a record of at least 96
    // bytes.
    if (f.offset + 2 * f.units > payload.size()) throw ProtocolError("LOGIN7 field outside the record");
    return f;
}

std::string text_at(const Bytes& payload, std::size_t at) {
    Field f = field_at(payload, at);
    return text::ucs2_to_utf8(payload.data() + f.offset, 2 * f.units);
}

std::uint8_t swap_nibbles(std::uint8_t b) { return static_cast<std::uint8_t>((b << 4) | (b >> 4)); }

}  // namespace

void wipe(void* data, std::size_t size) {
    // Unlike memset, explicit_bzero is not dropped by the optimizer when the buffer is never read
    // again.
    if (data != nullptr && size > 0) explicit_bzero(data, size);
}

Login7 parse_login7(const Bytes& payload) {
    if (payload.size() < kFixedPart) throw ProtocolError("LOGIN7 record too short");
    ByteReader r(payload);
    Login7 login;
    std::uint32_t length = r.u32le();
    // The payload may be longer than the declared length, and the extra bytes are ignored; a
    // declared length beyond the payload is refused, which the copy below relies on.
    if (length < kFixedPart || length > payload.size()) throw ProtocolError("LOGIN7 length out of range");
    login.tds_version = r.u32le();
    login.packet_size = r.u32le();
    r.skip(4);  // ClientProgVer
    login.client_pid = r.u32le();
    r.skip(4);  // ConnectionID
    login.option_flags1 = r.u8();
    login.option_flags2 = r.u8();
    login.type_flags = r.u8();
    login.option_flags3 = r.u8();
    r.skip(8);  // ClientTimZone, ClientLCID

    // Fields must lie within the record's own declared length.
    Bytes record(payload.begin(), payload.begin() + length);
    login.host_name = text_at(record, 36);
    login.user_name = text_at(record, 40);
    {
        Field f = field_at(record, 44);
        Bytes plain(record.begin() + static_cast<std::ptrdiff_t>(f.offset),
                    record.begin() + static_cast<std::ptrdiff_t>(f.offset + 2 * f.units));
        for (auto& b : plain) b = swap_nibbles(static_cast<std::uint8_t>(b ^ 0xA5));
        login.password = text::ucs2_to_utf8(plain);
        wipe(plain);
    }
    login.app_name = text_at(record, 48);
    login.server_name = text_at(record, 52);
    login.library_name = text_at(record, 60);
    login.language = text_at(record, 64);
    login.database = text_at(record, 68);
    login.uses_sspi = (login.option_flags2 & kIntegratedSecurity) != 0;
    // The copy still holds the password in its wire form.
    wipe(record);
    return login;
}

Bytes obfuscate_password(const Bytes& ucs2) {
    Bytes out = ucs2;
    for (auto& b : out) b = static_cast<std::uint8_t>(swap_nibbles(b) ^ 0xA5);
    return out;
}

}  // namespace messim::protocol
