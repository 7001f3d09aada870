/*
 * Checks that UnitLocks gives a unit to one owner at a time, queues the others, and ends a wait by
 * grant, timeout, interrupt or deadlock. One test plays several owners, since an owner is just an
 * address. Waits meant to block run in std::async threads with no time limit, and until_waiting
 * holds the main thread until they are queued. Only then does it release, interrupt or ask for a
 * second unit, and the future gives the outcome.
 */
#include "mesdb/unit_locks.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace messim::mesdb {
namespace {

using std::chrono::milliseconds;
using Outcome = UnitLocks::Outcome;

// Owners are addresses; any distinct objects will do.
const int a = 0, b = 0, c = 0;

TEST(UnitLocks, OtherUnitsAreFreeAndTheSameUnitIsTheSameLockWhateverItsCaseAndTrailingSpaces) {
    UnitLocks locks;
    EXPECT_EQ(locks.acquire("SN1", &a, std::nullopt, nullptr), Outcome::Granted);
    EXPECT_EQ(locks.acquire("SN2", &b, milliseconds(0), nullptr), Outcome::Granted);
    EXPECT_EQ(locks.acquire("sn1  ", &a, milliseconds(0), nullptr), Outcome::Granted);  // held already
    // Zero asks for the lock without waiting; the 30 ms request goes through a wait that runs out.
    EXPECT_EQ(locks.acquire("sn1  ", &b, milliseconds(0), nullptr), Outcome::TimedOut);
    EXPECT_EQ(locks.acquire("SN1", &b, milliseconds(30), nullptr), Outcome::TimedOut);
    locks.release_all(&a);
    EXPECT_EQ(locks.owner("SN1"), nullptr);
    EXPECT_EQ(locks.owner("SN2"), &b);
}

// Waits until `n` owners wait for `unit`.
void until_waiting(const UnitLocks& locks, std::string_view unit, std::size_t n) {
    // At 1 ms or more a turn this gives up after ten seconds at the earliest. ASSERT_EQ needs a
    // void function and, on failure, leaves only this one.
    for (int i = 0; i < 10000 && locks.waiters(unit) != n; ++i) std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(locks.waiters(unit), n);
}

TEST(UnitLocks, AWaiterGetsTheLockWhenItsHolderEndsAndWaitersAreServedInTurn) {
    UnitLocks locks;
    ASSERT_EQ(locks.acquire("SN1", &a, std::nullopt, nullptr), Outcome::Granted);
    auto first = std::async(std::launch::async, [&] { return locks.acquire("SN1", &b, std::nullopt, nullptr); });
    // b must be queued before c's thread starts; otherwise the two could arrive in either order
    // and the checks on turns would prove nothing.
    until_waiting(locks, "SN1", 1);
    auto second = std::async(std::launch::async, [&] { return locks.acquire("SN1", &c, std::nullopt, nullptr); });
    until_waiting(locks, "SN1", 2);
    locks.release_all(&a);
    EXPECT_EQ(first.get(), Outcome::Granted);
    EXPECT_EQ(locks.owner("SN1"), &b);
    EXPECT_EQ(locks.waiters("SN1"), 1u);
    locks.release_all(&b);
    EXPECT_EQ(second.get(), Outcome::Granted);
}

TEST(UnitLocks, ARaisedInterruptEndsTheWait) {
    UnitLocks locks;
    ASSERT_EQ(locks.acquire("SN1", &a, std::nullopt, nullptr), Outcome::Granted);
    Interrupt interrupt;
    auto waiting = std::async(std::launch::async, [&] { return locks.acquire("SN1", &b, std::nullopt, &interrupt); });
    until_waiting(locks, "SN1", 1);
    interrupt.raise();
    EXPECT_EQ(waiting.get(), Outcome::Interrupted);
    // Raised before the wait, it doesn't wait at all; the holder keeps its lock.
    EXPECT_EQ(locks.acquire("SN1", &b, std::nullopt, &interrupt), Outcome::Interrupted);
    EXPECT_EQ(locks.owner("SN1"), &a);
    locks.release_all(&a);
    EXPECT_EQ(locks.owner("SN1"), nullptr);
}

TEST(UnitLocks, AWaitThatWouldCloseACircleIsADeadlock) {
    UnitLocks locks;
    ASSERT_EQ(locks.acquire("SN1", &a, std::nullopt, nullptr), Outcome::Granted);
    ASSERT_EQ(locks.acquire("SN2", &b, std::nullopt, nullptr), Outcome::Granted);
    auto a_waits = std::async(std::launch::async, [&] { return locks.acquire("SN2", &a, std::nullopt, nullptr); });
    until_waiting(locks, "SN2", 1);
    // b asking for SN1 would wait for a, which waits for b.
    EXPECT_EQ(locks.acquire("SN1", &b, std::nullopt, nullptr), Outcome::Deadlock);
    // The refused request leaves nothing in the queue, and b still holds SN2 until the release
    // below, which lets a_waits finish.
    EXPECT_EQ(locks.waiters("SN1"), 0u);
    locks.release_all(&b);
    EXPECT_EQ(a_waits.get(), Outcome::Granted);
}

}  // namespace
}  // namespace messim::mesdb
