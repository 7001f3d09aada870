// The connection's state machine on its own: messages in, steps out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/prelogin.h"
#include "server/session_state.h"
#include "tls/certificate.h"
#include "tls/context.h"
#include "tds_builders.h"

namespace messim::server {
namespace {

using protocol::ClientMessage;
using protocol::PacketType;
using testing::LoginFields;

// Drives SessionState directly with hand-built client messages and checks the Step each one
// returns, with no socket and no real TLS handshake. A normal run sends PRELOGIN, then LOGIN7,
// which yields a login record, and then passes that record with a verdict to login_checked, which
// produces the reply and moves the phase on. The fixtures share one options object and one state
// per test, and order matters because each message is judged by the phase the earlier ones left
// behind. Calls such as tls_skipped and opened_with_tls stand in for what the channel would
// report.
ClientMessage message(PacketType type, protocol::Bytes payload) { return ClientMessage{type, std::move(payload)}; }

// The payload of the first packet of a reply.
protocol::Bytes body(const protocol::Bytes& packets) {
    // Skips the 8-byte packet header, so a reply must hold at least that many bytes. Everything
    // after it is kept up to the end of the reply, so callers read fields from the front.
    return protocol::Bytes(packets.begin() + 8, packets.end());
}

class StateTest : public ::testing::Test {
protected:
    // Must stay declared before state_, which is constructed from it. Tests change fields here
    // after state_ already exists and expect the change to count, so the state has to read these
    // options live, not from a copy taken at construction.
    Options options_;
    SessionState state_{options_, "127.0.0.1:5000"};

