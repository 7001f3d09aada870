/*
 * Decides whether a request's Host and Origin name this server, and makes and compares random
 * tokens. host_allowed wants the exact port after an address literal, localhost or the machine's
 * name; origin_allowed only compares Origin with the given Host, so its answer means something
 * only once that Host has been accepted.
 */
#include "board/access.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace messim::board {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_ipv4(std::string_view name) {
    int dots = 0, digits = 0;
    for (char c : name) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (std::isdigit(static_cast<unsigned char>(c)) && ++digits <= 3) {
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

bool is_bracketed_ipv6(std::string_view name) {
    if (name.size() < 4 || name.front() != '[' || name.back() != ']') return false;
    return std::all_of(name.begin() + 1, name.end() - 1,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port, std::string_view machine_name) {
    // The last colon splits off the port, because [::1]:8080 has colons of its own; a host without
    // a port is refused.
    std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == host.size()) return false;
    std::string_view name = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port)) return false;
    if (name.find(']') != std::string_view::npos && name.back() != ']') return false;
    return is_ipv4(name) || is_bracketed_ipv6(name) || same_text_ignoring_case(name, "localhost") ||
           (!machine_name.empty() && same_text_ignoring_case(name, machine_name));
}

bool origin_allowed(std::string_view origin, std::string_view host) {
    constexpr std::string_view scheme = "http://";
    return origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme &&
           same_text_ignoring_case(origin.substr(scheme.size()), host);
}

std::string make_token() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // Two hex digits per byte and a terminating zero: 16 bytes need 33 chars and give a
    // 32-character token.
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

bool token_matches(std::string_view presented, std::string_view token) {
    // An empty token matches nothing. sodium_memcmp reads the same length from both sides, so the
    // sizes must agree first; its time doesn't show where they differ.
    if (token.empty() || presented.size() != token.size()) return false;
    return sodium_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace messim::board
