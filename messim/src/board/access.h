// Who may use the board, decided per request before anything is read or
// changed. A browser on this machine may be made to send requests by any web
// site it shows: a request whose Host names something else than this board
// (a DNS name rebound to 127.0.0.1, say) is refused, and a change (POST)
// must come from the board's own page (its Origin) with the control token
// that only serve's output shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace messim::board {

// True when `host` (a Host header) names this board: an IP address, or
// "localhost", or this machine's name, with the board's port. Any other
// name may be one an attacker's DNS points here.
bool host_allowed(std::string_view host, std::uint16_t port, std::string_view machine_name);

// True when `origin` (an Origin header) is the board's own page as reached
// through `host` (a Host already allowed).
bool origin_allowed(std::string_view origin, std::string_view host);

// A new control token: 128 random bits, as 32 hex digits.
std::string make_token();

// `presented` equals `token`, compared in constant time for tokens of the
// same length.
bool token_matches(std::string_view presented, std::string_view token);

}  // namespace messim::board
