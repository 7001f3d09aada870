// The server's certificate and private key on disk: by default beside the
// database (mes.db -> mes.db.crt, mes.db.key), or the files the user names.
#pragma once

#include <string>

namespace messim::cli {

struct TlsFiles {
    std::string certificate;
    std::string key;
    bool named = false;  // given with --tls-cert/--tls-key rather than beside the database
};

// The files named, or those beside `db`. Throws std::invalid_argument when
// only one of the two is named.
TlsFiles tls_files(const std::string& db, const std::string& certificate, const std::string& key);

// True when both files exist. Throws std::runtime_error when only one does:
// a certificate without its key (or the reverse) is a mistake to report,
// not one to paper over by making a new pair.
bool tls_files_exist(const TlsFiles& files);

// Makes a self-signed certificate for this host (and `listen_host`) at
// `files`: the key readable by its owner only (mode 0600), the certificate
// by everyone. Never overwrites a file. Returns the certificate's PEM.
std::string make_self_signed_files(const TlsFiles& files, const std::string& listen_host);

// The certificate's PEM text. Throws std::runtime_error when it can't be read.
std::string read_certificate(const TlsFiles& files);

}  // namespace messim::cli
