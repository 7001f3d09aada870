/*
 * Keeps one process-wide atomic count of bytes, raised by take() and lowered when a charge is
 * released or overwritten.
 */
#include "sql/prepared_memory.h"

#include <atomic>

#include "messim_limits.h"

namespace messim::sql {
namespace {

std::atomic<std::size_t> held{0};

}  // namespace

PreparedCharge PreparedCharge::take(std::size_t bytes) {
    if (bytes == 0) bytes = 1;  // an empty charge means "refused"
    // A failed exchange reloads `now`, so each retry checks the limit against the newer total.
    std::size_t now = held.load();
    do {
        if (now + bytes > limits::kMaxPreparedBytesInAll) return PreparedCharge{};
    } while (!held.compare_exchange_weak(now, now + bytes));
    return PreparedCharge(bytes);
}

PreparedCharge& PreparedCharge::operator=(PreparedCharge&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        // Emptied so that the source's destructor doesn't subtract the same bytes again.
        other.bytes_ = 0;
    }
    return *this;
}

void PreparedCharge::release() {
    if (bytes_ != 0) held -= bytes_;
    bytes_ = 0;
}

std::size_t PreparedCharge::in_all() { return held.load(); }

}  // namespace messim::sql
