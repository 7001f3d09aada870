#include "mesdb/password_hash.h"

#include <sodium.h>

#include <array>
#include <semaphore>
#include <stdexcept>

namespace messim::mesdb {
namespace {

// Argon2id at OWASP's minimum (19 MiB, two passes): strong enough for a test
// server's logins, and cheap enough that many stations can log in at once.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;

// At most this many hashes are computed at once, bounding their memory.
std::counting_semaphore<64> hash_slots(4);

struct SlotGuard {
    SlotGuard() { hash_slots.acquire(); }
    ~SlotGuard() { hash_slots.release(); }
};

}  // namespace

std::string hash_password(std::string_view password) {
    std::string copy(password);
    std::array<char, crypto_pwhash_STRBYTES> out{};
    int rc;
    {
        SlotGuard slot;
        rc = crypto_pwhash_str_alg(out.data(), copy.c_str(), copy.size(), kOpsLimit, kMemLimit,
                                   crypto_pwhash_ALG_ARGON2ID13);
    }
    sodium_memzero(copy.data(), copy.size());
    if (rc != 0) throw std::runtime_error("password hashing failed (out of memory)");
    return std::string(out.data());
}

bool check_password(const std::string& hash, std::string_view password) {
    std::string copy(password);
    int rc;
    {
        SlotGuard slot;
        rc = crypto_pwhash_str_verify(hash.c_str(), copy.c_str(), copy.size());
    }
    sodium_memzero(copy.data(), copy.size());
    return rc == 0;
}

}  // namespace messim::mesdb
