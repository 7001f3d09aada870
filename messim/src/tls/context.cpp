#include "tls/context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "tls/error.h"

namespace messim::tls {

namespace {

// TLS 1.2's suites: forward-secret key exchange (ECDHE) with an AEAD cipher
// only, so that a recorded session can't be read with the key later and no
// CBC padding oracle is offered. TLS 1.3's suites are all of that kind
// already, and stay OpenSSL's.
constexpr char kTls12Ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// The protocol list messim offers in strict mode, in ALPN's wire form.
constexpr unsigned char kAlpnTds80[] = {7, 't', 'd', 's', '/', '8', '.', '0'};

int select_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, kAlpnTds80, sizeof kAlpnTds80, offered, offered_length) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    // A client that offers other protocols gets none chosen rather than a
    // failed handshake; what it sends next tells whether it speaks TDS.
    return SSL_TLSEXT_ERR_NOACK;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<BIO, BioFree> memory(const std::string& text) {
    return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

void configure(SSL_CTX* ctx, const std::string& certificate_pem, const std::string& key_pem) {
    auto certificates = memory(certificate_pem);
    std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    if (!leaf) throw TlsError(openssl_reason("no PEM certificate"));
    if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) throw TlsError(openssl_reason("certificate not usable"));
    // Whatever follows the first certificate is its chain.
    while (X509* next = PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, next) != 1) {
            X509_free(next);
            throw TlsError(openssl_reason("chain certificate not usable"));
        }
    }
    ERR_clear_error();  // the end of the PEM text reads as an error
    auto key_bio = memory(key_pem);
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key) throw TlsError(openssl_reason("no PEM private key (an encrypted key is not supported)"));
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        throw TlsError(openssl_reason("the private key does not belong to the certificate"));
    }
}

SSL_CTX* make_context(const std::string& certificate_pem, const std::string& key_pem, bool strict) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) throw TlsError(openssl_reason("SSL_CTX_new"));
    try {
        configure(ctx, certificate_pem, key_pem);
    } catch (...) {
        SSL_CTX_free(ctx);
        throw;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
        SSL_CTX_free(ctx);
        throw TlsError(openssl_reason("no TLS 1.2 cipher suite"));
    }
    // TDS 7.x carries the handshake in PRELOGIN packets and then switches to
    // records on the bare socket; TLS 1.3's messages after the handshake
    // would fall between the two, so that mode stays at 1.2 as SQL Server's.
    SSL_CTX_set_max_proto_version(ctx, strict ? TLS1_3_VERSION : TLS1_2_VERSION);
    // Every connection is new: no session tickets, no cache, no renegotiation.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (strict) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
    return ctx;
}

std::string read_file(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TlsError("cannot read the TLS " + std::string(what) + " " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::shared_ptr<const ServerContext> ServerContext::from_pem(const std::string& certificate_pem,
                                                             const std::string& key_pem) {
    Ctx tds7(make_context(certificate_pem, key_pem, false));
    Ctx strict(make_context(certificate_pem, key_pem, true));
    return std::shared_ptr<const ServerContext>(new ServerContext(std::move(tds7), std::move(strict)));
}

std::shared_ptr<const ServerContext> ServerContext::from_files(const std::string& certificate_path,
                                                               const std::string& key_path) {
    std::string certificate = read_file(certificate_path, "certificate");
    std::string key = read_file(key_path, "private key");
    try {
        auto context = from_pem(certificate, key);
        OPENSSL_cleanse(key.data(), key.size());
        return context;
    } catch (const TlsError& e) {
        OPENSSL_cleanse(key.data(), key.size());
        throw TlsError(certificate_path + " / " + key_path + ": " + e.what());
    }
}

}  // namespace messim::tls
