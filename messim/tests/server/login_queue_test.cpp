/*
 * Checks the order in which LoginQueue runs password checks, whom it turns away when full, and
 * what cancel and stop do to checks that wait. Each test first occupies the queue's single thread
 * with a check that blocks on a promise, pushes more under several addresses, then lets go and
 * compares what happened. HeldQueue records both outcomes of a check, run or refused, in one list,
 * so their order shows too. A test sets expected_ before it calls drain(), and can call drain()
 * once, since a promise takes one value.
 */
#include "server/login_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace messim::server {
namespace {

// A queue of one thread, held by a first check until release(), so that
// what is pushed meanwhile waits and the order it then runs in shows.
class HeldQueue : public ::testing::Test {
protected:
    explicit HeldQueue(std::size_t capacity = 64) : queue_(1, capacity) {
        queue_.push("hold", {[this] {
                                 started_.set_value();
                                 release_.get_future().wait();
                             },
                             nullptr});
        // Going on only once the check runs means it no longer counts as waiting, so the whole
        // capacity is left to the test's own pushes.
        started_.get_future().wait();
    }

    LoginQueue::Check recorded(std::string name) {
        return {[this, name] { record("ran " + name); }, [this, name] { record("refused " + name); }};
    }
    void record(const std::string& what) {
        std::lock_guard lock(mutex_);
        seen_.push_back(what);
        changed_.notify_all();
    }
    // Lets the queue run what waits, and returns what happened.
    std::vector<std::string> drain() {
        release_.set_value();
        std::unique_lock lock(mutex_);
        // An empty queue is not enough: the last check leaves it before it has recorded its name.
        // The count in expected_ covers that gap.
        changed_.wait(lock, [&] { return queue_.waiting() == 0 && seen_.size() >= expected_; });
        return seen_;
    }

    LoginQueue queue_;
    std::promise<void> started_, release_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::size_t expected_ = 0;
};

TEST_F(HeldQueue, AddressesAreServedInTurnSoAFloodDelaysAnotherByOneCheck) {
    // All four are queued before the others arrive, yet the addresses take turns: one of .2, one
    // of .1, one of .3, and then .2 has the rest to itself.
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(queue_.push("127.0.0.2", recorded("flood" + std::to_string(i))));
    ASSERT_TRUE(queue_.push("127.0.0.1", recorded("station")));
    ASSERT_TRUE(queue_.push("127.0.0.3", recorded("other")));
    expected_ = 6;
    EXPECT_EQ(drain(), (std::vector<std::string>{"ran flood1", "ran station", "ran other", "ran flood2", "ran flood3",
                                                 "ran flood4"}));
}

TEST_F(HeldQueue, ACancelledCheckNeverRunsAndFreesItsPlace) {
    auto first = queue_.push("127.0.0.2", recorded("first"));
    auto second = queue_.push("127.0.0.2", recorded("second"));
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(queue_.cancel(*first));
    // The place was freed by the first cancel, so a second one finds nothing. The same holds below
    // for a check that has already run.
    EXPECT_FALSE(queue_.cancel(*first));
    EXPECT_EQ(queue_.waiting(), 1u);
    expected_ = 1;
    EXPECT_EQ(drain(), (std::vector<std::string>{"ran second"}));
    EXPECT_FALSE(queue_.cancel(*second));
}

class SmallHeldQueue : public HeldQueue {
protected:
    SmallHeldQueue() : HeldQueue(4) {}
};

TEST_F(SmallHeldQueue, WhenFullAnAddressBelowItsShareTakesTheNewestPlaceOfTheLongest) {
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(queue_.push("127.0.0.2", recorded("flood" + std::to_string(i))));
    // Full, and this address holds all of it.
    EXPECT_FALSE(queue_.push("127.0.0.2", recorded("flood5")));
    // Another address has a share of 4/2: it takes two places, the flood's newest.
    EXPECT_TRUE(queue_.push("127.0.0.1", recorded("station1")));
    EXPECT_TRUE(queue_.push("127.0.0.1", recorded("station2")));
    // With two places this address has reached its share, 4/2 = 2, and can't push out another. A
    // push that fails this way doesn't call the refused function either: neither "flood5" nor
    // "station3" appears in the list.
    EXPECT_FALSE(queue_.push("127.0.0.1", recorded("station3")));
    EXPECT_EQ(queue_.waiting(), 4u);
    expected_ = 6;
    EXPECT_EQ(drain(), (std::vector<std::string>{"refused flood4", "refused flood3", "ran flood1", "ran station1",
                                                 "ran flood2", "ran station2"}));
}

TEST(LoginQueue, StopLetsTheRunningCheckFinishAndDropsTheQueued) {
    LoginQueue queue(1, 8);
    std::promise<void> started, release;
    std::atomic<int> ran{0};
    queue.push("a", {[&] {
                         started.set_value();
                         release.get_future().wait();
                         ++ran;
                     },
                     nullptr});
    started.get_future().wait();
    // The sum tells the outcomes apart: 1 if "b" was dropped silently, 2 if it ran, 101 if its
    // refusal was called.
    queue.push("b", {[&] { ++ran; }, [&] { ran += 100; }});
    std::thread stopper([&] { queue.stop(); });
    // stop() drops "b" before it waits for the running check.
    while (queue.waiting() != 0) std::this_thread::yield();
    release.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(queue.push("c", {[&] { ++ran; }, nullptr}));
}

}  // namespace
}  // namespace messim::server
