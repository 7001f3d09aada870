#include "server/request_pool.h"

#include <algorithm>

namespace messim::server {

RequestPool::RequestPool(unsigned core, std::chrono::milliseconds linger)
    : core_(std::max(1u, core)), linger_(linger) {}

RequestPool::~RequestPool() { stop(); }

void RequestPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    reap();
    if (idle_ >= jobs_.size()) {
        ready_.notify_one();
        return;
    }
    // Every thread is busy (or already promised to a queued job): one more.
    std::thread t([this] { serve(std::this_thread::get_id()); });
    std::thread::id id = t.get_id();
    threads_.emplace(id, std::move(t));
}

void RequestPool::serve(std::thread::id self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        bool woken = ready_.wait_for(lock, linger_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woken && threads_.size() > core_) break;  // a spare thread with nothing to do
        if (jobs_.empty()) {
            if (stopping_) break;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes here, outside the lock
        lock.lock();
    }
    // Joined by a later post() or by stop(); never by itself.
    auto it = threads_.find(self);
    ended_.push_back(std::move(it->second));
    threads_.erase(it);
    ready_.notify_all();
}

void RequestPool::reap() {
    while (!ended_.empty()) {
        // An ended thread has left serve(); joining it waits at most for its return.
        ended_.front().join();
        ended_.pop_front();
    }
}

std::size_t RequestPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void RequestPool::stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    // Each thread leaves once the queue is empty and it has nothing running.
    ready_.wait(lock, [this] { return threads_.empty(); });
    std::deque<std::thread> ended = std::move(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
}

}  // namespace messim::server
