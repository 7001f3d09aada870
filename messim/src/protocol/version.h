// TDS protocol versions 7.0 to 7.4, as the client names them in LOGIN7 and
// as the server confirms them in LOGINACK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace messim::protocol {

struct TdsVersion {
    int minor = 0;                      // 0 for 7.0 ... 4 for 7.4
    std::uint32_t ack = 0x07000000;     // the value LOGINACK carries (big-endian on the wire)

    bool has_collation() const { return minor >= 1; }     // collations from 7.1
    bool has_all_headers() const { return minor >= 2; }   // ALL_HEADERS, 8-byte row counts, 4-byte user types
    bool has_dates() const { return minor >= 3; }         // date, time, datetime2, datetimeoffset from 7.3
    std::string name() const { return "7." + std::to_string(minor); }
};

// The version the server speaks for the one a client asks for in LOGIN7 (read
// little-endian): the client's own up to 7.4, 7.4 for anything newer that
// still logs in with LOGIN7, TDS 8.0 (strict encryption, 0x08000000) among
// them: its tokens are 7.4's, and 7.4 is what its LOGINACK may carry.
// Nullopt for versions before 7.0.
inline std::optional<TdsVersion> negotiate_version(std::uint32_t requested) {
    if (requested == 0x08000000u) return TdsVersion{4, 0x74000004u};
    // Some 7.0/7.1 clients write the version the old way round.
    if (requested == 0x07000000u) requested = 0x70000000u;
    if (requested == 0x07010000u) requested = 0x71000000u;
    std::uint8_t major = static_cast<std::uint8_t>(requested >> 24);
    if (major < 0x70) return std::nullopt;
    switch (major) {
    case 0x70: return TdsVersion{0, 0x07000000u};
    case 0x71: return TdsVersion{1, requested == 0x71000001u ? 0x71000001u : 0x07010000u};
    case 0x72: return TdsVersion{2, 0x72090002u};
    case 0x73: return TdsVersion{3, requested == 0x730A0003u ? 0x730A0003u : 0x730B0003u};
    default: return TdsVersion{4, 0x74000004u};
    }
}

}  // namespace messim::protocol
