// Opening a Store: the database (with its schema when created), libsodium,
// and the secrets that live only as long as the Store: the key of the login
// verifiers, and the hash an unknown user is checked against (made when first
// needed).
#include "mesdb/store.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

#include "mesdb/password_hash.h"
#include "mesdb/reader_pool.h"
#include "mesdb/schema.h"
#include "mesdb/sqlite.h"

namespace messim::mesdb {

Store::Store(const std::string& path, bool create) : path_(path) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    db_ = std::make_unique<Connection>(path, create);
    init_connection(*db_);
    if (create) {
        create_schema(*db_);
    } else {
        // A file that isn't a messim database fails here rather than later.
        db_->prepare("SELECT count(*) FROM units, products WHERE 0").run();
    }
    static_assert(sizeof verifier_key_ == crypto_generichash_KEYBYTES);
    randombytes_buf(verifier_key_.data(), verifier_key_.size());
}

Store::~Store() = default;

const std::string& Store::dummy_hash() {
    // Made at the first login of an unknown user rather than here: only a
    // serving Store has logins to check, and the commands that open one for
    // a moment must not pay an Argon2id hash for nothing.
    std::call_once(dummy_hash_once_, [this] {
        std::array<unsigned char, 32> random{};
        randombytes_buf(random.data(), random.size());
        dummy_hash_ = hash_password(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
        sodium_memzero(random.data(), random.size());
    });
    return dummy_hash_;
}

}  // namespace messim::mesdb
