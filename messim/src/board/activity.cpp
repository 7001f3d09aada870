/*
 * Groups the server's connections into stations, times their answers, and gives both out as JSON.
 * A login ties a session to its station, an answer finds the station through that tie, and a drop
 * removes the tie. Answer times also go into a ring of one-second slots, from which the rates are
 * read. Only take_events marks a station gone or erases it, so it has to be called regularly or
 * the table keeps growing. Writers and readers share one mutex.
 */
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

// The spare slot protects a reader that took the time just before the second changed. With 61
// slots a write for now + 1 reuses the slot of now - 60, just outside the window; with 60 it would
// wipe now - 59, the oldest second still shown.
Activity::Activity() : seconds_(kRateSeconds + 1) {}

namespace {

// Who a connection's station is: the peer's address without the port, and
// what LOGIN7 says of the program.
std::string station_key(const server::SessionLogin& login) {
    std::string address = login.peer.substr(0, login.peer.rfind(':'));
    std::string key = address;
    for (const std::string* part : {&login.login, &login.host_name, &login.app_name}) {
        // The zero byte keeps the parts apart: without it login "ab" with host "c" and login "a"
        // with host "bc" would make the same key.
        key += '\0';
        key += *part;
    }
    return key + '\0' + std::to_string(login.client_pid);
}

}  // namespace

void Activity::logged_in(std::uintptr_t session, const server::SessionLogin& login) {
    Clock::time_point now = Clock::now();
    std::string key = station_key(login);
    std::lock_guard lock(mutex_);
    auto [it, added] = stations_.try_emplace(std::move(key));
    Station& s = it->second;
    if (added) {
        s.id = next_id_++;
        s.since = std::chrono::system_clock::now();
    }
    if (s.gone) {  // back: announced again, under its number
        s.gone = false;
        s.announced = false;
    }
    s.login = login;
    ++s.connections;
    s.last_seen = now;
    // The pointer stays good because map nodes don't move, and a station is erased only once gone,
    // which needs zero connections.
    sessions_[session] = &s;
}

void Activity::answered(std::uintptr_t session, const BatchReply& reply, Clock::duration took) {
    Clock::time_point now = Clock::now();
    double ms = milliseconds(took);
    std::int64_t t = unix_seconds(std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    Second& second = second_at(t);
    second.all.add(ms);
    // The time is the whole batch's. A batch of 8 ms that calls two procedures adds one sample of
    // 8 to the total and one to each procedure, so the procedures' counts can add up to more than
    // the total's.
    for (const ProcCall& call : reply.calls) second.procedures[call.procedure].add(ms);
    auto it = sessions_.find(session);
    // An answer for a session with no login on record still counts in the rates above, but belongs
    // to no station.
    if (it == sessions_.end()) return;
    Station& s = *it->second;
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
            if (!s.last_errors.empty()) s.last_errors += ',';
            s.last_errors += std::to_string(m->number);
        }
    }
}

void Activity::dropped(std::uintptr_t session) {
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    Station& s = *it->second;
    sessions_.erase(it);
    if (s.connections > 0) --s.connections;
    // The station isn't marked gone here, or a program that opens a connection for every call
    // would come and go with each; take_events measures the wait from this time.
    s.last_closed = now;
}

Activity::Second& Activity::second_at(std::int64_t t) {
    // Seconds 100 and 161 share slot 39 of 61, so the stored t tells whose figures these are; a
    // stale slot is emptied before its reuse.
    Second& s = seconds_[static_cast<std::size_t>(t) % seconds_.size()];
    if (s.t != t) {
        s = Second{};
        s.t = t;
    }
    return s;
}

std::string Activity::station_json(const Station& s, Clock::time_point now) const {
    std::string out = "{\"id\": " + std::to_string(s.id);
    out += ", \"login\": " + json_string(s.login.login);
    out += ", \"peer\": " + json_string(s.login.peer);
    out += ", \"host\": " + json_string(s.login.host_name);
    out += ", \"app\": " + json_string(s.login.app_name);
    out += ", \"pid\": " + std::to_string(s.login.client_pid);
    out += ", \"database\": " + json_string(s.login.database);
    out += ", \"tds_version\": " + json_string(s.login.tds_version);
    out += ", \"driver\": " + json_string(s.login.driver);
    // Follows gone, not the connection count, so a station between two calls still shows as
    // connected with 0 connections.
    out += std::string(", \"connected\": ") + (s.gone ? "false" : "true");
    out += ", \"connections\": " + std::to_string(s.connections);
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
    // In the order they first came, so that a row stays where it is.
    std::vector<const Station*> all;
    all.reserve(stations_.size());
    for (const auto& [key, s] : stations_) all.push_back(&s);
    std::sort(all.begin(), all.end(), [](const Station* a, const Station* b) { return a->id < b->id; });
    std::string out = "[";
    for (const Station* s : all) out += (out.size() > 1 ? ",\n    " : "\n    ") + station_json(*s, now);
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
        // A slot with another t was never used or holds a second outside the window. Nothing was
        // recorded for t, so it is shown with no calls instead of old figures.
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
    Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::vector<std::pair<Clock::time_point, std::map<std::string, Station>::iterator>> gone;
    for (auto it = stations_.begin(); it != stations_.end(); ++it) {
        Station& s = it->second;
        if (!s.announced) {
            s.announced = true;
            out.push_back("{\"type\": \"station\", \"event\": \"login\", \"station\": " + station_json(s, now) + "}");
        }
        // A last connection closed at 10.0 s gives its drop in the first call from 12.0 s on,
        // unless a new login has raised the count by then.
        if (!s.gone && s.connections == 0 && now - s.last_closed >= kGoneAfter) {
            s.gone = true;
            out.push_back("{\"type\": \"station\", \"event\": \"drop\", \"station\": " + station_json(s, now) + "}");
        }
        if (s.gone) gone.emplace_back(s.last_closed, it);
    }
    // The gone are kept a while, and only so many: the longest gone go first.
    std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < gone.size(); ++i) {
        // With 203 gone, i = 0, 1 and 2 see 203, 202 and 201 left and are erased; i = 3 sees 200
        // and stays unless it is too old. Erasing one map entry leaves the other saved iterators
        // usable.
        if (gone.size() - i > kGoneStationsKept || now - gone[i].first > kGoneStationTime) stations_.erase(gone[i].second);
    }
    return out;
}

}  // namespace messim::board
