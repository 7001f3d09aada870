/*
 * Runs OpenSSL's server side between two memory buffers: feed() fills in_, OpenSSL reads its
 * records from there and writes its own to out_, and take_output() empties that. Nothing waits for
 * the network; missing input shows as handshake() returning false, or as read() returning true
 * with fewer bytes than the limit. The handshake, reads and writes can all leave records in out_,
 * so the caller has to collect the output after them.
 */
#include "tls/engine.h"

#include <openssl/err.h>

#include <algorithm>

#include "tls/error.h"

namespace messim::tls {

Engine::Engine(const ServerContext& context, bool strict)
    : ssl_(SSL_new(strict ? context.strict() : context.tds7())) {
    if (!ssl_) throw TlsError(openssl_reason("SSL_new"));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ == nullptr || out_ == nullptr) {
        // Until SSL_set_bio() hands them over, the buffers aren't freed with ssl_. BIO_free()
        // accepts the null one.
        BIO_free(in_);
        BIO_free(out_);
        throw TlsError(openssl_reason("BIO_new"));
    }
    // An empty input buffer means "wait for more", not end of file.
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_accept_state(ssl_.get());
}

void Engine::feed(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // BIO_write() takes its length as an int, so larger input goes in pieces of at most 1 GiB.
        int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        if (BIO_write(in_, data, chunk) != chunk) throw TlsError(openssl_reason("BIO_write"));
        data += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

bool Engine::handshake() {
    // SSL_get_error() also looks at the thread's error queue, where a leftover entry would turn a
    // plain wait for input into a failure.
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) return true;
    int error = SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_WANT_READ) return false;
    throw TlsError(openssl_reason("TLS handshake failed"));
}

bool Engine::read(protocol::Bytes& plain, std::size_t limit) {
    std::uint8_t buffer[16384];
    while (limit > 0) {
        ERR_clear_error();
        // Asking for no more than the limit keeps the rest of a record inside OpenSSL: with a
        // limit of 8 and a 300-byte record, 292 bytes stay for the next read().
        int n = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min(sizeof buffer, limit)));
        if (n > 0) {
            plain.insert(plain.end(), buffer, buffer + n);
            limit -= static_cast<std::size_t>(n);
            continue;
        }
        switch (SSL_get_error(ssl_.get(), n)) {
        case SSL_ERROR_WANT_READ:
            return true;
        case SSL_ERROR_ZERO_RETURN:
            return false;
        default:
            throw TlsError(openssl_reason("TLS record failed"));
        }
    }
    return true;
}

void Engine::write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ERR_clear_error();
        std::size_t written = 0;
        // The output buffer grows as needed, so a write never waits.
        if (SSL_write_ex(ssl_.get(), data, size, &written) != 1) throw TlsError(openssl_reason("TLS write failed"));
        data += written;
        size -= written;
    }
}

namespace {

protocol::Bytes drain(BIO* bio) {
    protocol::Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
    if (!out.empty()) {
        int n = BIO_read(bio, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return out;
}

}  // namespace

protocol::Bytes Engine::take_output() { return drain(out_); }

protocol::Bytes Engine::take_unread() { return drain(in_); }

std::string Engine::description() const {
    return std::string(SSL_get_version(ssl_.get())) + " " + SSL_get_cipher_name(ssl_.get());
}

std::string Engine::alpn() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace messim::tls
