// The threads that run the clients' requests (batches, remote procedure
// calls, transaction requests), apart from the event loops that read and
// write the sockets. A request may wait for another connection (for a unit
// another transaction holds, or for SQLite's write lock): it then waits on
// its own thread, and the next request starts a thread of its own when none
// is idle, so that a waiting request never holds up another one, nor any
// socket. Threads beyond `core` that find nothing to do for a while end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace messim::server {

class RequestPool {
public:
    // `core` threads (at least one) stay for the pool's life; more are
    // started as requests need them, `linger` being how long one of those
    // stays idle before it ends.
    explicit RequestPool(unsigned core, std::chrono::milliseconds linger = std::chrono::seconds(10));
    // Runs what is queued, then joins every thread (see stop()).
    ~RequestPool();
    RequestPool(const RequestPool&) = delete;
    RequestPool& operator=(const RequestPool&) = delete;

    // Runs `job` on a thread of the pool, at once: on an idle thread, or a
    // new one when all are busy. Ignored after stop().
    void post(std::function<void()> job);
    // Waits for what runs and what is queued, then ends the threads.
    void stop();

    // Threads now (for tests).
    std::size_t threads() const;

private:
    void serve(std::thread::id self);
    void reap();  // under mutex_: joins threads that have ended

    const std::size_t core_;
    const std::chrono::milliseconds linger_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::size_t idle_ = 0;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::deque<std::thread> ended_;  // to be joined
};

}  // namespace messim::server
