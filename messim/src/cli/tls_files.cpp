/*
 * Chooses, checks, creates and reads the pair of PEM files a TLS server needs. tls_files settles
 * the two paths, and the other functions work on the TlsFiles it returns. Both files are there or
 * neither is: tls_files_exist reports a half pair as an error, and make_self_signed_files removes
 * the key again when the certificate can't be written.
 */
#include "cli/tls_files.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tls/certificate.h"

namespace messim::cli {
namespace {

// Writes a new file with `mode`; fails when the file is already there.
void write_new(const std::string& path, const std::string& text, mode_t mode) {
    // O_EXCL makes the check and the creation one step. Passing the mode here means that a private
    // key is at no time open to other users, not even before the fchmod below. A failure at this
    // point leaves the existing file alone; the later ones unlink only what this call created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        // A signal may interrupt the write before any byte is out, so it is tried again. A short
        // write moves data on and the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The umask may have taken bits away; it can't have added any, but say
    // exactly what the file is meant to be.
    bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // Kept before close and unlink, which may set errno themselves.
    int error = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace

TlsFiles tls_files(const std::string& db, const std::string& certificate, const std::string& key) {
    // True when exactly one of the two is empty.
    if (certificate.empty() != key.empty()) {
        throw std::invalid_argument("--tls-cert and --tls-key go together: name both files, or neither");
    }
    if (!certificate.empty()) return TlsFiles{certificate, key, true};
    return TlsFiles{db + ".crt", db + ".key", false};
}

bool tls_files_exist(const TlsFiles& files) {
    bool certificate = std::filesystem::exists(files.certificate);
    bool key = std::filesystem::exists(files.key);
    if (certificate != key) {
        throw std::runtime_error((certificate ? files.certificate : files.key) + " is there, but not " +
                                 (certificate ? files.key : files.certificate) +
                                 "; remove it to have a new pair made, or name both with --tls-cert and --tls-key");
    }
    return certificate;
}

std::string make_self_signed_files(const TlsFiles& files, const std::string& listen_host) {
    // Ten years: a test server's certificate is trusted by hand, once.
    tls::CertificateAndKey pair = tls::make_self_signed(tls::host_names(listen_host), 3650);
    // The key goes first. If its file already exists, this throws before any certificate is
    // written.
    write_new(files.key, pair.key_pem, 0600);
    // The key's text isn't needed once it is on disk. OPENSSL_cleanse is used because a plain
    // memset before destruction could be optimised away.
    OPENSSL_cleanse(pair.key_pem.data(), pair.key_pem.size());
    try {
        write_new(files.certificate, pair.certificate_pem, 0644);
    } catch (...) {
        ::unlink(files.key.c_str());
        // With the key gone, a later tls_files_exist finds no half pair and a new attempt can
        // start from nothing.
        throw;
    }
    return pair.certificate_pem;
}

std::string read_certificate(const TlsFiles& files) {
    std::ifstream in(files.certificate, std::ios::binary);
    if (!in) throw std::runtime_error("no TLS certificate at " + files.certificate);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace messim::cli
