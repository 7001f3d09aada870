/*
 * Builds a self-signed RSA server certificate with OpenSSL and returns it with its key as PEM
 * text, collects the host names such a certificate can cover, and computes the fingerprint of a
 * PEM certificate. OpenSSL objects are held in unique_ptrs, so an exception at any step frees
 * them. Failed OpenSSL calls become TlsError with OpenSSL's reason. The steps of building are
 * ordered: the subject is complete before it is copied as issuer, the public key is set before the
 * extensions, and signing comes last.
 */
#include "tls/certificate.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>

#include "tls/error.h"

namespace messim::tls {
namespace {

// The free function is a template argument, so the deleter has no state and the pointer stays the
// size of a raw one.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// For the OpenSSL calls that return exactly 1 on success; X509_sign returns a length and is tested
// separately.
void check(int ok, const char* what) {
    if (ok != 1) throw TlsError(openssl_reason(what));
}

bool is_address(const std::string& name) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

void add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here. The "hash" key identifier is computed from
    // the subject's public key, which must already be set.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext) throw TlsError(openssl_reason("certificate extension " + value));
    // X509_add_ext stores a copy, so ext still frees its own; -1 appends at the end.
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

std::string pem_of(const std::function<int(BIO*)>& write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) throw TlsError(openssl_reason("PEM encoding"));
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied out before it is freed.
    std::string text(data, static_cast<std::size_t>(size));
    return text;
}

}  // namespace

CertificateAndKey make_self_signed(const std::vector<std::string>& names, int days) {
    if (names.empty()) throw std::invalid_argument("a certificate needs at least one name");
    Key key(EVP_RSA_gen(2048));
    if (!key) throw TlsError(openssl_reason("RSA key generation"));

    Cert cert(X509_new());
    if (!cert) throw TlsError(openssl_reason("X509_new"));
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "X509_set_version");
    // A random 63-bit serial: positive, and unlike any earlier one.
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
    check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        throw TlsError(openssl_reason("serial number"));
    }
    // An hour's slack for a client whose clock runs behind.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr)) {
        throw TlsError(openssl_reason("validity"));
    }
    // Points into the certificate, which keeps ownership, so it is not freed here.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0),
          "subject");
    // Copies the name as it stands now, so the CN must already be in it.
    check(X509_set_issuer_name(cert.get(), subject), "issuer");
    check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");

    std::string alt;
    for (const std::string& name : names) {
        alt += (alt.empty() ? "" : ",") + std::string(is_address(name) ? "IP:" : "DNS:") + name;
        // Microsoft's ODBC Driver 18 matches the server it was given only
        // against DNS names: an address needs to be one too, for
        // "Server=127.0.0.1" to pass its check.
        if (is_address(name)) alt += ",DNS:" + name;
    }
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), NID_subject_alt_name, alt);
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers every field above, so a change made after this would invalidate it.
    // Success is the signature's size, not 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw TlsError(openssl_reason("X509_sign"));

    CertificateAndKey out;
    out.certificate_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
    out.key_pem = pem_of([&](BIO* b) {
        // With no cipher or passphrase the key is written unencrypted, so whoever stores key_pem
        // must protect it.
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return out;
}

std::vector<std::string> host_names(const std::string& listen_host) {
    std::vector<std::string> names;
    // Skips empty names and repeats but keeps the order, which matters because make_self_signed
    // takes the first name as the CN.
    auto add = [&](const std::string& name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    // The zeroed extra byte keeps the name terminated even if gethostname fills the rest.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0) add(host);
    add("localhost");
    add("127.0.0.1");
    add("::1");
    // A wildcard address names no host a client could dial.
    if (listen_host != "0.0.0.0" && listen_host != "::") add(listen_host);
    return names;
}

std::string sha256_fingerprint(const std::string& certificate_pem) {
    Bio bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    // Reads the first certificate in the text; a null result covers both malformed and absent PEM.
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw TlsError(openssl_reason("no PEM certificate"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(X509_digest(cert.get(), EVP_sha256(), digest, &length), "X509_digest");
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) out += ':';
        // High digit first: byte 0x3F gives "3F". SHA-256's 32 bytes make 95 characters, colons
        // included.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace messim::tls
