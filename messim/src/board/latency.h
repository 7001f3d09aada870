// Latencies in bounded space: a histogram of fixed buckets (four to an
// octave, from 10 µs to about 40 s) for a procedure's second, and a ring of
// the last calls for a station. Both answer percentiles; neither grows.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace messim::board {

class LatencyHistogram {
public:
    static constexpr std::size_t kBuckets = 88;

    void add(double ms) {
        ++counts_[bucket(ms)];
        ++total_;
    }
    void add(const LatencyHistogram& other) {
        for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
        total_ += other.total_;
    }
    std::uint64_t total() const { return total_; }
    // The upper edge of the bucket that holds the q-th quantile (q in 0..1);
    // 0 when empty. Off by a bucket's width at most (19 %).
    double quantile(double q) const {
        if (total_ == 0) return 0;
        std::uint64_t rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total_)));
        rank = std::max<std::uint64_t>(rank, 1);
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts_[i];
            if (seen >= rank) return upper_edge(i);
        }
        return upper_edge(kBuckets - 1);
    }

private:
    static constexpr double kFirstEdgeMs = 0.01;
    static std::size_t bucket(double ms) {
        if (!(ms > kFirstEdgeMs)) return 0;
        double index = std::ceil(4.0 * std::log2(ms / kFirstEdgeMs));
        return std::min(static_cast<std::size_t>(index), kBuckets - 1);
    }
    static double upper_edge(std::size_t i) { return kFirstEdgeMs * std::exp2(static_cast<double>(i) / 4.0); }

    std::array<std::uint32_t, kBuckets> counts_{};
    std::uint64_t total_ = 0;
};

// The last kSize latencies, exactly.
class LatencyRing {
public:
    static constexpr std::size_t kSize = 256;

    void add(double ms) {
        values_[next_ % kSize] = ms;
        ++next_;
    }
    double quantile(double q) const {
        std::size_t n = std::min<std::size_t>(next_, kSize);
        if (n == 0) return 0;
        std::array<double, kSize> sorted = values_;
        std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
        rank = std::clamp<std::size_t>(rank, 1, n) - 1;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank), sorted.begin() + static_cast<std::ptrdiff_t>(n));
        return sorted[rank];
    }

private:
    std::array<double, kSize> values_{};
    std::uint64_t next_ = 0;
};

}  // namespace messim::board
