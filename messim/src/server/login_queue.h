// The password checks of logins, on threads of their own, apart from the
// event loops: one queue per client address, served in turn, and bounded as
// a whole (limits::kMaxQueuedLogins), so that wrong logins flooding in from
// one address can't keep another address's station waiting. A check whose
// connection has gone is taken out before it runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace messim::server {

class LoginQueue {
public:
    // A queued check: `run` does it on a thread of the queue; `refuse` is
    // called instead, on the thread of a later push(), when that push takes
    // its place.
    struct Check {
        std::function<void()> run;
        std::function<void()> refuse;
    };

    // Starts `threads` threads (at least one); at most `capacity` checks wait.
    LoginQueue(unsigned threads, std::size_t capacity);
    // Joins the threads (see stop()).
    ~LoginQueue();
    LoginQueue(const LoginQueue&) = delete;
    LoginQueue& operator=(const LoginQueue&) = delete;

    // Queues a check for a client at `address`; its ticket, or nullopt when
    // the queues are full and this address has its share already (the
    // caller then refuses the login itself; `check` is dropped).
    std::optional<std::uint64_t> push(const std::string& address, Check check);
    // Takes a check that has not begun out of its queue: true when it will
    // never run (nor be refused), false when it has begun or is gone.
    bool cancel(std::uint64_t ticket);
    // Checks begun finish; those still queued are dropped without a call.
    // Returns when the threads have ended. Called once, or by the destructor.
    void stop();

    // Checks waiting now (for tests and the log).
    std::size_t waiting() const;

private:
    struct Entry {
        std::uint64_t ticket = 0;
        Check check;
    };
    struct Address {
        std::deque<Entry> entries;  // oldest first
        std::list<std::string>::iterator turn;  // its place in turns_
    };

    void serve();
    // Removes an entry of `it`'s address; drops the address when it is empty.
    void forget_if_empty(std::unordered_map<std::string, Address>::iterator it);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool stopping_ = false;
    std::uint64_t next_ticket_ = 1;
    std::size_t waiting_ = 0;
    std::unordered_map<std::string, Address> addresses_;  // only those with checks waiting
    std::list<std::string> turns_;  // addresses in the order they are served next
    std::unordered_map<std::uint64_t, std::string> address_of_;  // ticket → address, while queued
    std::vector<std::thread> threads_;
};

}  // namespace messim::server
