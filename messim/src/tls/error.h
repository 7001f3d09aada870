// What goes wrong in the TLS layer: a certificate or key that won't load, a
// handshake the client breaks off, a record that fails to decrypt.
#pragma once

#include <stdexcept>
#include <string>

namespace messim::tls {

class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `what` followed by OpenSSL's queued reasons, which it clears.
std::string openssl_reason(const std::string& what);

}  // namespace messim::tls
