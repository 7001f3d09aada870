#include "server/login_sweep.h"

namespace messim::server {

LoginSweep::Entry LoginSweep::add(std::function<void()> expired) {
    Entry entry = waiting_.insert(waiting_.end(), Waiting{std::chrono::steady_clock::now() + timeout_, std::move(expired)});
    // An armed timer fires at or before this deadline, and sweeps again then.
    if (!armed_) arm();
    return entry;
}

void LoginSweep::arm() {
    armed_ = true;
    timer_.expires_at(waiting_.front().deadline);
    timer_.async_wait([this](const asio::error_code& ec) {
        // Cancelled only as the sweep goes, which this must not touch then.
        if (ec == asio::error::operation_aborted) return;
        armed_ = false;
        sweep();
    });
}

void LoginSweep::sweep() {
    auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
        std::function<void()> expired = std::move(waiting_.front().expired);
        waiting_.pop_front();
        expired();
    }
    // The timer stays unarmed while nobody waits: the next to come arms it.
    if (!waiting_.empty() && !armed_) arm();
}

}  // namespace messim::server
