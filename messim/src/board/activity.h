// The stations and the call rates, as the server reports them (it is the
// server's SessionObserver): who is logged in or was lately, what each last
// called and how fast; calls per second and latency percentiles per
// procedure over the last minute, in one-second buckets. Everything is
// bounded: a fixed window of seconds, a fixed number of stations kept after
// they drop, a fixed queue of station events. The server's threads write
// under one short lock; the board reads under the same lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "board/latency.h"
#include "server/observer.h"

namespace messim::board {

// The bounds.
constexpr std::size_t kRateSeconds = 60;           // the rates' window
constexpr std::size_t kDroppedStationsKept = 200;  // stations shown after they drop
constexpr std::chrono::minutes kDroppedStationTime{5};
constexpr std::size_t kStationEventsQueued = 1000;  // the oldest go when the board falls behind

class Activity : public server::SessionObserver {
public:
    using Clock = std::chrono::steady_clock;

    Activity();

    void logged_in(std::uintptr_t session, const server::SessionLogin& login) override;
    void answered(std::uintptr_t session, const BatchReply& reply, Clock::duration took) override;
    void dropped(std::uintptr_t session) override;

    // The `stations` section: a JSON array, live stations first, each
    // {id, login, peer, database, tds_version, driver, connected, since,
    // calls, last_procedure, last_code, last_errors, last_ms, p99_ms, idle_s}.
    std::string stations_json();
    // The `rates` section: {"bucket_s": 1, "seconds": [{"t": UNIX SECONDS,
    // "calls", "p50_ms", "p99_ms", "procedures": {NAME: {"calls", "p50_ms",
    // "p99_ms"}}}]}, the oldest second first, the current one last.
    std::string rates_json();
    // Station events since the last call, oldest first: each a JSON object
    // {"type": "station", "event": "login"|"drop", "station": {...}}.
    std::vector<std::string> take_events();

private:
    struct Station {
        std::uint64_t id = 0;  // the board's own number, never used twice
        server::SessionLogin login;
        bool connected = true;
        std::chrono::system_clock::time_point since;
        Clock::time_point last_seen;
        std::uint64_t calls = 0;
        std::string last_procedure;
        std::optional<int> last_code;
        std::string last_errors;
        double last_ms = 0;
        LatencyRing latencies;
    };
    struct Second {
        std::int64_t t = -1;  // UNIX seconds; -1 while unused
        LatencyHistogram all;
        std::map<std::string, LatencyHistogram> procedures;
    };

    std::string station_json(const Station& s, Clock::time_point now) const;
    Second& second_at(std::int64_t t);  // under mutex_
    void forget_old(Clock::time_point now);  // under mutex_

    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uintptr_t, Station> live_;
    std::deque<Station> dropped_;  // newest last
    std::vector<Second> seconds_;  // a ring of kRateSeconds + 1, by t modulo its size
    std::deque<std::string> events_;
};

}  // namespace messim::board
