// LOGIN7: the client's login record. The password arrives obfuscated (each
// byte nibble-swapped and XORed with 0xA5); it is decoded into memory only,
// and wiped when the record goes away.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/bytes.h"

namespace messim::protocol {

// Overwrites a buffer so that a secret doesn't linger in freed memory.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); s.clear(); }
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); b.clear(); }

struct Login7 {
    std::uint32_t tds_version = 0;  // as the client wrote it, read little-endian
    std::uint32_t packet_size = 0;  // 0: the server's choice
    std::uint32_t client_pid = 0;
    std::uint8_t option_flags1 = 0;
    std::uint8_t option_flags2 = 0;
    std::uint8_t type_flags = 0;
    std::uint8_t option_flags3 = 0;
    std::string host_name;
    std::string user_name;
    std::string password;  // UTF-8, never logged
    std::string app_name;
    std::string server_name;
    std::string library_name;
    std::string language;
    std::string database;
    bool uses_sspi = false;  // integrated security asked for (not offered)

    Login7() = default;
    Login7(const Login7&) = default;
    Login7(Login7&&) = default;
    Login7& operator=(const Login7&) = default;
    Login7& operator=(Login7&&) = default;
    ~Login7() { wipe(password); }
};

// Reads a LOGIN7 message (TDS 7.0 to 7.4 layouts). Throws ProtocolError when
// the record is shorter than its fixed part or a field points outside it.
Login7 parse_login7(const Bytes& payload);

// The obfuscation clients apply to the password, for tests and tools.
Bytes obfuscate_password(const Bytes& ucs2);

}  // namespace messim::protocol
