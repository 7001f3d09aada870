// Exclusive locks on units, by serial number, as SQL Server locks a row for
// a write: a client transaction takes a unit's lock at its first write of it
// and keeps it until it commits or rolls back; another connection's write of
// the same unit waits for it, writes of other units go on. Waiters are
// granted the lock in the order they came. Serial numbers compare as the
// units table compares them (ASCII letter case and trailing spaces ignored).
// Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend.h"

namespace messim::mesdb {

class UnitLocks {
public:
    // Who holds a lock: a client transaction, or a single write outside one.
    using Owner = const void*;

    enum class Outcome {
        Granted,
        TimedOut,     // `timeout` passed first (SQL Server's error 1222)
        Interrupted,  // `interrupt` was raised first
        Deadlock,     // waiting would wait for oneself, through other owners' waits (error 1205)
    };

    // Waits until `owner` holds `unit`'s lock: at once when no one else
    // does. `timeout` nullopt waits as long as it takes, zero not at all.
    Outcome acquire(std::string_view unit, Owner owner, std::optional<std::chrono::milliseconds> timeout,
                    Interrupt* interrupt);
    // Gives up every lock `owner` holds; the first waiter of each gets it.
    void release_all(Owner owner);
    // The owner of `unit`'s lock, or nullptr, and how many wait for it (for tests).
    Owner owner(std::string_view unit) const;
    std::size_t waiters(std::string_view unit) const;

private:
    struct Lock {
        Owner owner = nullptr;
        std::deque<Owner> waiters;  // first come first
    };
    static std::string key(std::string_view unit);
    // Under mutex_: true when `owner` waiting for `holder` closes a circle of waits.
    bool waits_for_itself(Owner owner, Owner holder) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::string, Lock> locks_;
    std::unordered_map<Owner, std::string> waiting_;  // owner → the unit it waits for
};

}  // namespace messim::mesdb