    // Runs a whole login and returns the step that follows the verdict. The first verdict flag
    // covers the credentials and the second the database; both default to accepted.
    SessionState::Step log_in(LoginFields f, LoginVerdict verdict = {true, true}) {
        // The top byte of the version decides whether PRELOGIN comes first: 0x74000004 gives 0x74
        // and sends it, while 0x70000000 gives 0x70 and goes straight to LOGIN7.
        if ((f.version >> 24) > 0x70) state_.on_message(message(PacketType::PreLogin, testing::prelogin(0)));
        auto step = state_.on_message(message(PacketType::Login7, testing::login7(f)));
        EXPECT_TRUE(step.login);
        return state_.login_checked(*step.login, verdict);
    }
};

TEST_F(StateTest, PreLoginIsAnsweredAndLeadsToLogin) {
    auto step = state_.on_message(message(PacketType::PreLogin, testing::prelogin(0)));
    EXPECT_FALSE(step.close);
    EXPECT_EQ(state_.phase(), SessionState::Phase::Login);
    auto answer = protocol::parse_prelogin(body(step.send));
    // The base fixture sets up no certificate, so encryption is declined whatever the client asked
    // for.
    EXPECT_EQ(answer.encryption, protocol::Encryption::NotSupported);
}

TEST_F(StateTest, LoginHandsOutTheRecordForChecking) {
    LoginFields f;
    f.user = "mes";
    f.password = "pw";
    f.packet_size = 8192;
    state_.on_message(message(PacketType::PreLogin, testing::prelogin(0)));
    auto step = state_.on_message(message(PacketType::Login7, testing::login7(f)));
    ASSERT_TRUE(step.login);
    EXPECT_EQ(step.login->user_name, "mes");
    EXPECT_EQ(step.login->password, "pw");
    // Nothing is sent yet, because the reply depends on the verdict given to login_checked. The
    // packet size and version from the login are already in force at this point.
    EXPECT_TRUE(step.send.empty());
    EXPECT_EQ(state_.packet_size(), 8192u);
    EXPECT_EQ(state_.version().minor, 4);
}

TEST_F(StateTest, AcceptedLoginSetsTheSession) {
    auto step = log_in({});
    EXPECT_FALSE(step.close);
    EXPECT_EQ(state_.phase(), SessionState::Phase::LoggedIn);
    EXPECT_EQ(state_.info().login, "mes");
    EXPECT_EQ(state_.info().database, "MES");
    EXPECT_NE(step.log.find("logged in"), std::string::npos);
    EXPECT_EQ(step.log.find("secret"), std::string::npos);
}

TEST_F(StateTest, LoginWithoutDatabaseGetsTheDefault) {
    options_.default_database = "MES2";
    LoginFields f;
    // An empty name in the login counts as no database and is replaced by the configured default.
    f.database = "";
    log_in(f);
    EXPECT_EQ(state_.info().database, "MES2");
}

// Whether `packets` hold `text` as UTF-16LE, as tokens carry names.
bool carries(const protocol::Bytes& packets, const std::string& text) {
    // Widens each character with a zero high byte, so "MES" is searched as 4D 00 45 00 53 00. This
    // works for ASCII text only, and text split by a packet header would not be found.
    protocol::Bytes units;
    for (char c : text) {
        units.push_back(static_cast<std::uint8_t>(c));
        units.push_back(0);
    }
    return std::search(packets.begin(), packets.end(), units.begin(), units.end()) != packets.end();
}

// One kind of login and what its answer must show. The tds text follows the top byte of the
// version, so 0x730B0003 is expected as "7.3".
struct Acknowledged {
    std::uint32_t version;
    std::uint32_t packet_size;
    const char* database;
    const char* server_name;
    const char* tds;  // as the log line names it
};

TEST(LoginAcknowledgement, EachKindOfLoginGetsItsOwnAnswerEveryTime) {
    // Kinds that differ in one thing each, logged in over and over in turn
    // on one thread: every answer is the one its kind got first.
    const std::vector<Acknowledged> kinds = {
        {0x70000000, 4096, "MES", "MESSIM", "7.0"},   {0x74000004, 4096, "MES", "MESSIM", "7.4"},
        {0x74000004, 8192, "MES", "MESSIM", "7.4"},   {0x74000004, 4096, "MES2", "MESSIM", "7.4"},
        {0x74000004, 4096, "MES", "OTHER", "7.4"},    {0x71000001, 4096, "MES", "MESSIM", "7.1"},
        {0x72090002, 4096, "MES", "MESSIM", "7.2"},   {0x730B0003, 4096, "MES", "MESSIM", "7.3"},
    };
    std::vector<protocol::Bytes> first(kinds.size());
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const Acknowledged& kind = kinds[i];
            Options options;
            options.server_name = kind.server_name;
            // Keeps the limit above each requested size, so the size in the answer is the one
            // asked for.
            options.max_packet_size = 32767;
            // Options and state are new for each login, so an answer that leaked from one kind to
            // another could only come through something that outlives them, such as a cache whose
            // key leaves out a field.
            SessionState state(options, "127.0.0.1:5000");
            LoginFields f;
            f.version = kind.version;
            f.packet_size = kind.packet_size;
            f.database = kind.database;
            if ((f.version >> 24) > 0x70) state.on_message(message(PacketType::PreLogin, testing::prelogin(0)));
            auto login = state.on_message(message(PacketType::Login7, testing::login7(f)));
            ASSERT_TRUE(login.login);
            auto step = state.login_checked(*login.login, {true, true});
            ASSERT_EQ(state.phase(), SessionState::Phase::LoggedIn) << i;
            // The surrounding text pins both values exactly: the second kind needs " tds=7.4
            // packet=8192 logged in".
            EXPECT_NE(step.log.find(std::string(" tds=") + kind.tds + " packet=" + std::to_string(kind.packet_size) +
                                    " logged in"),
                      std::string::npos)
                << step.log;
            EXPECT_EQ(state.info().database, kind.database);
            if (round == 0) {
                first[i] = step.send;
                EXPECT_TRUE(carries(step.send, std::string("Changed database context to '") + kind.database + "'."));
                EXPECT_TRUE(carries(step.send, std::to_string(kind.packet_size)));
                EXPECT_TRUE(carries(step.send, kind.server_name));
                // Compares with each earlier kind, so two kinds that differ in a single field
                // can't share an answer.
                for (std::size_t j = 0; j < i; ++j) EXPECT_NE(first[j], first[i]) << j << " " << i;
            } else {
                // Byte equality means the answer may not contain anything that varies from one
                // login to the next, such as a time or a counter.
                EXPECT_EQ(step.send, first[i]) << i;
            }
        }
    }
}

struct Refusal {
    const char* name;
    LoginVerdict verdict;
    int error;
};

