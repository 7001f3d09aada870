// One connection's TLS, server side, over memory buffers: the caller feeds
// it what came off the network and takes what is to go out, so that the
// handshake can travel inside TDS packets or on the bare socket alike.
// Not thread-safe; one owner drives it.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/bytes.h"
#include "tls/context.h"

namespace messim::tls {

class Engine {
public:
    Engine(const ServerContext& context, bool strict);

    // Records from the client.
    void feed(const std::uint8_t* data, std::size_t size);
    // Takes the handshake as far as the records fed allow. True once it is
    // complete. Throws TlsError when it fails; the alert for the client is
    // then waiting in take_output().
    bool handshake();
    bool handshake_done() const { return SSL_is_init_finished(ssl_.get()) == 1; }
    // Appends the application data decrypted so far, `limit` bytes at
    // most; bytes past the limit stay unread. Returns false when the client
    // has closed TLS (close_notify). Throws TlsError for a record that does
    // not decrypt.
    bool read(protocol::Bytes& plain, std::size_t limit = SIZE_MAX);
    // Encrypts application data into records for take_output().
    void write(const std::uint8_t* data, std::size_t size);
    // Records (or an alert) for the client.
    protocol::Bytes take_output();
    // What was fed but not yet consumed as records: the client's next bytes
    // once it has left TLS.
    protocol::Bytes take_unread();

    // "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384", for the log.
    std::string description() const;
    // The protocol chosen by ALPN, empty when none was.
    std::string alpn() const;

private:
    struct Free {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL, Free> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
};

}  // namespace messim::tls
