// What prepared statements hold, counted against the budgets of
// messim_limits.h: each connection's, and all connections' together. A
// kept statement carries a Charge for its bytes, which goes back to the
// process's count when the statement goes (unprepared, reset, or its
// connection closed), so that no path can forget it.
#pragma once

#include <cstddef>

#include "freed_memory.h"

namespace messim::sql {

class PreparedCharge {
public:
    PreparedCharge() = default;
    // Takes `bytes` from the process's budget; an empty charge (false) when
    // that would take it past limits::kMaxPreparedBytesInAll.
    static PreparedCharge take(std::size_t bytes);
    PreparedCharge(PreparedCharge&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    PreparedCharge& operator=(PreparedCharge&& other) noexcept;
    PreparedCharge(const PreparedCharge&) = delete;
    PreparedCharge& operator=(const PreparedCharge&) = delete;
    ~PreparedCharge() { release(); }

    explicit operator bool() const { return bytes_ != 0; }
    std::size_t bytes() const { return bytes_; }

    // Bytes all charges hold now.
    static std::size_t in_all();

private:
    explicit PreparedCharge(std::size_t bytes) : bytes_(bytes) {}
    void release();

    std::size_t bytes_ = 0;
};

}  // namespace messim::sql
