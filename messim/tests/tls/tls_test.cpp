// The TLS channel against a real OpenSSL client in memory: TDS 8.0's TLS
// first, TDS 7.x's handshake inside PRELOGIN packets for the whole session
// or for the login alone, and the ways a client can go wrong.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "protocol/packet.h"
#include "tls/certificate.h"
#include "tls/channel.h"
#include "tls/context.h"
#include "tls/error.h"

namespace messim::tls {
namespace {

using protocol::Bytes;
using protocol::PacketType;

// One certificate for the whole suite: RSA key generation takes a while.
const CertificateAndKey& pair() {
    // The static is built on the first call and lives until the program ends. The server context
    // and the clients' trust store both take their certificate from it, which is why verification
    // succeeds; a pair made anew on each call would break that.
    static const CertificateAndKey p = make_self_signed(host_names("127.0.0.1"), 30);
    return p;
}

// Channels share this one context through the pointer, so the PEM text is parsed once for the
// suite.
std::shared_ptr<const ServerContext> context() {
    static const auto c = ServerContext::from_pem(pair().certificate_pem, pair().key_pem);
    return c;
}

Bytes packet(PacketType type, const std::string& text) {
    return protocol::frame_message(type, Bytes(text.begin(), text.end()));
}

// The payloads of whole TDS packets, checking that each is of `type`.
Bytes unwrap(const Bytes& packets, PacketType type) {
    // The input must consist of whole packets, since each header's length is taken as given to
    // find the next one.
    Bytes out;
    std::size_t at = 0;
    while (at < packets.size()) {
        EXPECT_EQ(packets[at], static_cast<std::uint8_t>(type));
        // The length stands big-endian in bytes 2 and 3 and counts the 8-byte header too. A packet
        // holding "login" has 00 0D, 13 bytes, so its payload is the 5 bytes from at + 8 up to at
        // + 13.
        std::size_t length = (std::size_t{packets[at + 2]} << 8) | packets[at + 3];
        out.insert(out.end(), packets.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   packets.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return out;
}

// A TLS client over memory buffers, trusting the suite's certificate.
class Client {
public:
    // `tls12_ciphers`: offer TLS 1.2 with these suites only.
    explicit Client(bool strict, const char* host = "localhost", int max_version = TLS1_3_VERSION,
                    const char* tls12_ciphers = nullptr) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx_, max_version);
        if (tls12_ciphers != nullptr) {
            // SSL_CTX_set_cipher_list governs TLS 1.2 and below only. Without this cap the client
            // would still offer the TLS 1.3 suites, and the connection could succeed without the
            // suite under test.
            SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
            SSL_CTX_set_security_level(ctx_, 0);  // so that the weak suites are offered at all
            EXPECT_EQ(SSL_CTX_set_cipher_list(ctx_, tls12_ciphers), 1) << tls12_ciphers;
        }
        // The BIO reads the PEM text in place, without a copy, which works because the suite's
        // certificate outlives it.
        BIO* bio = BIO_new_mem_buf(pair().certificate_pem.data(), static_cast<int>(pair().certificate_pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        // The store takes its own reference, so the certificate can be freed right after. Being
        // self-signed, it serves as its own trust anchor.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), cert);
        X509_free(cert);
        BIO_free(bio);
        // With peer verification on, the client breaks off the handshake if the chain or the host
        // name set below does not check out.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set1_host(ssl_, host);
        if (strict) {
            // ALPN's wire form puts a length byte before each protocol name: 7 for the seven
            // characters of "tds/8.0". Change the name and the length must follow.
            static const unsigned char alpn[] = {7, 't', 'd', 's', '/', '8', '.', '0'};
            SSL_set_alpn_protos(ssl_, alpn, sizeof alpn);
        }
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // An empty input buffer must mean "try again later" and not end of file. Otherwise OpenSSL
        // would take the pause between two flights for a closed connection.
        BIO_set_mem_eof_return(in_, -1);
        // SSL_set_bio hands both BIOs over to the SSL object. From here on they are used through
        // in_ and out_ but never freed through them.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~Client() {
        // Frees the two BIOs along with the connection, so freeing them separately would be a
        // double free.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }

    // True only once the client's side is complete. Before that, the call goes as far as the fed
    // bytes allow and leaves its next flight for output(), so it is called again after each
    // feed().
    bool handshake() { return SSL_do_handshake(ssl_) == 1; }
    Bytes close_notify() {
        // The return value is not needed: the alert is written to the output buffer even though
        // the server's own close_notify has not come.
        SSL_shutdown(ssl_);
        return output();
    }
    long verify_result() const { return SSL_get_verify_result(ssl_); }
    std::string version() const { return SSL_get_version(ssl_); }
    std::string cipher() const { return SSL_get_cipher_name(ssl_); }
    // Only queues the bytes; OpenSSL looks at them at the next handshake() or decrypt().
    void feed(const Bytes& records) { BIO_write(in_, records.data(), static_cast<int>(records.size())); }
    // Drains the buffer, so each byte is handed out once, and gives an empty result when nothing
    // is pending.
    Bytes output() {
        Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
        if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
        return out;
    }
    // Needs a finished handshake; the result is whole TLS records, ready for the wire.
    Bytes encrypt(const Bytes& plain) {
        SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
        return output();
    }
    // One SSL_read returns the content of at most one record, 16384 bytes, so the buffer is large
    // enough, and an answer split over several records would come back only in part. An error or a
    // lack of data gives an empty result.
    Bytes decrypt(const Bytes& records) {
        feed(records);
        Bytes plain(65536);
        int n = SSL_read(ssl_, plain.data(), static_cast<int>(plain.size()));
        plain.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return plain;
    }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    // Records from the server to the client go into in_, and those the client makes come out of
    // out_.
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// Hands `bytes` to the channel `chunk` bytes at a time, joining what comes back.
Channel::Received receive(Channel& channel, const Bytes& bytes, std::size_t chunk) {
    // `chunk` must be above zero or the loop would not advance. The last piece is cut to what is
    // left: 10 bytes by 3 go as 3, 3, 3 and 1. The `closed` flag is not joined, so a test of
    // closing calls channel.receive itself.
    Channel::Received all;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        auto part = channel.receive(bytes.data() + at, std::min(chunk, bytes.size() - at));
        all.plain.insert(all.plain.end(), part.plain.begin(), part.plain.end());
        all.reply.insert(all.reply.end(), part.reply.begin(), part.reply.end());
        // The flags are or-ed because one call out of many reports the event, and later calls must
        // not wipe it out.
        all.tls_started = all.tls_started || part.tls_started;
        all.tls_skipped = all.tls_skipped || part.tls_skipped;
        if (!part.failure.empty()) all.failure = part.failure;
    }
    return all;
}

// Runs the handshake to its end; TDS 7.x wraps each flight in PRELOGIN packets.
void handshake(Client& client, Channel& channel, bool in_prelogin, std::size_t chunk = 1 << 20) {
    bool started = false;
    // Both sides have to be done. In TLS 1.3 the client finishes while its last message still
    // waits in its buffer, so one more round must carry it to the channel before `started` can
    // turn true. The limit of ten rounds turns a stalled handshake into a failure instead of an
    // endless loop.
    for (int flight = 0; flight < 10 && !(client.handshake() && started); ++flight) {
        Bytes records = client.output();
        if (records.empty()) continue;
        if (in_prelogin) records = protocol::frame_message(PacketType::PreLogin, records);
        auto got = receive(channel, records, chunk);
        // A fatal assertion leaves only this helper and needs it to return void; the calling test
        // goes on after it.
        ASSERT_EQ(got.failure, "");
        EXPECT_TRUE(got.plain.empty());
        started = started || got.tls_started;
        // OpenSSL reads bare TLS records, so the PRELOGIN headers must come off first; unwrap also
        // checks that the replies were framed with that type.
        client.feed(in_prelogin ? unwrap(got.reply, PacketType::PreLogin) : got.reply);
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(client.verify_result(), X509_V_OK);
}

TEST(Certificate, NamesTheHostAndLoadsWithItsKey) {
    const auto& p = pair();
    BIO* bio = BIO_new_mem_buf(p.certificate_pem.data(), static_cast<int>(p.certificate_pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "::1", 0), 1);
    // X509_check_host compares against DNS names and not IP entries, so this passes only if the
    // address is entered as a name as well as an IP address.
    EXPECT_EQ(X509_check_host(cert, "127.0.0.1", 0, 0, nullptr), 1);  // as ODBC Driver 18 checks it
    EXPECT_EQ(X509_check_host(cert, "example.com", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, 0), 1);
    X509_free(cert);
    // A SHA-256 digest has 32 bytes; two hex digits each and a separator between them make 32 * 3
    // - 1 = 95 characters.
    EXPECT_EQ(sha256_fingerprint(p.certificate_pem).size(), 32u * 3 - 1);
    // This header marks an unencrypted PKCS#8 key; the older "BEGIN RSA PRIVATE KEY" form would
    // not match.
    EXPECT_NE(p.key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST(Certificate, AKeyOfAnotherCertificateIsRefused) {
    auto other = make_self_signed({"other"}, 1);
    // Both PEM texts are valid by themselves, so the error can only come from checking the key
    // against the certificate.
    EXPECT_THROW(ServerContext::from_pem(pair().certificate_pem, other.key_pem), TlsError);
    EXPECT_THROW(ServerContext::from_pem("not a certificate", pair().key_pem), TlsError);
    EXPECT_THROW(ServerContext::from_files("/nonexistent/messim.crt", "/nonexistent/messim.key"), TlsError);
    EXPECT_NE(sha256_fingerprint(other.certificate_pem), sha256_fingerprint(pair().certificate_pem));
}

TEST(Channel, PlainTdsPassesThroughUntouched) {
    Channel channel(context());
    Bytes login = packet(PacketType::Login7, "login");
    auto got = channel.receive(login.data(), login.size());
    EXPECT_EQ(got.plain, login);
    EXPECT_TRUE(got.reply.empty());
    EXPECT_EQ(channel.send(login), login);
    EXPECT_FALSE(channel.strict());
}

TEST(Channel, OnlyTdsInTheClearIsTakenAsItCame) {
    const Bytes login = packet(PacketType::Login7, "login");
    // Only a record header: 0x16 is TLS's handshake type, a value no TDS packet used here begins
    // with, then the version and a length of 5.
    const Bytes hello = {0x16, 0x03, 0x01, 0x00, 0x05};
    {
        // Plain from the first byte: plain to the end, even bytes that look like TLS.
        Channel channel(context());
        // No bytes, no decision: the channel must neither pass them through nor settle on a mode,
        // as the next call on the same channel shows.
        EXPECT_FALSE(channel.passes_through(login.data(), 0));
        EXPECT_TRUE(channel.passes_through(login.data(), login.size()));
        // The order is the point: the same bytes on a fresh channel are refused in the next block,
        // and they pass here only because plain TDS came first.
        EXPECT_TRUE(channel.passes_through(hello.data(), hello.size()));
        EXPECT_FALSE(channel.strict());
    }
    {
        // A first record of TLS goes to receive(), which begins the handshake.
        Channel channel(context());
        EXPECT_FALSE(channel.passes_through(hello.data(), hello.size()));
        Channel without_certificate(nullptr);
        // Even without a certificate the hello is not passed through as plain data, so receive()
        // gets it and can report the failure.
        EXPECT_FALSE(without_certificate.passes_through(hello.data(), hello.size()));
        EXPECT_NE(without_certificate.receive(hello.data(), hello.size()).failure, "");
    }
    {
        // Once the PRELOGIN answer agreed on encryption, the handshake's
        // packets are the channel's, though they are TDS packets.
        Channel channel(context());
        Bytes prelogin = packet(PacketType::PreLogin, "options");
        EXPECT_TRUE(channel.passes_through(prelogin.data(), prelogin.size()));
        // The same packet passes before this call and not after it, so the answer depends on the
        // channel's state and not on the bytes alone.
        channel.expect_handshake(false);
        EXPECT_FALSE(channel.passes_through(prelogin.data(), prelogin.size()));
        EXPECT_TRUE(channel.in_handshake());
    }
}

TEST(Channel, StrictModeIsTlsFromTheFirstByteWithAlpn) {
    Channel channel(context());
    Client client(true);
    handshake(client, channel, false);
    EXPECT_TRUE(channel.strict());
    EXPECT_EQ(client.version(), "TLSv1.3");
    EXPECT_NE(channel.description().find("TLSv1.3"), std::string::npos);

    Bytes prelogin = packet(PacketType::PreLogin, "prelogin");
    // Pieces of 3 bytes split even the 5-byte record header, so the channel has to hold partial
    // records between calls.
    auto got = receive(channel, client.encrypt(prelogin), 3);
    EXPECT_EQ(got.plain, prelogin);
    Bytes answer = packet(PacketType::TabularResult, "answer");
    Bytes records = channel.send(answer);
    // Differing from the plain answer shows that send() encrypts; decrypting it in the client then
    // shows that nothing was lost.
    EXPECT_NE(records, answer);
    EXPECT_EQ(client.decrypt(records), answer);
}

// Whole session or login only, with the records arriving whole or a byte at a time.
struct PreLoginCase {
    bool login_only;
    // How many bytes each receive call gets; 1 << 20 is more than any message here, so it means
    // all at once.
    std::size_t chunk;
};

class InPreLogin : public ::testing::TestWithParam<PreLoginCase> {};

TEST_P(InPreLogin, HandshakeTravelsInPreLoginPackets) {
    const PreLoginCase c = GetParam();
    Channel channel(context());
    Bytes prelogin = packet(PacketType::PreLogin, "options");
    // The PRELOGIN options travel in the clear, and only then may expect_handshake be called; the
    // reverse order would make the channel treat this packet as part of the handshake.
    EXPECT_EQ(channel.receive(prelogin.data(), prelogin.size()).plain, prelogin);
    channel.expect_handshake(c.login_only);

    Client client(false);
    handshake(client, channel, true, c.chunk);
    // TDS 7.x stays at TLS 1.2, as SQL Server does, whatever the client offers.
    EXPECT_EQ(client.version(), "TLSv1.2");
    EXPECT_EQ(channel.description().find("(login only)") != std::string::npos, c.login_only);

    Bytes login = packet(PacketType::Login7, std::string(5000, 'L'));  // two packets' worth in one
    Bytes batch = packet(PacketType::SqlBatch, "select 1");
    Bytes answer = packet(PacketType::TabularResult, "answer");
    if (c.login_only) {
        // The login as records, then the client goes on in the clear, here
        // even before the server has answered.
        Bytes first_packet(login.begin(), login.begin() + 4096);
        Bytes wire = client.encrypt(first_packet);
        // The rest of the login and the batch follow the encrypted record directly, so the channel
        // has to find where TLS ends inside one buffer and hand on the remainder with no byte
        // lost, doubled or out of order.
        wire.insert(wire.end(), login.begin() + 4096, login.end());
        wire.insert(wire.end(), batch.begin(), batch.end());
        auto got = receive(channel, wire, c.chunk);
        EXPECT_EQ(got.failure, "");
        Bytes expected = login;
        expected.insert(expected.end(), batch.begin(), batch.end());
        EXPECT_EQ(got.plain, expected);
        EXPECT_EQ(channel.send(answer), answer);
        // In the clear from here on: what comes is taken as it came.
        EXPECT_TRUE(channel.passes_through(batch.data(), batch.size()));
    } else {
        auto got = receive(channel, client.encrypt(login), c.chunk);
        EXPECT_EQ(got.plain, login);
        Bytes record = client.encrypt(batch);
        // With the whole session encrypted, the channel must keep claiming the bytes after the
        // login; passing this record through would give the TDS layer ciphertext.
        EXPECT_FALSE(channel.passes_through(record.data(), record.size()));
        got = receive(channel, record, c.chunk);
        EXPECT_EQ(got.plain, batch);
        EXPECT_EQ(client.decrypt(channel.send(answer)), answer);
    }
}

// Steps of 7 bytes are one short of the 8-byte TDS header and so split it unevenly; single bytes
// stop at every possible boundary.
INSTANTIATE_TEST_SUITE_P(Modes, InPreLogin,
                         ::testing::Values(PreLoginCase{false, 1 << 20}, PreLoginCase{false, 1},
                                           PreLoginCase{true, 1 << 20}, PreLoginCase{true, 1},
                                           PreLoginCase{true, 7}));

TEST(Channel, CloseNotifyEndsTheSessionQuietly) {
    Channel channel(context());
    Client client(true);
    handshake(client, channel, false);
    Bytes alert = client.close_notify();
    auto got = channel.receive(alert.data(), alert.size());
    // An orderly end sets `closed` and leaves `failure` empty, so a caller can tell it from a
    // broken connection.
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.failure, "");
}

TEST(Channel, AClientThatSkipsTheHandshakeIsPassedOnAsPlainTds) {
    Channel channel(context());
    Bytes prelogin = packet(PacketType::PreLogin, "options");
    channel.receive(prelogin.data(), prelogin.size());
    channel.expect_handshake(false);
    // A Login7 packet where the handshake's PRELOGIN packets were expected is the sign of a client
    // that goes on unencrypted. The channel reports the skip, hands over the packet whole and
    // answers in the clear.
    Bytes login = packet(PacketType::Login7, "login");
    auto got = channel.receive(login.data(), login.size());
    EXPECT_TRUE(got.tls_skipped);
    EXPECT_EQ(got.plain, login);
    EXPECT_EQ(channel.send(login), login);
}

TEST(Channel, TlsFirstWithoutACertificateFails) {
    Channel channel(nullptr);
    Client client(true);
    // The result is ignored because the handshake cannot finish yet; the call only makes the
    // client write its hello.
    client.handshake();
    Bytes hello = client.output();
    auto got = channel.receive(hello.data(), hello.size());
    EXPECT_NE(got.failure, "");
    EXPECT_TRUE(got.plain.empty());
    // Nothing more is taken from that connection.
    EXPECT_TRUE(channel.receive(hello.data(), hello.size()).plain.empty());
}

TEST(Channel, AGarbledHandshakeFailsWithAnAlertInAPreLoginPacket) {
    Channel channel(context());
    channel.expect_handshake(false);
    // The explicit length of 10 keeps the zero byte inside the string from ending it. The header
    // announces 5 bytes and "hello" supplies them, so the record is complete and the channel must
    // reject it instead of waiting for more.
    Bytes garbage = packet(PacketType::PreLogin, std::string("\x16\x03\x01\x00\x05hello", 10));
    auto got = channel.receive(garbage.data(), garbage.size());
    EXPECT_NE(got.failure.find("TLS handshake failed"), std::string::npos) << got.failure;
    ASSERT_FALSE(got.reply.empty());
    // The client is still reading PRELOGIN packets at this point, so the alert has to be framed
    // like the rest of the handshake for it to arrive.
    Bytes alert = unwrap(got.reply, PacketType::PreLogin);
    ASSERT_FALSE(alert.empty());
    EXPECT_EQ(alert[0], 0x15);  // an alert record
}

TEST(Channel, ATlsOneOneClientIsTurnedAway) {
    Channel channel(context());
    Client client(true, "localhost", TLS1_1_VERSION);
    client.handshake();
    Bytes hello = client.output();
    auto got = channel.receive(hello.data(), hello.size());
    EXPECT_NE(got.failure, "");
}

// A TLS 1.2 client offering one suite: served when it is forward-secret
// and authenticated-encrypted, turned away otherwise; in TDS 8.0's TLS first
// and in TDS 7.x's PRELOGIN packets alike.
struct Suite {
    // OpenSSL's own name for the suite: it is given to the cipher list and later compared with the
    // negotiated cipher, so the spelling must match exactly.
    const char* name;
    bool served;
};

void PrintTo(const Suite& s, std::ostream* os) { *os << s.name; }

class Tls12Suite : public ::testing::TestWithParam<std::tuple<Suite, bool>> {};

TEST_P(Tls12Suite, ServedOnlyWhenForwardSecretAndAead) {
    auto [suite, strict] = GetParam();
    Channel channel(context());
    if (!strict) {
        Bytes prelogin = packet(PacketType::PreLogin, "options");
        channel.receive(prelogin.data(), prelogin.size());
        channel.expect_handshake(false);
    }
    Client client(strict, "localhost", TLS1_2_VERSION, suite.name);
    client.handshake();
    Bytes hello = client.output();
    if (!strict) hello = protocol::frame_message(PacketType::PreLogin, hello);
    // The server picks the suite from the hello, so this first flight is enough to see a refusal.
    auto got = channel.receive(hello.data(), hello.size());
    if (!suite.served) {
        EXPECT_NE(got.failure, "") << suite.name;
        return;
    }
    EXPECT_EQ(got.failure, "");
    // The first channel and client are already in the middle of a handshake, so the full run
    // starts again with a new pair.
    Channel again(context());
    if (!strict) {
        Bytes prelogin = packet(PacketType::PreLogin, "options");
        again.receive(prelogin.data(), prelogin.size());
        again.expect_handshake(false);
    }
    Client fresh(strict, "localhost", TLS1_2_VERSION, suite.name);
    handshake(fresh, again, !strict);
    EXPECT_EQ(fresh.version(), "TLSv1.2");
    EXPECT_EQ(fresh.cipher(), suite.name);
}

// Combine runs each suite in both modes, 9 times 2 tests. DHE-RSA-AES128-GCM-SHA256 is refused
// although it is forward-secret and AEAD: the suites served here all use ECDHE.
INSTANTIATE_TEST_SUITE_P(
    Table, Tls12Suite,
    ::testing::Combine(::testing::Values(Suite{"ECDHE-RSA-AES128-GCM-SHA256", true},
                                         Suite{"ECDHE-RSA-AES256-GCM-SHA384", true},
                                         Suite{"ECDHE-RSA-CHACHA20-POLY1305", true},
                                         Suite{"AES128-GCM-SHA256", false},    // static RSA key exchange
                                         Suite{"AES256-SHA", false},           // static RSA, CBC
                                         Suite{"AES128-SHA256", false},        // static RSA, CBC
                                         Suite{"ECDHE-RSA-AES128-SHA", false}, // CBC with SHA-1
                                         Suite{"ECDHE-RSA-AES256-SHA384", false},
                                         Suite{"DHE-RSA-AES128-GCM-SHA256", false}),
                       ::testing::Bool()),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in test names, so hyphens are
        // replaced, as in AES256_SHA_tds7. The suffix keeps the two modes of a suite from sharing
        // one name.
        std::string name = std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_strict" : "_tds7");
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        return name;
    });

}  // namespace
}  // namespace messim::tls
