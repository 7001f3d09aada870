#include "server/request_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace messim::server {
namespace {

TEST(RequestPool, AJobThatWaitsHoldsUpNoOtherAndSpareThreadsEndWhenIdle) {
    RequestPool pool(1, std::chrono::milliseconds(20));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> waiting{0};
    // More jobs that wait than core threads: each gets a thread of its own.
    for (int i = 0; i < 3; ++i) {
        pool.post([&, released] {
            ++waiting;
            released.wait();
            --waiting;
        });
    }
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    // It ran while the three waited; the last of them may be just starting
    // as it does, and none can have ended.
    ran.get_future().wait();
    for (int i = 0; i < 1000 && waiting.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(waiting.load(), 3);
    release.set_value();
    for (int i = 0; i < 1000 && pool.threads() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.threads(), 1u);
    // The thread that stays still serves.
    std::promise<void> later;
    pool.post([&] { later.set_value(); });
    later.get_future().wait();
}

TEST(RequestPool, StopRunsWhatIsQueuedThenJoins) {
    std::atomic<int> ran{0};
    {
        RequestPool pool(2);
        for (int i = 0; i < 50; ++i) pool.post([&] { ++ran; });
        pool.stop();
        EXPECT_EQ(ran.load(), 50);
        EXPECT_EQ(pool.threads(), 0u);
        pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace messim::server
