// PRELOGIN (TDS 7.1 and later clients send it first): option tokens with
// offsets into the message, and the ENCRYPTION option that decides whether
// TLS follows.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.h"

namespace messim::protocol {

enum class Encryption : std::uint8_t { Off = 0, On = 1, NotSupported = 2, Required = 3 };

struct PreLogin {
    std::optional<std::uint32_t> client_version;  // UL_VERSION of the client library
    std::optional<Encryption> encryption;
    bool mars = false;

    // True when the client will only go on over TLS.
    bool insists_on_encryption() const {
        return encryption == Encryption::On || encryption == Encryption::Required;
    }
};

// Where the server stands on encryption.
enum class ServerEncryption {
    Unavailable,  // no certificate: ENCRYPT_NOT_SUP to everyone
    Offered,      // TLS for clients that want it, the login at least for those that can
    Forced,       // TLS for the whole session, or no login
};

// The ENCRYPTION value the server answers, as SQL Server negotiates it:
//   client        Offered      Forced
//   OFF           OFF          REQ      OFF: only the login is encrypted
//   ON / REQ      ON           ON       ON, REQ: the whole session
//   NOT_SUP/none  NOT_SUP      REQ      a client that can't will not log in
Encryption negotiate_encryption(std::optional<Encryption> client, ServerEncryption server);

// What the answer means for the connection.
enum class TlsUse { None, LoginOnly, Session };
TlsUse tls_use(Encryption answer);

// Reads a client's PRELOGIN message. Throws ProtocolError when an option
// points outside the message or the list has no terminator.
PreLogin parse_prelogin(const Bytes& payload);

// The server's PRELOGIN answer: its version, the ENCRYPTION value given,
// instance OK, no thread id, MARS off.
Bytes prelogin_response(Encryption encryption = Encryption::NotSupported);

// True when a PRELOGIN message carries a TLS handshake record rather than
// PRELOGIN options: a client that goes on to TLS despite our answer.
bool looks_like_tls(const Bytes& payload);

}  // namespace messim::protocol
