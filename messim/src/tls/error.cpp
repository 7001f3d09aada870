/*
 * Turns OpenSSL's error queue into one line of text, oldest reason first: "what: first; second",
 * or just "what" when nothing is queued.
 */
#include "tls/error.h"

#include <openssl/err.h>

namespace messim::tls {

std::string openssl_reason(const std::string& what) {
    std::string text = what;
    const char* separator = ": ";
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += separator;
        text += buffer;
        separator = "; ";
    }
    return text;
}

}  // namespace messim::tls
