/*
 * Runs the real server in the test's process and talks to it over loopback sockets, checking the
 * decoded reply tokens, the log and what the fake backend recorded. ServerTest starts a server
 * with default options for each test; a test that needs other limits calls start() again before it
 * connects, since that stops the first server and changes port_. Keywords in a batch choose the
 * backend's answer, and held backend calls let a test fix the order of events. Token types appear
 * as their TDS bytes: 0xAD LOGINACK, 0xE3 ENVCHANGE, 0xAA ERROR, 0xD1 ROW, 0xFD DONE and 0xFE
 * DONEPROC.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "fake_backend.h"
#include "protocol/version.h"
#include "server/log.h"
#include "server/server.h"
#include "tds_client.h"

namespace messim::testing {
namespace {

// TDS 7.0 to 7.4, oldest first. Tests index into this array: the first three serve as a mix of old
// layouts, and ManyClientsAtOnce takes i % 5, which must match its length.
constexpr std::uint32_t kVersions[] = {0x70000000, 0x71000001, 0x72090002, 0x730B0003, 0x74000004};

// The procedure's name is what the fake backend looks for. Tests append "--pause", "--drop" or
// "--after" to it, which are comments in SQL but keywords or markers to the backend and the
// checks.
const std::string kUnitInfoBatch =
    "\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
    "exec dbo.uspGetUnitInfo N'SN1', 0xd5be, 0x41, 0x42, @OutPutxmls OUT, @RETURN OUT ;\n"
    "SELECT @OutPutxmls, @RETURN;\n";

// A log that tests can read while the server writes to it.
class SharedLog : public std::stringbuf {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        // str() copies the buffer while the lock is held, so the caller gets a snapshot that later
        // writes don't touch.
        return str();
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard lock(mutex_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard lock(mutex_);
        return std::stringbuf::overflow(c);
    }

private:
    // std::stringbuf's xsputn calls overflow, so the same thread locks twice.
    std::recursive_mutex mutex_;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        // Must come before stop(), which waits for running batches: one still blocked in "hold"
        // would keep the teardown waiting for good.
        backend_.release();
        if (server_) server_->stop();
    }
    void start(server::Options options) {
        if (server_) server_->stop();
        // Port 0 lets the system choose a free port, so tests can run side by side; the real
        // number comes back from start() below. The backend and the log are kept across a restart,
        // with whatever they have recorded.
        options.port = 0;
        options_ = options;
        server_ = std::make_unique<server::Server>(options_, backend_, log_stream_);
        port_ = server_->start();
    }
    // A client logged in with the given version (PRELOGIN first from 7.1).
    std::unique_ptr<TdsClient> logged_in(std::uint32_t version = 0x74000004) {
        auto c = std::make_unique<TdsClient>(port_);
        LoginFields f;
        f.version = version;
        Reply r = c->login(f, version != 0x70000000);
        // EXPECT lets the function go on, so a failed login still returns a client, and the test's
        // own checks fail after this one.
        EXPECT_TRUE(r.first(0xAD)) << "no LOGINACK";
        return c;
    }

    void wait_for_queued_logins(std::size_t n) {
        // Waits up to 10 seconds (2000 times 5 ms) for exactly n. Tests call this between sends,
        // because logins from separate connections could otherwise reach the queue in any order.
        for (int i = 0; i < 2000 && server_->queued_logins() != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A failed ASSERT here leaves this helper but not the test that called it.
        ASSERT_EQ(server_->queued_logins(), n);
    }

    // Members are destroyed in reverse order, so server_ goes before the stream, the log and the
    // backend it was given. Keep it declared after them.
    FakeBackend backend_;
    SharedLog log_;
    std::ostream log_stream_{&log_};
    server::Options options_;
    std::unique_ptr<server::Server> server_;
    std::uint16_t port_ = 0;
};

class LoginVersions : public ServerTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LoginVersions, LogsInAndAnswersTheUnitInfoBatch) {
    TdsClient c(port_);
    LoginFields f;
    f.version = GetParam();
    Reply login = c.login(f, GetParam() != 0x70000000);
    ASSERT_FALSE(login.closed);
    const Tok* ack = login.first(0xAD);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->version, protocol::negotiate_version(GetParam())->ack);
    std::map<int, std::string> env;
    // Keyed by the ENVCHANGE type: 1 is the database, 2 the language, 4 the packet size and 7 the
    // collation.
    for (const Tok* t : login.all(0xE3)) env[t->number] = t->text;
    EXPECT_EQ(env[1], "MES");
    EXPECT_EQ(env[2], "us_english");
    EXPECT_EQ(env[4], "4096");
    EXPECT_EQ(env.count(7), GetParam() == 0x70000000 ? 0u : 1u);  // collation from 7.1
    EXPECT_EQ(login.tokens.back().type, 0xFD);
    EXPECT_EQ(login.tokens.back().status, 0);

    Reply r = c.batch(kUnitInfoBatch);
    const Tok* row = r.first(0xD1);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->row.size(), 2u);
    EXPECT_EQ(std::get<std::string>(row->row[0]), "单元 \"可以测试\"");
    EXPECT_EQ(std::get<std::int64_t>(row->row[1]), 0);
    auto dones = r.all(0xFD);
    auto procs = r.all(0xFE);
    ASSERT_EQ(procs.size(), 1u);
    // Bit 0x1 is DONE_MORE: the procedure's end must say that more follows, since the SELECT's row
    // comes after it. A client that missed the bit would stop reading there.
    EXPECT_TRUE(procs[0]->status & 0x1);
    EXPECT_EQ(r.tokens.back().type, 0xFD);
    // 0x10 is DONE_COUNT, which makes the row count valid. Comparing the whole status also shows
    // that neither the "more" nor the error bit is set on the last token.
    EXPECT_EQ(r.tokens.back().status, 0x10);
    EXPECT_EQ(r.tokens.back().count, 1u);
    // The text crossed the wire as UTF-16 and must come back unchanged, with its line breaks.
    EXPECT_EQ(backend_.batches().back(), kUnitInfoBatch);
    EXPECT_EQ(backend_.sessions().back().login, "mes");
    EXPECT_EQ(backend_.sessions().back().database, "MES");
}

INSTANTIATE_TEST_SUITE_P(Versions, LoginVersions, ::testing::ValuesIn(kVersions));

// One failing login and the exact error it must produce. The password must not be a piece of any
// text the log may rightly hold, as the test searches the whole log for it.
struct LoginFailure {
    const char* name;
    std::string user, password, database;
    int error;
    std::string text;
};

class LoginFailures : public ServerTest, public ::testing::WithParamInterface<LoginFailure> {};

TEST_P(LoginFailures, ErrorThenTheConnectionEnds) {
    const auto& p = GetParam();
    TdsClient c(port_);
    LoginFields f;
    f.user = p.user;
    f.password = p.password;
    f.database = p.database;
    Reply r = c.login(f);
    EXPECT_EQ(r.errors(), std::vector<int>{p.error});
    ASSERT_TRUE(r.first(0xAA));
    EXPECT_EQ(r.first(0xAA)->text, p.text);
    EXPECT_FALSE(r.first(0xAD));
    // 0x2 is DONE_ERROR, which tells the client that the login ended in failure.
    EXPECT_TRUE(r.tokens.back().status & 0x2);
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_EQ(log_.text().find(p.password), std::string::npos) << "password in the log";
}

INSTANTIATE_TEST_SUITE_P(
    Logins, LoginFailures,
    ::testing::Values(LoginFailure{"WrongPassword", "mes", "guess-me", "MES", 18456, "Login failed for user 'mes'."},
                      LoginFailure{"UnknownUser", "nobody", "secret-x", "MES", 18456, "Login failed for user 'nobody'."},
                      LoginFailure{"UnknownDatabase", "mes", "secret", "Nope", 4060,
                                   "Cannot open database \"Nope\" requested by the login. The login failed."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, DatabaseNameIsMatchedWithoutRegardToCase) {
    TdsClient c(port_);
    LoginFields f;
    f.database = "mes";
    EXPECT_TRUE(c.login(f).first(0xAD));
}

TEST_F(ServerTest, PasswordNeverReachesTheLog) {
    TdsClient c(port_);
    LoginFields f;
    EXPECT_TRUE(c.login(f).first(0xAD));
    c.batch(kUnitInfoBatch);
    std::string log = log_.text();
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_NE(log.find("logged in"), std::string::npos);
    // The arguments come from the ProcCall that the fake backend reports, not from the batch's
    // text, where the second one is written as hex and pieces.
    EXPECT_NE(log.find("proc=dbo.uspGetUnitInfo args=(N'SN1', '站1') return=0 duration="), std::string::npos) << log;
}

// Asking for 0 means the default of 4096. Other values are held between 512 and 32767: 100 becomes
// 512, and 100000 becomes 32767.
struct PacketSizeCase {
    std::uint32_t asked;
    std::size_t agreed;
};

class PacketSizes : public ServerTest, public ::testing::WithParamInterface<PacketSizeCase> {};

TEST_P(PacketSizes, AgreedAtLoginAndUsedForReplies) {
    TdsClient c(port_);
    LoginFields f;
    f.packet_size = GetParam().asked;
    Reply login = c.login(f);
    std::string agreed;
    for (const Tok* t : login.all(0xE3)) if (t->number == 4) agreed = t->text;
    EXPECT_EQ(agreed, std::to_string(GetParam().agreed));
    Reply big = c.batch("select big");
    ASSERT_EQ(big.all(0xD1).size(), 2000u);
    // Each packet but the last must be filled to the agreed size. Writing the bound as i + 1 <
    // size() avoids the unsigned wrap that size() - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < big.packet_lengths.size(); ++i) EXPECT_EQ(big.packet_lengths[i], GetParam().agreed);
    EXPECT_LE(big.packet_lengths.back(), GetParam().agreed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PacketSizes,
                         ::testing::Values(PacketSizeCase{0, 4096}, PacketSizeCase{512, 512}, PacketSizeCase{100, 512},
                                           PacketSizeCase{8192, 8192}, PacketSizeCase{100000, 32767}));

TEST_F(ServerTest, RequestsInManyPacketsAreJoined) {
    auto c = logged_in();
    // The padding alone is 6000 bytes as UTF-16. A 512-byte packet carries 504 after its header,
    // so the request takes at least 12 packets, and the backend must still get one text.
    std::string sql = kUnitInfoBatch + std::string(3000, ' ') + "-- padding";
    Reply r = c->batch(sql, 512);
    EXPECT_TRUE(r.first(0xD1));
    EXPECT_EQ(backend_.batches().back(), sql);
}

TEST_F(ServerTest, FailingBatchLeavesTheConnectionUsable) {
    auto c = logged_in(0x70000000);
    Reply bad = c->batch("bogus");
    EXPECT_EQ(bad.errors(), std::vector<int>{102});
    EXPECT_TRUE(bad.tokens.back().status & 0x2);
    EXPECT_TRUE(c->batch(kUnitInfoBatch).first(0xD1));
}

TEST_F(ServerTest, VarCharTravelsAsGbkUnderThe936Collation) {
    auto c = logged_in(0x74000004);
    Reply r = c->batch("select varchar");
    const Tok* row = r.first(0xD1);
    ASSERT_TRUE(row);
    // These are the four GBK bytes of 测试. The VARCHAR column is compared as raw bytes, while the
    // NVARCHAR column with the same text comes back as UTF-8.
    EXPECT_EQ(std::get<std::string>(row->row[0]), "\xB2\xE2\xCA\xD4");
    EXPECT_EQ(std::get<std::string>(row->row[1]), "测试");
}

struct Malformed {
    const char* name;
    bool log_in_first;
    Bytes bytes;
};

class MalformedInput : public ServerTest, public ::testing::WithParamInterface<Malformed> {};

// Each case must cost the sender its connection and nobody else anything, so a second client logs
// in and runs a batch on the same server afterwards.
TEST_P(MalformedInput, ClosesThatConnectionAndServesOthers) {
    {
        TdsClient c(port_);
        if (GetParam().log_in_first) {
            ASSERT_TRUE(c.login({}).first(0xAD));
        }
        c.send_raw(GetParam().bytes);
        EXPECT_TRUE(c.closed_by_server());
    }
    auto other = logged_in();
    EXPECT_TRUE(other->batch(kUnitInfoBatch).first(0xD1));
}

Bytes truncated_login() {
    Bytes l = login7({});
    // 60 bytes end inside LOGIN7's fixed part. The packet is framed after the cut, so its header
    // is right and the record itself is what falls short.
    l.resize(60);
    return packet(PacketType::Login7, protocol::kStatusEom, l);
}

Bytes login_with_bad_field() {
    Bytes l = login7({});
    // Bytes 40 and 41 hold the offset little-endian, so it reads as 0xFFF0, or 65520.
    l[40] = 0xF0;  // user name offset far outside the record
    l[41] = 0xFF;
    return packet(PacketType::Login7, protocol::kStatusEom, l);
}

// Each case breaks one layer. "LengthBelowHeader" claims a packet of 2 bytes though the header
// alone has 8. "PreLoginWithoutTerminator" lists an option but lacks the closing 0xFF.
// "BatchWithBrokenHeaders" gives its header block a length of 99 in a payload of 4 bytes.
// "SecondLogin" is well formed and wrong only because the connection is already logged in.
INSTANTIATE_TEST_SUITE_P(
    Streams, MalformedInput,
    ::testing::Values(
        Malformed{"GarbageHeader", false, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        Malformed{"LengthBelowHeader", false, Bytes{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0}},
        Malformed{"HttpRequest", false, Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
        Malformed{"TruncatedLogin", false, truncated_login()},
        Malformed{"LoginFieldOutside", false, login_with_bad_field()},
        Malformed{"BatchBeforeLogin", false, packet(PacketType::SqlBatch, protocol::kStatusEom, Bytes{'a', 0})},
        Malformed{"PreLoginWithoutTerminator", false, packet(PacketType::PreLogin, protocol::kStatusEom, Bytes{0, 0, 9, 0, 0})},
        Malformed{"BatchWithBrokenHeaders", true, packet(PacketType::SqlBatch, protocol::kStatusEom, Bytes{99, 0, 0, 0})},
        Malformed{"SecondLogin", true, packet(PacketType::Login7, protocol::kStatusEom, login7({}))},
        Malformed{"TypeChangesMidMessage", true,
                  [] {
                      // Status 0 leaves the message open, so the server expects more of the same
                      // type when the Rpc packet arrives.
                      Bytes a = packet(PacketType::SqlBatch, 0, Bytes{4, 0, 0, 0});
                      Bytes b = packet(PacketType::Rpc, protocol::kStatusEom, Bytes{});
                      a.insert(a.end(), b.begin(), b.end());
                      return a;
                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, OversizedRequestGetsAnErrorAndTheConnectionEnds) {
    server::Options o;
    o.max_request_bytes = 10000;
    start(o);
    auto c = logged_in();
    // 6000 characters are 12000 bytes as UTF-16, past the limit of 10000 even before the headers.
    c->send(PacketType::SqlBatch, sql_batch(std::string(6000, 'x'), true));
    Reply r = c->read();
    EXPECT_EQ(r.errors(), std::vector<int>{50000});
    EXPECT_TRUE(c->closed_by_server());
    EXPECT_TRUE(logged_in()->batch(kUnitInfoBatch).first(0xD1));
}

// A request of exactly the limit is served; one byte more is read to its
// end and answered 50000 before the close, so that a client that writes its
// whole request before reading (as pytds and FreeTDS do) sees the error, not
// a broken pipe.
struct RequestSize {
    const char* name;
    std::size_t extra_bytes;  // past 10 000
    std::size_t packet_size;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's bytes. It has to stay in the struct's namespace.
void PrintTo(const RequestSize& c, std::ostream* os) { *os << c.name; }

class RequestSizes : public ServerTest, public ::testing::WithParamInterface<RequestSize> {};

TEST_P(RequestSizes, AtTheLimitServedPastItAnsweredBeforeTheClose) {
    server::Options o;
    o.max_request_bytes = 10000;
    start(o);
    auto c = logged_in();
    // The header block in front of the text takes 22 bytes, so 4989 characters of two bytes bring
    // the payload to 22 + 9978 = 10000.
    Bytes payload = sql_batch(std::string((10000 - 22) / 2, 'x'), true);
    ASSERT_EQ(payload.size(), 10000u);
    payload.resize(payload.size() + GetParam().extra_bytes, 'y');
    asio::error_code ec;
    asio::write(c->socket(), asio::buffer(protocol::frame_message(PacketType::SqlBatch, payload, GetParam().packet_size)),
                ec);
    // A server that closed while the client was still writing would show up here as a failed
    // write.
    ASSERT_FALSE(ec) << "the request was not read to its end: " << ec.message();
    Reply r = c->read();
    if (GetParam().extra_bytes == 0) {
        std::vector<int> errors = r.errors();
        // The text of x's matches no keyword and earns a syntax error of its own, so the check is
        // that 50000 is absent, not that there are no errors.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), 50000), 0);
        EXPECT_FALSE(r.closed);
        EXPECT_TRUE(c->batch(kUnitInfoBatch).first(0xD1));
        return;
    }
    EXPECT_EQ(r.errors(), std::vector<int>{50000});
    EXPECT_TRUE(c->closed_by_server());
    EXPECT_NE(log_.text().find("larger than 10000 bytes"), std::string::npos);
    EXPECT_TRUE(logged_in()->batch(kUnitInfoBatch).first(0xD1));
}

INSTANTIATE_TEST_SUITE_P(Table, RequestSizes,
                         ::testing::Values(RequestSize{"AtTheLimit", 0, 4096}, RequestSize{"OneBytePast", 1, 4096},
                                           RequestSize{"TwoHundredTimesPast", 2000000, 32767},
                                           RequestSize{"PastInSmallPackets", 300000, 512}),
                         [](const auto& info) { return std::string(info.param.name); });

// RESETCONNECTION (0x08) and RESETCONNECTIONSKIPTRAN (0x10) on a request's
// first packet: the session is reset before the request runs, and the reply
// opens with ENVCHANGE 18.
struct ResetBits {
    const char* name;
    std::uint8_t status;
    const char* recorded;  // what the backend saw before the batch; empty for none
};

void PrintTo(const ResetBits& c, std::ostream* os) { *os << c.name; }

class ResetRequests : public ServerTest, public ::testing::WithParamInterface<ResetBits> {};

TEST_P(ResetRequests, ResetBeforeTheRequestAndAcknowledgedFirst) {
    const ResetBits& c = GetParam();
    auto client = logged_in();
    // This also puts a known entry in the backend's list, so the one before "--after" is either
    // the reset or, with no reset bits, this batch.
    ASSERT_TRUE(client->batch(kUnitInfoBatch).first(0xD1));  // the session exists now
    client->send_raw(packet(PacketType::SqlBatch, static_cast<std::uint8_t>(protocol::kStatusEom | c.status),
                            sql_batch(kUnitInfoBatch + "--after", true)));
    Reply r = client->read();
    ASSERT_FALSE(r.closed);
    ASSERT_FALSE(r.tokens.empty());
    // The position matters: the acknowledgment has to be the reply's very first token, not just
    // somewhere in it.
    bool acknowledged = r.tokens.front().type == 0xE3 && r.tokens.front().number == 18;
    EXPECT_EQ(acknowledged, c.recorded[0] != '\0');
    EXPECT_TRUE(r.first(0xD1));
    std::vector<std::string> seen = backend_.batches();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.back(), kUnitInfoBatch + "--after");
    if (c.recorded[0] != '\0') {
        EXPECT_EQ(seen[seen.size() - 2], c.recorded);
    } else {
        EXPECT_EQ(seen[seen.size() - 2], kUnitInfoBatch);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ResetRequests,
                         ::testing::Values(ResetBits{"ResetConnection", protocol::kStatusResetConnection, "reset"},
                                           ResetBits{"ResetConnectionSkipTran", protocol::kStatusResetConnectionSkipTran,
                                                     "reset keeping the transaction"},
                                           ResetBits{"NoReset", 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Here no batch has run on the connection before. The test asks for the acknowledgment and the
// row, and leaves open whether the backend saw a reset.
TEST_F(ServerTest, AResetOnTheFirstRequestIsAcknowledged) {
    auto client = logged_in();
    client->send_raw(packet(PacketType::SqlBatch, protocol::kStatusEom | protocol::kStatusResetConnection,
                            sql_batch(kUnitInfoBatch, true)));
    Reply r = client->read();
    ASSERT_FALSE(r.tokens.empty());
    EXPECT_EQ(r.tokens.front().type, 0xE3);
    EXPECT_EQ(r.tokens.front().number, 18);
    EXPECT_TRUE(r.first(0xD1));
}

TEST_F(ServerTest, ADelayedAnswerHoldsUpNoOneAndAttentionCancelsIt) {
    auto slow = logged_in();
    // "pause" puts a delay of 60 seconds ahead of the answer.
    slow->send(PacketType::SqlBatch, sql_batch(kUnitInfoBatch + "--pause", true));
    // While that answer waits out its minute, others are served.
    for (int i = 0; i < 3; ++i) {
        auto other = logged_in(kVersions[i]);
        EXPECT_TRUE(other->batch(kUnitInfoBatch).first(0xD1));
    }
    slow->send(PacketType::Attention, {});
    Reply cancelled = slow->read();
    ASSERT_FALSE(cancelled.closed);
    // The delay comes before all the rows, so a cancelled answer must hold none of them.
    EXPECT_FALSE(cancelled.first(0xD1));
    EXPECT_EQ(cancelled.tokens.back().type, 0xFD);
    // 0x20 is DONE_ATTN, the mark that the attention was seen. The client must read up to it
    // before its next request, and the batch below shows that the connection is then in step
    // again.
    EXPECT_TRUE(cancelled.tokens.back().status & 0x20);
    EXPECT_TRUE(slow->batch(kUnitInfoBatch).first(0xD1));
}

TEST_F(ServerTest, AStuckBackendCallHoldsUpOnlyItsConnection) {
    // One serving loop: the other connection shares the stuck one's.
    server::Options o;
    o.worker_threads = 1;
    start(o);
    auto stuck = logged_in();
    stuck->send(PacketType::SqlBatch, sql_batch("SET hold", true));
    // Waits up to 2 seconds until the batch is blocked inside the backend. Without this the other
    // client might be served before anything was stuck, and the test would prove nothing.
    for (int i = 0; i < 200 && backend_.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(backend_.held(), 1);
    auto other = logged_in();
    EXPECT_TRUE(other->batch(kUnitInfoBatch).first(0xD1));
    // Cancelled around the time the backend returns: the answer, if it won
    // the race, comes first, and DONE_ATTN always ends what the client reads.
    stuck->send(PacketType::Attention, {});
    backend_.release();
    bool attention_done = false;
    // Two reads at most: the batch's own answer if it got out first, then the one that ends in
    // DONE_ATTN.
    for (int i = 0; i < 2 && !attention_done; ++i) {
        Reply r = stuck->read();
        ASSERT_FALSE(r.tokens.empty()) << r.closed;
        attention_done = r.tokens.back().status & 0x20;
    }
    EXPECT_TRUE(attention_done);
    EXPECT_TRUE(stuck->batch(kUnitInfoBatch).first(0xD1));
}

TEST_F(ServerTest, AClientThatStopsReadingHoldsUpNoOne) {
    auto greedy = logged_in();
    // About 16 MB of answer that this client never reads.
    greedy->send(PacketType::SqlBatch, sql_batch("select big", true));
    auto other = logged_in();
    EXPECT_TRUE(other->batch(kUnitInfoBatch).first(0xD1));
}

TEST_F(ServerTest, AClientSendingWithoutReadingIsCutOff) {
    auto flood = logged_in();
    // Each answer is ~16 MB; the next request waits for the last answer to
    // leave, so the requests pile up until the server gives up on the client.
    Bytes many;
    for (int i = 0; i < 40; ++i) {
        Bytes one = protocol::frame_message(PacketType::SqlBatch, sql_batch("select big", true));
        many.insert(many.end(), one.begin(), one.end());
    }
    flood->send_raw(many);
    EXPECT_TRUE(flood->closed_by_server());
    EXPECT_NE(log_.text().find("too many requests"), std::string::npos);
    EXPECT_TRUE(logged_in()->batch(kUnitInfoBatch).first(0xD1));
}

TEST_F(ServerTest, AttentionFloodWithoutReadingIsCutOff) {
    auto flood = logged_in();
    Bytes many;
    Bytes one = protocol::frame_message(PacketType::Attention, {});
    // 100000 bare headers of 8 bytes are 800000 bytes of requests, each of which asks for an
    // answer that nobody reads.
    for (int i = 0; i < 100000; ++i) many.insert(many.end(), one.begin(), one.end());
    // The send may block once the server stops reading, so it has a thread of its own while this
    // one waits for the close. It uses `many` and `flood` by reference and must be joined before
    // they go.
    std::thread writer([&] { flood->send_raw(many); });
    EXPECT_TRUE(flood->closed_by_server());
    writer.join();
    EXPECT_NE(log_.text().find("does not read its answers"), std::string::npos);
}

TEST_F(ServerTest, StoppingLetsTheRunningBatchFinish) {
    auto stuck = logged_in();
    stuck->send(PacketType::SqlBatch, sql_batch("SET hold", true));
    for (int i = 0; i < 200 && backend_.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(backend_.held(), 1);
    // stop() waits for the held batch, so calling it on this thread would never reach release().
    // Either of the two may get there first, and the batch must finish in both orders.
    std::thread stopper([&] { server_->stop(); });
    backend_.release();
    stopper.join();
    EXPECT_EQ(backend_.batches().back(), "SET hold");
    EXPECT_TRUE(stuck->closed_by_server());
}

TEST_F(ServerTest, DisconnectFaultDropsTheConnectionBeforeTheAnswer) {
    auto c = logged_in();
    c->send(PacketType::SqlBatch, sql_batch(kUnitInfoBatch + "--drop", true));
    Reply r = c->read();
    // The Disconnect event stands before the rest of the answer in the reply, so the connection
    // ends where the client would expect its first token.
    EXPECT_TRUE(r.closed);
    EXPECT_NE(log_.text().find("disconnected"), std::string::npos);
}

TEST_F(ServerTest, AttentionWithNothingRunningStillGetsDoneAttn) {
    auto c = logged_in(0x70000000);
    c->send(PacketType::Attention, {});
    Reply r = c->read(0);
    ASSERT_EQ(r.tokens.size(), 1u);
    EXPECT_EQ(r.tokens[0].status, 0x20);
}

TEST_F(ServerTest, TransactionRequestsAreAcknowledged) {
    auto c = logged_in();
    // An empty batch is just the header block that requests carry from 7.2 on. Then come request
    // type 5, begin transaction, as two bytes, an isolation level of 0 and an empty name.
    Bytes begin = sql_batch("", true);
    for (std::uint8_t b : {5, 0, 0, 0}) begin.push_back(b);
    c->send(PacketType::TransactionManager, begin);
    Reply r = c->read();
    ASSERT_TRUE(r.first(0xE3));
    // ENVCHANGE 8 is "begin transaction".
    EXPECT_EQ(r.first(0xE3)->number, 8);
    EXPECT_EQ(r.tokens.back().status, 0);
}

TEST_F(ServerTest, AMalformedRpcRequestGetsAnErrorAndTheConnectionStays) {
    auto c = logged_in();
    Bytes call = sql_batch("", true);
    // 0xFFFF in place of a name length says that a procedure number follows, here 10. After two
    // flag bytes, an empty parameter name and its status comes type 0xE7, NVARCHAR, and the
    // request stops before that type's length.
    for (std::uint8_t b : {0xFF, 0xFF, 10, 0, 0, 0, 0, 0, 0xE7}) call.push_back(b);  // sp_executesql, cut short
    c->send(PacketType::Rpc, call);
    EXPECT_EQ(c->read().errors(), std::vector<int>{8009});
    EXPECT_TRUE(c->batch(kUnitInfoBatch).first(0xD1));
}

TEST_F(ServerTest, ClientInsistingOnEncryptionIsToldItIsNotSupported) {
    TdsClient c(port_);
    c.send(PacketType::PreLogin, prelogin(static_cast<std::uint8_t>(protocol::Encryption::Required)));
    Reply pre = c.read();
    ASSERT_EQ(pre.tokens.size(), 1u);
    // A PRELOGIN reply is a table of options and not a token stream, so the client hands it over
    // raw as the text of a single token.
    const std::string& raw = pre.tokens[0].text;
    auto answer = protocol::parse_prelogin(Bytes(raw.begin(), raw.end()));
    EXPECT_EQ(answer.encryption, protocol::Encryption::NotSupported);
    // A client that starts TLS anyway gets a clear error and the door.
    c.send(PacketType::PreLogin, Bytes{0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5});
    Reply r = c.read(0);  // no version agreed yet: 7.0 layouts
    ASSERT_TRUE(r.first(0xAA));
    EXPECT_NE(r.first(0xAA)->text.find("does not support encryption"), std::string::npos);
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, ConnectionsThatNeverLogInAreClosed) {
    server::Options o;
    o.login_timeout = std::chrono::milliseconds(100);
    start(o);
    TdsClient idle(port_);
    EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(ServerTest, LoginsBeyondTheLimitGetError17809) {
    server::Options o;
    o.max_connections = 2;
    start(o);
    auto first = logged_in();
    auto second = logged_in();
    // Once with the oldest version and once with the newest, since the ERROR token is laid out
    // differently in them.
    for (std::uint32_t version : {0x70000000u, 0x74000004u}) {
        TdsClient third(port_);
        LoginFields f;
        f.version = version;
        Reply r = third.login(f, version != 0x70000000);
        EXPECT_FALSE(r.first(0xAD));
        EXPECT_EQ(r.errors(), std::vector<int>{17809});
        ASSERT_TRUE(r.first(0xAA));
        EXPECT_EQ(r.first(0xAA)->text,
                  "Could not connect because the maximum number of '2' user connections has already been reached.");
        EXPECT_TRUE(third.closed_by_server());
    }
    // Idle logged-in connections stay; once one leaves, its place is free.
    EXPECT_TRUE(first->batch(kUnitInfoBatch).first(0xD1));
    second.reset();
    // The server learns of the close in its own time, so the login is tried for about 2 seconds
    // (100 times 20 ms) before the place counts as lost.
    for (int i = 0; i < 100; ++i) {
        TdsClient next(port_);
        if (next.login({}).first(0xAD)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the place of a closed connection was not given back";
}

TEST_F(ServerTest, ARecognisedPasswordNeedsNoFullCheckAndAWrongOneAlwaysDoes) {
    backend_.remember = true;
    for (std::uint32_t version : kVersions) EXPECT_TRUE(logged_in(version)->batch(kUnitInfoBatch).first(0xD1));
    // Five logins, one for each version, were settled by recognise_login alone. The wrong password
    // below isn't recognised and goes on to verify_login, which brings the count to 1.
    EXPECT_EQ(backend_.full_checks.load(), 0);
    TdsClient wrong(port_);
    LoginFields f;
    f.password = "guess";
    EXPECT_EQ(wrong.login(f).errors(), std::vector<int>{18456});
    EXPECT_EQ(backend_.full_checks.load(), 1);
    // A recognised login still needs a database that exists.
    TdsClient elsewhere(port_);
    f.password = "secret";
    f.database = "nowhere";
    EXPECT_EQ(elsewhere.login(f).errors(), std::vector<int>{4060});
}

// Logins sent at TDS 7.0 (LOGIN7 first), each from its own connection, their
// replies read later.
std::vector<std::unique_ptr<TdsClient>> send_logins(std::uint16_t port, const char* from, int n,
                                                    const std::string& password) {
    std::vector<std::unique_ptr<TdsClient>> out;
    for (int i = 0; i < n; ++i) {
        // `from` is the loopback address the client connects from, which lets one machine play
        // several stations.
        out.push_back(std::make_unique<TdsClient>(port, from));
        LoginFields f;
        f.version = 0x70000000;
        f.password = password;
        out.back()->send_login(f);
    }
    return out;
}

constexpr const char* kChecksFull =
    "SQL Server failed with error code 0xc0000000 to spawn a thread to process a new login or connection. Check the "
    "SQL Server error log and the Windows event logs for information about possible related problems.";

TEST_F(ServerTest, AFloodOfWrongLoginsFromOneAddressDelaysAnotherAddressByOneCheck) {
    server::Options o;
    // One thread makes the checks run strictly one after another, so their order can be compared.
    o.login_threads = 1;
    start(o);
    backend_.hold_checks();
    auto flood = send_logins(port_, "127.0.0.2", 1, "guess");
    // The first check must be running before the rest are sent, or it would count as queued and
    // the numbers below would be off by one.
    backend_.wait_for_checks(1);
    auto more = send_logins(port_, "127.0.0.2", 6, "guess");
    wait_for_queued_logins(6);
    auto station = send_logins(port_, "127.0.0.1", 1, "secret");
    wait_for_queued_logins(7);
    auto after = send_logins(port_, "127.0.0.2", 2, "guess");
    wait_for_queued_logins(9);
    backend_.release_checks();
    EXPECT_TRUE(station.front()->receive().first(0xAD));
    for (auto* group : {&flood, &more, &after}) {
        for (auto& c : *group) EXPECT_EQ(c->receive().errors(), std::vector<int>{18456});
    }
    // The station's check came after the one running and the flood's next
    // turn, not after all nine of the flood's.
    std::vector<std::string> order = backend_.checked();
    ASSERT_EQ(order.size(), 10u);
    auto at = std::find(order.begin(), order.end(), "secret") - order.begin();
    // The order is the running "guess", the flood's next turn, then "secret", which puts it at
    // index 2 of the 1 + 6 + 1 + 2 = 10 checks.
    EXPECT_EQ(at, 2) << "the station's check ran after " << at << " of the flood's";
}

TEST_F(ServerTest, LoginsOverTheQueuesBoundGet17189AndAnotherAddressStillGetsIn) {
    server::Options o;
    o.login_threads = 1;
    o.max_queued_logins = 2;
    start(o);
    backend_.hold_checks();
    auto running = send_logins(port_, "127.0.0.2", 1, "guess");
    backend_.wait_for_checks(1);
    auto queued = send_logins(port_, "127.0.0.2", 1, "guess");
    wait_for_queued_logins(1);
    // Sent apart from the one before it, after that one is known to be queued, so that
    // queued.back() is certain to be the newest.
    queued.push_back(std::move(send_logins(port_, "127.0.0.2", 1, "guess").front()));
    wait_for_queued_logins(2);
    // The flood's address now holds both places, which leaves it no claim to another, and it is
    // refused while the first check is still running.
    auto refused = send_logins(port_, "127.0.0.2", 1, "guess");
    Reply r = refused.front()->receive();
    EXPECT_EQ(r.errors(), std::vector<int>{17189});
    ASSERT_TRUE(r.first(0xAA));
    EXPECT_EQ(r.first(0xAA)->text, kChecksFull);
    EXPECT_TRUE(refused.front()->closed_by_server());
    // The station's address has less than its share: it takes the place of
    // the flood's newest, which is told so.
    auto station = send_logins(port_, "127.0.0.1", 1, "secret");
    // With two addresses the share is 2/2 = 1, and the station holds none yet. This answer comes
    // while the checks are still held, so it can't be the result of one.
    EXPECT_EQ(queued.back()->receive().errors(), std::vector<int>{17189});
    backend_.release_checks();
    EXPECT_TRUE(station.front()->receive().first(0xAD));
    EXPECT_EQ(running.front()->receive().errors(), std::vector<int>{18456});
    EXPECT_EQ(queued.front()->receive().errors(), std::vector<int>{18456});
}

TEST_F(ServerTest, AQueuedLoginPastTheLoginTimeoutGets17189) {
    server::Options o;
    o.login_threads = 1;
    o.login_timeout = std::chrono::milliseconds(300);
    start(o);
    backend_.hold_checks();
    auto running = send_logins(port_, "127.0.0.2", 1, "secret");
    backend_.wait_for_checks(1);
    auto queued = send_logins(port_, "127.0.0.2", 1, "secret");
    // The single thread is still held, so this login can't be checked before its 300 ms run out.
    EXPECT_EQ(queued.front()->receive().errors(), std::vector<int>{17189});
    // A check already running is let finish, and answers.
    backend_.release_checks();
    EXPECT_TRUE(running.front()->receive().first(0xAD));
}

TEST_F(ServerTest, ALoginPushedOutByNewerConnectionsIsToldWhy) {
    server::Options o;
    o.login_threads = 1;
    o.max_pending_logins = 2;
    start(o);
    backend_.hold_checks();
    auto first = send_logins(port_, "127.0.0.2", 1, "guess");
    backend_.wait_for_checks(1);
    auto second = send_logins(port_, "127.0.0.2", 1, "guess");
    wait_for_queued_logins(1);
    // A third connection from that address: its oldest, whose login is
    // being checked, makes room, and hears so.
    TdsClient third(port_, "127.0.0.2");
    // Read before the checks are released: the client hears at once that it lost its place, even
    // though its password check hasn't returned.
    EXPECT_EQ(first.front()->receive().errors(), std::vector<int>{17189});
    backend_.release_checks();
    EXPECT_EQ(second.front()->receive().errors(), std::vector<int>{18456});
}

TEST_F(ServerTest, AClosedConnectionsPasswordCheckIsDropped) {
    server::Options o;
    o.login_threads = 1;
    start(o);
    backend_.hold_checks();
    auto running = send_logins(port_, "127.0.0.2", 1, "guess");
    backend_.wait_for_checks(1);
    // Three that will leave and one that stays, all behind the running check, which makes the 4
    // waited for below.
    auto gone = send_logins(port_, "127.0.0.2", 3, "guess");
    auto kept = send_logins(port_, "127.0.0.2", 1, "guess");
    wait_for_queued_logins(4);
    gone.clear();
    auto dropped = [&] {
        std::string log = log_.text();
        std::size_t n = 0;
        for (auto at = log.find("closed before its password check began"); at != std::string::npos;
             at = log.find("closed before its password check began", at + 1)) {
            ++n;
        }
        return n;
    };
    // Each is logged once it has been taken out of the queue.
    for (int i = 0; i < 2000 && dropped() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(dropped(), 3u);
    EXPECT_EQ(server_->queued_logins(), 1u);
    backend_.release_checks();
    EXPECT_EQ(kept.front()->receive().errors(), std::vector<int>{18456});
    EXPECT_EQ(running.front()->receive().errors(), std::vector<int>{18456});
    // Of five logins sent, only the running one and the kept one got as far as verify_login.
    EXPECT_EQ(backend_.full_checks.load(), 2);
}

TEST_F(ServerTest, SilentSocketsCannotStarveStations) {
    server::Options o;
    o.max_pending_logins = 4;
    start(o);
    std::vector<std::unique_ptr<TdsClient>> silent;
    // Twenty sockets that send nothing, five times as many as the 4 places for connections not yet
    // logged in.
    for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<TdsClient>(port_));
    // Every station still gets in, and the oldest silent sockets made room.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(logged_in()->batch(kUnitInfoBatch).first(0xD1));
    EXPECT_TRUE(silent.front()->closed_by_server());
    EXPECT_NE(log_.text().find("closed: not logged in, and newer connections need the place"), std::string::npos);
}

TEST_F(ServerTest, LinesNameTheClientByAddressAndPort) {
    // Addresses with one, two and three digits in their parts, as the
    // loopback network has them.
    for (const char* from : {"127.0.0.1", "127.0.0.2", "127.10.200.255", "127.99.0.9"}) {
        TdsClient c(port_, from);
        LoginFields f;
        EXPECT_TRUE(c.login(f).first(0xAD)) << from;
        asio::ip::tcp::endpoint me = c.local_endpoint();
        EXPECT_EQ(me.address().to_string(), from);
        const std::string expected =
            std::string(from) + ":" + std::to_string(me.port()) + " login=\"" + f.user + "\" database=";
        // The Z that ends the time stamp is part of the search, which shows that the address opens
        // the line's text.
        EXPECT_NE(log_.text().find("Z " + expected), std::string::npos) << expected << "\n" << log_.text();
    }
}

// What the log holds once `done` is true of it, or after a while at most.
std::string log_once(SharedLog& log, const std::function<bool(const std::string&)>& done) {
    // Polls for about 10 seconds and returns the last text even if `done` never held, so the
    // caller must still check what it got.
    std::string text = log.text();
    for (int i = 0; i < 1000 && !done(text); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = log.text();
    }
    return text;
}

// The process's open-file limit lowered for a while, and every descriptor
// under it taken: nothing in the process can open a file until release().
class OutOfDescriptors {
public:
    // Lowering the limit first keeps the filling short: dup then needs to take just the gaps and a
    // few numbers above the highest one in use.
    OutOfDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit low = saved_;
        // The 16 leaves some room above the highest open descriptor, and the min keeps a soft
        // limit that is already lower from being raised.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 16);
        setrlimit(RLIMIT_NOFILE, &low);
        // dup takes the lowest free number each time, so when it fails there is no gap left below
        // the limit.
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
    }
    ~OutOfDescriptors() { release(); }
    // One descriptor free for the next file opened.
    void free_one() {
        ::close(held_.back());
        // The number must leave the list along with the descriptor. The next file opened gets it,
        // and release() would otherwise close that file.
        held_.pop_back();
    }
    void release() {
        for (int fd : held_) ::close(fd);
        // Clearing the list makes a second call harmless, as when the destructor follows an
        // explicit release().
        held_.clear();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

// UBSan's first check of an object of a class (the server's timers, its
// log) opens a pipe, which a process out of descriptors can't.
#if defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
#define MESSIM_UBSAN_NEEDS_DESCRIPTORS 1
#endif
#endif

TEST_F(ServerTest, AConnectionThatCameWhileDescriptorsRanOutIsServedOnceSomeAreFree) {
#if defined(MESSIM_UBSAN_NEEDS_DESCRIPTORS)
    GTEST_SKIP() << "UBSan's checks need descriptors of their own, which this test takes away";
#endif
    ASSERT_EQ(log_.text().find("accept failed"), std::string::npos);
    // Declared outside the block because the socket has to live on after the descriptors are given
    // back.
    int waiting = -1;
    {
        OutOfDescriptors out;
        // The client takes the last one, which leaves none for the accept.
        out.free_one();
        // A plain socket costs exactly the one descriptor that was freed. The server shares this
        // process's table, so its accept then finds none.
        waiting = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(waiting, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This succeeds without an accept, because the kernel completes the connection and keeps
        // it in the listener's backlog.
        ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        std::string log = log_once(log_, [](const std::string& text) { return text.find("accept failed") != std::string::npos; });
        EXPECT_NE(log.find("accept failed: Too many open files"), std::string::npos) << log;
    }
    // Accepted as the listener is tried again, and served.
    TdsClient c(TdsClient::Adopt{}, waiting);
    LoginFields f;
    EXPECT_TRUE(c.login(f).first(0xAD));
    EXPECT_TRUE(logged_in()->batch(kUnitInfoBatch).first(0xD1)) << "and the connections after it";
}

TEST_F(ServerTest, LogValuesCannotForgeLines) {
    // The newline, the quote, the backslash and the control byte each turn into visible
    // characters, so a value can't end its line or close its quotes.
    EXPECT_EQ(server::printable("a\nb\"c\\\x01"), "a\\nb\\\"c\\\\\\x01");
    TdsClient c(port_);
    LoginFields f;
    f.user = "evil\n2026-01-01 forged line";
    c.login(f);
    std::string log = log_.text();
    // With a real line break the forged text would start a line of its own. The next check shows
    // that it is kept, escaped, within the line it belongs to.
    EXPECT_EQ(log.find("\n2026-01-01 forged"), std::string::npos);
    EXPECT_NE(log.find("evil\\n2026-01-01 forged line"), std::string::npos);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 50; ++i) {
        threads.emplace_back([&, i] {
            TdsClient c(port_);
            LoginFields f;
            f.version = kVersions[i % 5];
            // A client that fails returns without adding to `ok`, so one failure among the 50 is
            // enough to miss the count below.
            if (!c.login(f, f.version != 0x70000000).first(0xAD)) return;
            if (c.batch(kUnitInfoBatch).first(0xD1)) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 50);
}

}  // namespace
}  // namespace messim::testing
