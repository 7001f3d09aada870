// The board's pieces that decide something on their own: who may use it,
// how latencies are summed up, what the stations' record keeps.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "board/access.h"
#include "board/activity.h"
#include "board/board.h"
#include "board/latency.h"

namespace messim::board {
namespace {

struct HostCase {
    const char* host;
    bool allowed;
};

class HostTest : public testing::TestWithParam<HostCase> {};

// The board listens on 8080 and the machine is called "linepc", so a row passes only with that
// port and an address, localhost or that name, in whatever letter case. The host is printed on
// failure because the rows are otherwise only numbered.
TEST_P(HostTest, OnlyAddressesAndOwnNamesWithTheBoardsPort) {
    EXPECT_EQ(host_allowed(GetParam().host, 8080, "linepc"), GetParam().allowed) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostTest,
                         testing::Values(HostCase{"127.0.0.1:8080", true}, HostCase{"10.1.2.3:8080", true},
                                         HostCase{"localhost:8080", true}, HostCase{"LocalHost:8080", true},
                                         HostCase{"[::1]:8080", true}, HostCase{"linepc:8080", true},
                                         HostCase{"LINEPC:8080", true},
                                         // A name an attacker's DNS can point at 127.0.0.1.
                                         HostCase{"evil.example:8080", false},
                                         HostCase{"localhost.evil.example:8080", false},
                                         HostCase{"127.0.0.1.evil.example:8080", false},
                                         // Another port, no port, no host, malformed.
                                         HostCase{"127.0.0.1:8081", false}, HostCase{"127.0.0.1", false},
                                         HostCase{"", false}, HostCase{":8080", false},
                                         HostCase{"127.0.0.1:", false}, HostCase{"[::1:8080", false},
                                         HostCase{"1.2.3:8080", false}, HostCase{"1234.1.1.1:8080", false}));

TEST(Origin, OnlyTheBoardsOwnPage) {
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(origin_allowed("http://LOCALHOST:8080", "localhost:8080"));
    EXPECT_FALSE(origin_allowed("", "127.0.0.1:8080"));
    EXPECT_FALSE(origin_allowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(origin_allowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(origin_allowed("http://evil.example", "127.0.0.1:8080"));
    // This origin and the next differ from the right one only by an extra tail or a missing last
    // digit, so a comparison by prefix, in either direction, would let one of them through.
    EXPECT_FALSE(origin_allowed("http://127.0.0.1:8080.evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(origin_allowed("http://127.0.0.1:808", "127.0.0.1:8080"));
}

TEST(Token, RandomAndComparedWhole) {
    std::string a = make_token(), b = make_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(token_matches(a, a));
    EXPECT_FALSE(token_matches(b, a));
    // One character short and, below, one too long: 31 and 33 against 32. The characters both have
    // in common are equal, so only the length can tell them apart.
    EXPECT_FALSE(token_matches(a.substr(0, 31), a));
    EXPECT_FALSE(token_matches(a + "0", a));
    EXPECT_FALSE(token_matches("", a));
    EXPECT_FALSE(token_matches("", ""));  // no control: no token matches
}

TEST(Address, HostAndPortOrLoopback) {
    // The same Options goes through all the calls, so each result has to replace what the previous
    // one left.
    Options o;
    parse_address("0", o);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 0);
    parse_address(":8080", o);
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 8080);
    parse_address("0.0.0.0:65535", o);
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 65535);
    // The brackets only keep the address's colons apart from the port's, and are not part of the
    // host.
    parse_address("[::1]:9", o);
    EXPECT_EQ(o.host, "::1");
    // 65536 is one past the highest port, which was accepted above. The others have no port, or
    // one that isn't a plain number.
    for (const char* bad : {"", "127.0.0.1:", "127.0.0.1:65536", "host:http", "127.0.0.1:-1", "1:2:x"}) {
        EXPECT_THROW(parse_address(bad, o), std::invalid_argument) << bad;
    }
}

TEST(Latency, HistogramQuantilesWithinABucket) {
    LatencyHistogram h;
    // With nothing recorded a quantile is 0 rather than an error.
    EXPECT_EQ(h.quantile(0.99), 0);
    for (int i = 0; i < 99; ++i) h.add(1.0);
    h.add(100.0);
    EXPECT_EQ(h.total(), 100u);
    // A histogram knows only the bucket a call fell in, so the test allows a range: up to a fifth
    // above the true value, and never below it.
    EXPECT_GE(h.quantile(0.50), 1.0);
    EXPECT_LT(h.quantile(0.50), 1.2);
    EXPECT_LT(h.quantile(0.99), 1.2);   // the 99th of 100 is still a 1 ms call
    EXPECT_GE(h.quantile(1.0), 100.0);  // the slowest
    EXPECT_LT(h.quantile(1.0), 120.0);
    LatencyHistogram huge;
    huge.add(1e9);  // beyond the last edge: counted in the last bucket
    huge.add(-1);   // and below the first in the first
    EXPECT_EQ(huge.total(), 2u);
}

TEST(Latency, RingKeepsTheLastCallsExactly) {
    LatencyRing r;
    EXPECT_EQ(r.quantile(0.99), 0);
    for (int i = 1; i <= 100; ++i) r.add(i);
    // The ring stores the values themselves, so the answer is exact: the 99th of 1 to 100 is 99.
    EXPECT_EQ(r.quantile(0.99), 99);
    EXPECT_EQ(r.quantile(1.0), 100);
    // Exactly as many calls as the ring holds, so the last old value, 100, is overwritten too;
    // left behind, it would still be the maximum.
    for (std::size_t i = 0; i < LatencyRing::kSize; ++i) r.add(5);  // the old ones are gone
    EXPECT_EQ(r.quantile(1.0), 5);
}

// A reply to one procedure call; a nonzero `error` adds an error message with that number, and 0
// leaves the events empty.
BatchReply reply(const std::string& procedure, int code, int error = 0) {
    BatchReply r;
    r.calls.push_back(ProcCall{procedure, {}, code});
    if (error) r.events.push_back(Message::error(error, Severity{16}, State{1}, "x"));
    return r;
}

// Only the peer and the process ID vary, so whatever tells two stations apart in these tests must
// come from those two.
server::SessionLogin from(const std::string& peer, std::uint32_t pid) {
    return {peer, "station", "MES", "7.4", "DB-Library", "linepc", "station.exe", pid};
}

// Five connections from process 42 must make one station, and process 43 a second: two login
// events, not six.
TEST(Activity, AStationIsItsProgramNotItsConnections) {
    Activity a;
    // A connection a call from one program, as the station module makes them.
    for (std::uintptr_t session = 1; session <= 5; ++session) {
        // Session 5 comes from port 5005 and is the only one answered with error 50001, which is
        // how the checks below recognise the latest connection.
        a.logged_in(session, from("127.0.0.1:" + std::to_string(5000 + session), 42));
        a.answered(session, reply("dbo.uspSaveResult", 0, session == 5 ? 50001 : 0), std::chrono::milliseconds(3));
        a.dropped(session);
    }
    a.logged_in(9, from("127.0.0.1:6000", 43));  // another process on the machine
    a.answered(99, reply("dbo.uspGetUnitInfo", 0), std::chrono::milliseconds(1));  // never logged in: rates only
    auto events = a.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("\"event\": \"login\""), std::string::npos);
    // The login event carries the station as it stands when the events are taken, not as it was at
    // its first login: the last peer, all five calls and no open connection.
    EXPECT_NE(events[0].find("\"peer\": \"127.0.0.1:5005\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"calls\": 5,"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"last_errors\": \"50001\""), std::string::npos) << events[0];
    EXPECT_NE(events[0].find("\"connections\": 0,"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find("\"pid\": 43,"), std::string::npos) << events[1];
    // Between two calls it is still connected; gone only when none came for a while.
    EXPECT_EQ(a.stations_json().find("\"connected\": false"), std::string::npos);
    // Taking the events empties the list, and no station has changed since.
    EXPECT_TRUE(a.take_events().empty());
    std::string rates = a.rates_json();
    EXPECT_NE(rates.find("\"dbo.uspGetUnitInfo\": {\"calls\": 1"), std::string::npos) << rates;
    // Five calls from the station and one from the session that never logged in.
    EXPECT_NE(rates.find("\"calls\": 6,"), std::string::npos) << rates;
}

TEST(Activity, AStationWithoutConnectionsGoesAndIsKeptBounded) {
    Activity a;
    // Each process ID is a station of its own here, though all share one peer, and there are three
    // times as many as may be kept once gone.
    for (std::uint32_t pid = 1; pid <= 3 * kGoneStationsKept; ++pid) {
        a.logged_in(pid, from("127.0.0.1:1", pid));
        a.dropped(pid);
        a.dropped(pid);  // counted once
    }
    EXPECT_EQ(a.take_events().size(), 3 * kGoneStationsKept);  // their logins
    // A drop is reported only once a station has been without connections for kGoneAfter. The
    // extra 100 ms carries even the last one past that limit.
    std::this_thread::sleep_for(kGoneAfter + std::chrono::milliseconds(100));
    auto events = a.take_events();
    // Every drop is reported, even for the two thirds of the stations that are then forgotten.
    ASSERT_EQ(events.size(), 3 * kGoneStationsKept);  // their drops
    EXPECT_NE(events[0].find("\"event\": \"drop\""), std::string::npos);
    std::string stations = a.stations_json();
    std::size_t shown = 0;
    // Counts the stations by their "id" keys; searching on from at + 1 keeps it from finding the
    // same key again.
    for (std::size_t at = stations.find("\"id\""); at != std::string::npos; at = stations.find("\"id\"", at + 1)) ++shown;
    EXPECT_EQ(shown, kGoneStationsKept);
    EXPECT_EQ(stations.find("\"connected\": true"), std::string::npos);
}

}  // namespace
}  // namespace messim::board
