// Logins' passwords as salted Argon2id hashes (libsodium), at most a few
// computed at once so that many stations logging in together bound their
// memory.
#pragma once

#include <string>
#include <string_view>

namespace messim::mesdb {

// The hash of `password`, in libsodium's string form (with its salt and
// parameters). Throws std::runtime_error when memory runs out.
std::string hash_password(std::string_view password);

// True when `password` is the one `hash` was made from.
bool check_password(const std::string& hash, std::string_view password);

}  // namespace messim::mesdb
