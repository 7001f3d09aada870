// PRELOGIN (TDS 7.1 and later clients send it first): option tokens with
// offsets into the message. messim has no TLS, so it always answers
// "encryption not supported".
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

// Reads a client's PRELOGIN message. Throws ProtocolError when an option
// points outside the message or the list has no terminator.
PreLogin parse_prelogin(const Bytes& payload);

// The server's PRELOGIN answer: its version, ENCRYPT_NOT_SUP, instance OK,
// no thread id, MARS off.
Bytes prelogin_response();

// True when a PRELOGIN message carries a TLS handshake record rather than
// PRELOGIN options: a client that goes on to TLS despite our answer.
bool looks_like_tls(const Bytes& payload);

}  // namespace messim::protocol
