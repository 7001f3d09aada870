// Logins: their salted Argon2id hashes in the database, and the verifiers
// kept in memory that recognise a password already checked in full.
#include <sodium.h>

#include <stdexcept>

#include "mesdb/password_hash.h"
#include "mesdb/reader_pool.h"
#include "mesdb/schema.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"

namespace messim::mesdb {

// Also changes the password of an existing login. Verifiers in memory aren't touched here:
// recognised() drops one when it sees that the stored hash is a different one.
void Store::add_login(const std::string& user, std::string_view password,
                      const std::optional<std::string>& password_env) {
    if (user.empty()) throw std::invalid_argument("a login needs a user name");
    if (password.empty()) throw std::invalid_argument("a login needs a non-empty password");
    // Hashing is slow on purpose, so it is done before the lock is taken.
    std::string hash = hash_password(password);
    std::lock_guard lock(mutex_);
    create_login_sources(*db_);
    // The hash and the variable it came from change together or not at all.
    Transaction tx(*db_);
    db_->prepare("INSERT INTO logins(name, hash) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET hash = excluded.hash")
        .bind(1, user)
        .bind(2, hash)
        .run();
    if (password_env) {
        db_->prepare("INSERT INTO login_sources(name, password_env) VALUES(?1, ?2) "
                     "ON CONFLICT(name) DO UPDATE SET password_env = excluded.password_env")
            .bind(1, user)
            .bind(2, *password_env)
            .run();
    } else {
        // A password given without a variable replaces one that may have had it; the old name
        // would otherwise still be listed by logins().
        db_->prepare("DELETE FROM login_sources WHERE name = ?1").bind(1, user).run();
    }
    tx.commit();
}

// A fast keyed hash over the stored hash and the password, which stands in for the slow Argon2id
// check once that has succeeded. Including the stored hash ties the result to one password
// setting. The NUL keeps the two parts apart: without it, "ab" + "c" and "a" + "bc" would give the
// same input.
Store::Verifier Store::verifier(const std::string& hash, std::string_view password) const {
    static_assert(std::tuple_size_v<Verifier> >= crypto_generichash_BYTES_MIN);
    Verifier out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, verifier_key_.data(), verifier_key_.size(), out.size());
    // The hash (which holds no NUL) ends at the NUL; the password follows.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(hash.c_str()), hash.size() + 1);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()), password.size());
    crypto_generichash_final(&state, out.data(), out.size());
    sodium_memzero(&state, sizeof state);
    return out;
}

// Fills name and hash when the user exists, and presented along with them, even when it returns
// false; verify_login goes on with these values. For an unknown user they stay as they were.
bool Store::recognised(Connection& db, std::string_view user, std::string_view password,
                       std::optional<std::string>& name, std::optional<std::string>& hash, Verifier& presented) {
    {
        auto q = db.reuse("SELECT name, hash FROM logins WHERE name = ?1");
        q->bind(1, user);
        if (!q->step()) return false;
        name = q->text(0);
        hash = q->text(1);
    }
    presented = verifier(*hash, password);
    std::lock_guard lock(verified_mutex_);
    // Looked up by the name as stored, the same key that verify_login inserts under.
    auto it = verified_.find(*name);
    if (it == verified_.end()) return false;
    if (it->second.hash != *hash) {
        verified_.erase(it);  // the password was changed
        return false;
    }
    // sodium_memcmp takes the same time wherever the first difference is.
    return sodium_memcmp(it->second.verifier.data(), presented.data(), presented.size()) == 0;
}

// False means only that the password isn't recognised from memory. It may still be right, and
// verify_login has to decide.
bool Store::recognise_login(std::string_view user, std::string_view password) {
    std::optional<std::string> name, hash;
    Verifier presented{};
    bool ok = recognised(ReaderLease(*this)->db, user, password, name, hash, presented);
    sodium_memzero(presented.data(), presented.size());
    return ok;
}

// Tries the quick way first, then the full check. An unknown user is checked against dummy_hash(),
// so that the answer takes similar time, and is refused whatever that check returns.
bool Store::verify_login(std::string_view user, std::string_view password) {
    std::optional<std::string> name, hash;
    Verifier presented{};
    // The lease is a temporary of this condition, so the connection is given back before the full
    // check starts.
    if (recognised(ReaderLease(*this)->db, user, password, name, hash, presented)) {
        sodium_memzero(presented.data(), presented.size());
        return true;
    }
    // The full check holds no connection and no lock: it takes tens of
    // milliseconds, and the procedures must not wait for it.
    bool ok = check_password(hash ? *hash : dummy_hash(), password) && hash.has_value();
    if (ok) {
        std::lock_guard lock(verified_mutex_);
        // Stores the hash that was checked, not a fresh one. If the password changed meanwhile,
        // the two differ and the next recognised() throws this entry out.
        verified_.insert_or_assign(*name, Verified{*hash, presented});
    }
    sodium_memzero(presented.data(), presented.size());
    return ok;
}

std::vector<LoginView> Store::logins() {
    std::lock_guard lock(mutex_);
    // A database without login_sources knows no variables.
    bool sources = db_->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'login_sources'").step();
    // Both queries give two columns, so one loop reads either. The LEFT JOIN keeps logins that
    // have no variable.
    auto q = db_->prepare(sources ? "SELECT l.name, s.password_env FROM logins l "
                                    "LEFT JOIN login_sources s ON s.name = l.name ORDER BY l.name"
                                  : "SELECT name, NULL FROM logins ORDER BY name");
    std::vector<LoginView> out;
    while (q.step()) out.push_back(LoginView{q.text(0), q.optional_text(1)});
    return out;
}

}  // namespace messim::mesdb
