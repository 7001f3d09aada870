// The server's side of TLS: its certificate and private key, and the
// settings every connection shares. SQL Server offers TLS 1.2 inside the
// TDS 7.x PRELOGIN exchange and TLS 1.2 or 1.3 in TDS 8.0's strict mode,
// where the client names the protocol "tds/8.0" by ALPN.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace messim::tls {

class ServerContext {
public:
    // Reads a PEM certificate (optionally followed by its chain) and the
    // PEM private key that belongs to it. Throws TlsError naming the file
    // and the reason when either won't load or they don't match.
    static std::shared_ptr<const ServerContext> from_files(const std::string& certificate_path,
                                                           const std::string& key_path);
    static std::shared_ptr<const ServerContext> from_pem(const std::string& certificate_pem,
                                                         const std::string& key_pem);

    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    // For a TLS handshake carried in PRELOGIN packets (TDS 7.x).
    SSL_CTX* tds7() const { return tds7_.get(); }
    // For TDS 8.0: TLS from the first byte, ALPN "tds/8.0".
    SSL_CTX* strict() const { return strict_.get(); }

private:
    struct Free {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    using Ctx = std::unique_ptr<SSL_CTX, Free>;

    ServerContext(Ctx tds7, Ctx strict) : tds7_(std::move(tds7)), strict_(std::move(strict)) {}

    Ctx tds7_;
    Ctx strict_;
};

}  // namespace messim::tls
