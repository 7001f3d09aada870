// The connections of one event loop that have not logged in yet, oldest
// first, and the one timer that ends each at its login timeout: a timer per
// loop, re-armed only when it fires, instead of one per connection. Used on
// the loop's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <list>

#include "server/asio.h"

namespace messim::server {

class LoginSweep {
    struct Waiting {
        std::chrono::steady_clock::time_point deadline;
        std::function<void()> expired;
    };

public:
    using Entry = std::list<Waiting>::iterator;

    LoginSweep(asio::io_context& loop, std::chrono::milliseconds timeout) : timer_(loop), timeout_(timeout) {}
    LoginSweep(const LoginSweep&) = delete;
    LoginSweep& operator=(const LoginSweep&) = delete;

    // A connection whose time starts now; `expired` runs once, at its
    // timeout, unless remove() came first.
    Entry add(std::function<void()> expired);
    void remove(Entry entry) { waiting_.erase(entry); }

private:
    void arm();
    void sweep();

    asio::steady_timer timer_;
    std::chrono::milliseconds timeout_;
    std::list<Waiting> waiting_;  // by deadline: the timeout is the same for all
    bool armed_ = false;
};

}  // namespace messim::server
