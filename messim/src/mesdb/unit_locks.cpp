/*
 * Grants, queues and hands over one exclusive lock per unit, with all state behind a single mutex
 * and one condition variable. acquire() takes a free lock at once or joins the unit's queue and
 * sleeps; release_all() picks the next owner itself, so a woken waiter finds the lock already its
 * own. waiting_ records the same waits from the owner's side, and the deadlock check walks it.
 */
#include "mesdb/unit_locks.h"

#include <algorithm>

namespace messim::mesdb {

std::string UnitLocks::key(std::string_view unit) {
    while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);
    std::string out(unit);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool UnitLocks::waits_for_itself(Owner owner, Owner holder) const {
    // Each owner waits for one unit at most, so the waits form chains; a
    // chain is as long as the owners waiting.
    for (std::size_t steps = 0; holder != nullptr && steps <= waiting_.size(); ++steps) {
        // Say A holds u1, and B holds u2 and waits for u1. When A asks for u2 the walk starts at
        // B, follows its wait to u1 and finds A there: true.
        if (holder == owner) return true;
        auto wait = waiting_.find(holder);
        if (wait == waiting_.end()) return false;
        auto lock = locks_.find(wait->second);
        // An owner just handed its lock stays in waiting_ until its thread wakes, so the walk can
        // return to the same holder; the step bound ends that loop with false.
        holder = lock == locks_.end() ? nullptr : lock->second.owner;
    }
    return false;
}

UnitLocks::Outcome UnitLocks::acquire(std::string_view unit, Owner owner,
                                      std::optional<std::chrono::milliseconds> timeout, Interrupt* interrupt) {
    std::string k = key(unit);
    std::unique_lock lock(mutex_);
    Lock& l = locks_[k];
    if (l.owner == nullptr || l.owner == owner) {
        l.owner = owner;
        return Outcome::Granted;
    }
    if (timeout && timeout->count() <= 0) return Outcome::TimedOut;
    if (waits_for_itself(owner, l.owner)) return Outcome::Deadlock;
    l.waiters.push_back(owner);
    waiting_.emplace(owner, k);
    if (interrupt) {
        interrupt->on_raise([this] {
            std::lock_guard wake(mutex_);
            changed_.notify_all();
        });
    }
    auto granted = [&] { return locks_[k].owner == owner; };
    auto stop = [&] { return granted() || (interrupt && interrupt->raised()); };
    if (timeout) {
        changed_.wait_for(lock, *timeout, stop);
    } else {
        changed_.wait(lock, stop);
    }
    if (interrupt) interrupt->on_raise(nullptr);
    waiting_.erase(owner);
    // The grant is tested before the interrupt and the timeout: release_all() may have made this
    // owner the holder just as the wait ended, and the caller must learn that it has a lock to
    // give back.
    if (granted()) return Outcome::Granted;
    // `l` may have moved meanwhile (the map rehashes); look it up again.
    auto& waiters = locks_[k].waiters;
    waiters.erase(std::find(waiters.begin(), waiters.end(), owner));
    return interrupt && interrupt->raised() ? Outcome::Interrupted : Outcome::TimedOut;
}

void UnitLocks::release_all(Owner owner) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = locks_.begin(); it != locks_.end();) {
            Lock& l = it->second;
            if (l.owner == owner) {
                if (l.waiters.empty()) {
                    it = locks_.erase(it);
                    continue;
                }
                l.owner = l.waiters.front();
                l.waiters.pop_front();
            }
            ++it;
        }
    }
    // Waiters for different units share changed_, so waking just one could pick a thread whose
    // unit was not handed over.
    changed_.notify_all();
}

UnitLocks::Owner UnitLocks::owner(std::string_view unit) const {
    std::lock_guard lock(mutex_);
    auto it = locks_.find(key(unit));
    return it == locks_.end() ? nullptr : it->second.owner;
}

std::size_t UnitLocks::waiters(std::string_view unit) const {
    std::lock_guard lock(mutex_);
    auto it = locks_.find(key(unit));
    return it == locks_.end() ? 0 : it->second.waiters.size();
}

}  // namespace messim::mesdb
