// The stations and the call rates, as the server reports them (it is the
// server's SessionObserver): which stations are connected or were lately,
// what each last called and how fast; calls per second and latency
// percentiles per procedure over the last minute, in one-second buckets.
//
// A station is a client program, not a connection: the station module opens
// a connection for every call, so its connections come and go with its
// calls. Its connections are told apart from other programs' by the peer's
// address (without the port), the login, and LOGIN7's host name, program
// name and process id. It is connected while any of its connections is
// open, and goes (an event) once none has been for kGoneAfter; it comes back
// (another event) under its number with its next connection, and is
// forgotten kGoneStationTime after it went.
//
// Everything is bounded: a fixed window of seconds, a fixed number of
// stations kept after they go. The server's threads write under one short
// lock, doing no formatting; the board reads and formats under the same lock.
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
constexpr std::size_t kRateSeconds = 60;             // the rates' window
constexpr std::size_t kGoneStationsKept = 200;       // stations shown after they go
constexpr std::chrono::minutes kGoneStationTime{10};  // and for how long
constexpr std::chrono::seconds kGoneAfter{2};        // no connection for this long: gone

class Activity : public server::SessionObserver {
public:
    using Clock = std::chrono::steady_clock;

    Activity();

    void logged_in(std::uintptr_t session, const server::SessionLogin& login) override;
    void answered(std::uintptr_t session, const BatchReply& reply, Clock::duration took) override;
    void dropped(std::uintptr_t session) override;

    // The `stations` section: a JSON array in the order they first came; each {id, login, peer,
    // host, app, pid, database, tds_version, driver, connected, connections,
    // since_ms, calls, last_procedure, last_code, last_errors, last_ms,
    // p99_ms, idle_s}.
    std::string stations_json();
    // The `rates` section: {"bucket_s": 1, "seconds": [{"t": UNIX SECONDS,
    // "calls", "p50_ms", "p99_ms", "procedures": {NAME: {"calls", "p50_ms",
    // "p99_ms"}}}]}, the oldest second first, the current one last.
    std::string rates_json();
    // The stations that came or went since the last call, oldest first: each
    // a JSON object {"type": "station", "event": "login"|"drop", "station":
    // {...}}. A station's drop is noticed here, kGoneAfter after its last
    // connection closed.
    std::vector<std::string> take_events();

private:
    struct Station {
        std::uint64_t id = 0;  // the board's own number, never used twice
        server::SessionLogin login;  // its latest connection's
        std::size_t connections = 0;
        bool gone = false;
        bool announced = false;  // its login event is out
        std::chrono::system_clock::time_point since;
        Clock::time_point last_seen;    // its last login or answer
        Clock::time_point last_closed;  // its last connection's end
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

    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::string, Station> stations_;                 // by who they are
    std::unordered_map<std::uintptr_t, Station*> sessions_;   // each live session's station
    std::vector<Second> seconds_;  // a ring of kRateSeconds + 1, by t modulo its size
};

}  // namespace messim::board
