// Every bound messim enforces against what a client sends, in one place:
// what one connection, and all of them together, can cost. Each bound says
// what it protects and what a client that goes past it is answered. A bound
// that an option can change holds the option's default here, and its range.
#pragma once

#include <cstddef>

namespace messim::limits {

// ---- logins --------------------------------------------------------------

// Logins waiting for their password check (a full Argon2id check, tens of
// milliseconds of one core and 19 MiB each), from all clients together. The
// checks are served from one queue per client address in turn, so a flood
// from one address delays another address's login by at most one check per
// address. When the queues are full, a login from an address that has less
// than its share (this bound divided by the addresses waiting) takes the
// place of the newest login of the address that waits with the most; any
// other is refused. A refused login, and a queued one whose login timeout
// comes first, is answered with error 17189 ("SQL Server failed with error
// code 0xc0000000 to spawn a thread to process a new login or connection.
// ...") and the connection closes.
inline constexpr std::size_t kMaxQueuedLogins = 1024;

}  // namespace messim::limits
