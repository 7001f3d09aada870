#include "board/activity.h"

#include "report/json.h"

namespace messim::board {
namespace {

using report::json_number;
using report::json_string;

double milliseconds(Activity::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string latency_fields(const LatencyHistogram& h) {
    return "\"calls\": " + std::to_string(h.total()) + ", \"p50_ms\": " + json_number(h.quantile(0.50)) +
           ", \"p99_ms\": " + json_number(h.quantile(0.99));
}

}  // namespace

Activity::Activity() : seconds_(kRateSeconds + 1) {}

void Activity::logged_in(std::uintptr_t session, const server::SessionLogin& login) {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    Station& s = live_[session];
    s = Station{};
    s.id = next_id_++;
    s.login = login;
    s.since = std::chrono::system_clock::now();
    s.last_seen = now;
    if (events_.size() >= kStationEventsQueued) events_.pop_front();
    events_.push_back("{\"type\": \"station\", \"event\": \"login\", \"station\": " + station_json(s, now) + "}");
}

void Activity::answered(std::uintptr_t session, const BatchReply& reply, Clock::duration took) {
    Clock::time_point now = Clock::now();
    double ms = milliseconds(took);
    std::int64_t t = unix_seconds(std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    Second& second = second_at(t);
    second.all.add(ms);
    for (const ProcCall& call : reply.calls) second.procedures[call.procedure].add(ms);
    auto it = live_.find(session);
    if (it == live_.end()) return;
    Station& s = it->second;
    s.last_seen = now;
    ++s.calls;
    s.last_ms = ms;
    s.latencies.add(ms);
    if (!reply.calls.empty()) {
        s.last_procedure = reply.calls.back().procedure;
        s.last_code = reply.calls.back().return_code;
    } else {
        s.last_procedure = "-";
        s.last_code.reset();
    }
    s.last_errors.clear();
    for (const Event& e : reply.events) {
        if (const auto* m = std::get_if<Message>(&e); m && m->is_error) {
            s.last_errors += (s.last_errors.empty() ? "" : ",") + std::to_string(m->number);
        }
    }
}

void Activity::dropped(std::uintptr_t session) {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = live_.find(session);
    if (it == live_.end()) return;
    Station s = std::move(it->second);
    live_.erase(it);
    s.connected = false;
    if (events_.size() >= kStationEventsQueued) events_.pop_front();
    events_.push_back("{\"type\": \"station\", \"event\": \"drop\", \"station\": " + station_json(s, now) + "}");
    dropped_.push_back(std::move(s));
    if (dropped_.size() > kDroppedStationsKept) dropped_.pop_front();
}

Activity::Second& Activity::second_at(std::int64_t t) {
    Second& s = seconds_[static_cast<std::size_t>(t) % seconds_.size()];
    if (s.t != t) {
        s = Second{};
        s.t = t;
    }
    return s;
}

void Activity::forget_old(Clock::time_point now) {
    while (!dropped_.empty() && now - dropped_.front().last_seen > kDroppedStationTime) dropped_.pop_front();
}

std::string Activity::station_json(const Station& s, Clock::time_point now) const {
    std::string out = "{\"id\": " + std::to_string(s.id);
    out += ", \"login\": " + json_string(s.login.login);
    out += ", \"peer\": " + json_string(s.login.peer);
    out += ", \"database\": " + json_string(s.login.database);
    out += ", \"tds_version\": " + json_string(s.login.tds_version);
    out += ", \"driver\": " + json_string(s.login.driver);
    out += std::string(", \"connected\": ") + (s.connected ? "true" : "false");
    out += ", \"since_ms\": " + std::to_string(unix_ms(s.since));
    out += ", \"calls\": " + std::to_string(s.calls);
    out += ", \"last_procedure\": " + (s.calls ? json_string(s.last_procedure) : std::string("null"));
    out += ", \"last_code\": " + (s.last_code ? std::to_string(*s.last_code) : std::string("null"));
    out += ", \"last_errors\": " + json_string(s.last_errors);
    out += ", \"last_ms\": " + (s.calls ? json_number(s.last_ms) : std::string("null"));
    out += ", \"p99_ms\": " + (s.calls ? json_number(s.latencies.quantile(0.99)) : std::string("null"));
    out += ", \"idle_s\": " + json_number(std::chrono::duration<double>(now - s.last_seen).count());
    return out + "}";
}

std::string Activity::stations_json() {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    forget_old(now);
    // Live ones in the order they logged in, then the dropped, newest first.
    std::vector<const Station*> live;
    live.reserve(live_.size());
    for (const auto& [key, s] : live_) live.push_back(&s);
    std::sort(live.begin(), live.end(), [](const Station* a, const Station* b) { return a->id < b->id; });
    std::string out = "[";
    for (const Station* s : live) out += (out.size() > 1 ? ",\n    " : "\n    ") + station_json(*s, now);
    for (auto it = dropped_.rbegin(); it != dropped_.rend(); ++it) {
        out += (out.size() > 1 ? ",\n    " : "\n    ") + station_json(*it, now);
    }
    return out + (out.size() > 1 ? "\n  ]" : "]");
}

std::string Activity::rates_json() {
    std::int64_t now = unix_seconds(std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    std::string out = "{\"bucket_s\": 1, \"seconds\": [";
    for (std::int64_t t = now - static_cast<std::int64_t>(kRateSeconds) + 1; t <= now; ++t) {
        const Second& s = seconds_[static_cast<std::size_t>(t) % seconds_.size()];
        out += t == now - static_cast<std::int64_t>(kRateSeconds) + 1 ? "\n    " : ",\n    ";
        out += "{\"t\": " + std::to_string(t) + ", ";
        if (s.t != t) {
            out += latency_fields(LatencyHistogram{}) + ", \"procedures\": {}}";
            continue;
        }
        out += latency_fields(s.all) + ", \"procedures\": {";
        bool first = true;
        for (const auto& [name, h] : s.procedures) {
            out += (first ? "" : ", ") + json_string(name) + ": {" + latency_fields(h) + "}";
            first = false;
        }
        out += "}}";
    }
    return out + "\n  ]}";
}

std::vector<std::string> Activity::take_events() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

}  // namespace messim::board