class Refusals : public StateTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, RefusedLoginsCloseAfterTheError) {
    auto step = log_in({}, GetParam().verdict);
    EXPECT_TRUE(step.close);
    EXPECT_EQ(state_.phase(), SessionState::Phase::Closed);
    protocol::Bytes b = body(step.send);
    ASSERT_EQ(b[0], protocol::kTokenError);
    // The error number starts after the token byte and a two-byte length, low byte first. 18456 is
    // 0x4818, so b[3] is 0x18 and b[4] is 0x48.
    EXPECT_EQ(b[3] | (b[4] << 8), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, Refusals,
                         ::testing::Values(Refusal{"BadCredentials", {false, false}, 18456},
                                           Refusal{"UnknownDatabase", {true, false}, 4060}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateTest, BatchesComeOutAsText) {
    log_in({});
    auto step = state_.on_message(message(PacketType::SqlBatch, testing::sql_batch("SELECT 1", true)));
    ASSERT_TRUE(step.batch);
    EXPECT_EQ(*step.batch, "SELECT 1");
}

class Unexpected : public StateTest, public ::testing::WithParamInterface<PacketType> {};

TEST_P(Unexpected, BeforeLoginOnlyPreLoginAndLogin7AreAccepted) {
    // The same payload goes with each packet type, so the refusal has to come from the type and
    // the phase, not from the content.
    auto step = state_.on_message(message(GetParam(), testing::sql_batch("x", false)));
    EXPECT_TRUE(step.close);
    EXPECT_EQ(state_.phase(), SessionState::Phase::Closed);
}

INSTANTIATE_TEST_SUITE_P(Types, Unexpected,
                         ::testing::Values(PacketType::SqlBatch, PacketType::Rpc, PacketType::Attention,
                                           PacketType::TransactionManager, PacketType::Sspi, PacketType::BulkLoad));

TEST_F(StateTest, AfterLoginASecondLoginOrPreLoginCloses) {
    log_in({});
    // The same message that a new state answers closes the connection once the phase is LoggedIn.
    EXPECT_TRUE(state_.on_message(message(PacketType::PreLogin, testing::prelogin(0))).close);
}

TEST_F(StateTest, OldVersionsAreRefused) {
    LoginFields f;
    f.version = 0x05000000;
    auto step = state_.on_message(message(PacketType::Login7, testing::login7(f)));
    // The version is rejected before any record is handed out, so no credentials check takes
    // place.
    EXPECT_FALSE(step.login);
    EXPECT_TRUE(step.close);
}

TEST_F(StateTest, MalformedInputThrowsForTheSessionToClose) {
    // Bad input is reported by an exception instead of a step with close set, so whoever calls
    // on_message has to catch ProtocolError.
    EXPECT_THROW(state_.on_message(message(PacketType::Login7, {1, 2, 3})), protocol::ProtocolError);
}

// Encryption as the state machine sees it: the PRELOGIN answer, what the
// channel is to do next, and the login a forced server refuses.
class EncryptionTest : public StateTest {
protected:
    void SetUp() override {
        // The certificate and context are made once, on first use, and shared by the later tests
        // in the process, which saves generating a key for each one.
        static const auto context = [] {
            auto pair = tls::make_self_signed({"localhost"}, 1);
            return tls::ServerContext::from_pem(pair.certificate_pem, pair.key_pem);
        }();
        options_.tls = context;
    }

    protocol::Encryption answer(const SessionState::Step& step) { return *protocol::parse_prelogin(body(step.send)).encryption; }

    static bool refused_17835(const SessionState::Step& step) {
        protocol::Bytes b = body(step.send);
        // The size is checked before the bytes are read. 17835 is 0x45AB, so the number's first
        // two bytes are AB 45.
        return step.close && b.size() > 5 && b[0] == protocol::kTokenError && (b[3] | (b[4] << 8)) == 17835;
    }
};

TEST_F(EncryptionTest, OfferedTlsFollowsTheClientsWish) {
    struct Case {
        std::uint8_t client;
        protocol::Encryption answer;
        protocol::TlsUse use;
    };
    for (Case c : {Case{0, protocol::Encryption::Off, protocol::TlsUse::LoginOnly},
                   Case{1, protocol::Encryption::On, protocol::TlsUse::Session},
                   Case{2, protocol::Encryption::NotSupported, protocol::TlsUse::None}}) {
        // Each case needs a new state, because a PRELOGIN moves the phase on and a second one
        // would not be judged the same way.
        SessionState state(options_, "peer");
        auto step = state.on_message(message(PacketType::PreLogin, testing::prelogin(c.client)));
        EXPECT_EQ(answer(step), c.answer) << int(c.client);
        EXPECT_EQ(step.start_tls, c.use) << int(c.client);
    }
}

TEST_F(EncryptionTest, WithoutACertificateNobodyGetsTls) {
    // Undoes what SetUp installed. A client asking for encryption is then told it is not
    // supported, and the log gives the reason.
    options_.tls = nullptr;
    auto step = state_.on_message(message(PacketType::PreLogin, testing::prelogin(1)));
    EXPECT_EQ(answer(step), protocol::Encryption::NotSupported);
    EXPECT_EQ(step.start_tls, protocol::TlsUse::None);
    EXPECT_NE(step.log.find("no certificate"), std::string::npos);
}

TEST_F(EncryptionTest, ForcedEncryptionRefusesATds70Login) {
    options_.force_encryption = true;
    LoginFields f;
    // A 7.0 client sends no PRELOGIN, so encryption was never negotiated and its first message is
    // already a login in the clear.
    f.version = 0x70000000;
    auto step = state_.on_message(message(PacketType::Login7, testing::login7(f)));
    EXPECT_TRUE(refused_17835(step));
    EXPECT_FALSE(step.login);
    EXPECT_EQ(state_.phase(), SessionState::Phase::Closed);
}

TEST_F(EncryptionTest, ForcedEncryptionRequiresItOfAClientThatCant) {
    options_.force_encryption = true;
    auto step = state_.on_message(message(PacketType::PreLogin, testing::prelogin(2)));
    EXPECT_EQ(answer(step), protocol::Encryption::Required);
    EXPECT_EQ(step.start_tls, protocol::TlsUse::Session);
    // The client goes on in the clear all the same.
    state_.tls_skipped();
    EXPECT_TRUE(refused_17835(state_.on_message(message(PacketType::Login7, testing::login7({})))));
}

TEST_F(EncryptionTest, ForcedEncryptionServesAnEncryptedLogin) {
    options_.force_encryption = true;
    // "Off" asks for the login alone to be encrypted; forced, it is the whole session.
    auto step = state_.on_message(message(PacketType::PreLogin, testing::prelogin(0)));
    EXPECT_EQ(answer(step), protocol::Encryption::Required);
    EXPECT_EQ(step.start_tls, protocol::TlsUse::Session);
    step = state_.on_message(message(PacketType::Login7, testing::login7({})));
    EXPECT_TRUE(step.login);
    EXPECT_FALSE(step.close);
}

TEST_F(EncryptionTest, StrictClientsNegotiateNothingMore) {
    options_.force_encryption = true;
    // Called before the first message to say that TLS is already running underneath. That
    // satisfies forced encryption, so PRELOGIN offers nothing further and the login is accepted.
    state_.opened_with_tls();
    auto step = state_.on_message(message(PacketType::PreLogin, testing::prelogin(2)));
    EXPECT_EQ(answer(step), protocol::Encryption::NotSupported);
    EXPECT_EQ(step.start_tls, protocol::TlsUse::None);
    LoginFields f;
    f.version = 0x08000000;
    step = state_.on_message(message(PacketType::Login7, testing::login7(f)));
    ASSERT_TRUE(step.login);
    // Version 8.0 is reported with minor 4, the same as a 7.4 login.
    EXPECT_EQ(state_.version().minor, 4);
}

TEST_F(EncryptionTest, AnEncryptedSessionsPacketsFitOneTlsRecord) {
    struct Case {
        std::uint8_t client;
        std::size_t agreed;
    };
    // Whole session under TLS: capped where ODBC Driver 18 can still
    // encrypt a packet; login only, or none: as asked.
    for (Case c : {Case{1, 16359}, Case{0, 32767}, Case{2, 32767}}) {
        SessionState state(options_, "peer");
        state.on_message(message(PacketType::PreLogin, testing::prelogin(c.client)));
        LoginFields f;
        f.packet_size = 32767;
        ASSERT_TRUE(state.on_message(message(PacketType::Login7, testing::login7(f))).login);
        EXPECT_EQ(state.packet_size(), c.agreed) << int(c.client);
    }
}

TEST_F(EncryptionTest, AClientThatSkipsOfferedTlsIsServedInTheClear) {
    auto step = state_.on_message(message(PacketType::PreLogin, testing::prelogin(0)));
    EXPECT_EQ(step.start_tls, protocol::TlsUse::LoginOnly);
    // Encryption was offered here but not forced, so the same call that leads to error 17835 under
    // force_encryption only leaves a note in the log.
    state_.tls_skipped();
    step = state_.on_message(message(PacketType::Login7, testing::login7({})));
    EXPECT_TRUE(step.login);
    EXPECT_NE(step.log.find("without the TLS handshake"), std::string::npos);
}

}  // namespace
}  // namespace messim::server
