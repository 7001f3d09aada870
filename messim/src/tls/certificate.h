// Self-signed server certificates, for a messim that has none from a
// certificate authority: RSA 2048, SHA-256, for server authentication,
// naming the host by every name a client may dial.
#pragma once

#include <string>
#include <vector>

namespace messim::tls {

struct CertificateAndKey {
    std::string certificate_pem;
    std::string key_pem;  // unencrypted PKCS#8
};

// A certificate whose subject's common name is names[0] and whose subject
// alternative names are all of `names` (DNS names; IPv4 and IPv6 addresses
// both as IP entries and as DNS names, for clients that compare only those),
// valid from an hour ago for `days` days.
// Throws TlsError when OpenSSL fails, std::invalid_argument for no names.
CertificateAndKey make_self_signed(const std::vector<std::string>& names, int days);

// The names a certificate for this machine should carry: its host name,
// "localhost", the loopback addresses and `listen_host` when it is an
// address of its own; each once.
std::vector<std::string> host_names(const std::string& listen_host);

// The certificate's SHA-256 fingerprint as colon-separated hex, for the
// user to compare with what a client shows.
std::string sha256_fingerprint(const std::string& certificate_pem);

}  // namespace messim::tls
