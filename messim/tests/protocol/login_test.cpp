/*
 * Checks the steps of a client's login and first requests: agreeing on a version and on
 * encryption, reading the PRELOGIN and LOGIN7 messages, then batches and transaction requests. The
 * builders in testing make well-formed messages, which the parsers must read back field by field.
 * Damaged payloads must end in ProtocolError. The version from negotiate_version is passed on to
 * the batch and transaction parsers, because it decides whether headers stand before the body.
 */
#include <gtest/gtest.h>

#include "protocol/login7.h"
#include "protocol/prelogin.h"
#include "protocol/requests.h"
#include "protocol/version.h"
#include "tds_builders.h"

namespace messim::protocol {
namespace {

// `requested` is the number the client sends, `minor` the x of the 7.x agreed on, and `ack` the
// number to send back, which isn't always the one requested.
struct VersionCase {
    std::uint32_t requested;
    int minor;
    std::uint32_t ack;
};

class Negotiation : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Negotiation, ConfirmsTheClientsVersionUpTo74) {
    auto v = negotiate_version(GetParam().requested);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->minor, GetParam().minor);
    EXPECT_EQ(v->ack, GetParam().ack);
}

// The ack is a mapping, not an echo: 0x70000000 is confirmed as 0x07000000 and 0x71000000 as
// 0x07010000, while 0x71000001 comes back unchanged. Newer versions are capped, so 0x75000000 gets
// 7.4. 0x08000000 is capped too, although as a plain number it is smaller than 0x70000000.
INSTANTIATE_TEST_SUITE_P(Versions, Negotiation,
                         ::testing::Values(VersionCase{0x70000000, 0, 0x07000000}, VersionCase{0x07000000, 0, 0x07000000},
                                           VersionCase{0x71000000, 1, 0x07010000}, VersionCase{0x71000001, 1, 0x71000001},
                                           VersionCase{0x72090002, 2, 0x72090002}, VersionCase{0x730A0003, 3, 0x730A0003},
                                           VersionCase{0x730B0003, 3, 0x730B0003}, VersionCase{0x74000004, 4, 0x74000004},
                                           VersionCase{0x75000000, 4, 0x74000004},
                                           VersionCase{0x08000000, 4, 0x74000004}));

// Numeric order doesn't decide here either: 0x42000000 is refused although it is larger than
// 0x08000000, which is accepted above. The refusal is an empty result, not an exception.
TEST(Negotiation, RefusesVersionsBefore70) {
    EXPECT_FALSE(negotiate_version(0x00000000));
    EXPECT_FALSE(negotiate_version(0x05000000));
    EXPECT_FALSE(negotiate_version(0x42000000));
}

TEST(PreLoginParse, ReadsVersionAndEncryption) {
    PreLogin p = parse_prelogin(testing::prelogin(0));
    // The encryption option may be left out of a message, so the value is optional and its
    // presence is asserted before it is read.
    ASSERT_TRUE(p.encryption);
    EXPECT_EQ(*p.encryption, Encryption::Off);
    EXPECT_EQ(p.client_version, 0x01030011u);
    EXPECT_FALSE(p.insists_on_encryption());
}

class PreLoginEncryption : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(PreLoginEncryption, InsistsOnlyForOnAndRequired) {
    PreLogin p = parse_prelogin(testing::prelogin(static_cast<std::uint8_t>(GetParam().first)));
    EXPECT_EQ(p.insists_on_encryption(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Flags, PreLoginEncryption,
                         ::testing::Values(std::pair{0, false}, std::pair{1, true}, std::pair{2, false}, std::pair{3, true}));

// Called without an argument, prelogin_response declines encryption. Reading the answer back with
// parse_prelogin spares the test from knowing its byte layout, but ties it to the parser being
// right.
TEST(PreLoginResponse, SaysEncryptionNotSupported) {
    Bytes r = prelogin_response();
    PreLogin back = parse_prelogin(r);
    ASSERT_TRUE(back.encryption);
    EXPECT_EQ(*back.encryption, Encryption::NotSupported);
    EXPECT_EQ(back.client_version, 0x0F0007D0u);
    EXPECT_FALSE(back.mars);
}

TEST(PreLoginResponse, CarriesTheNegotiatedValue) {
    for (Encryption e : {Encryption::Off, Encryption::On, Encryption::NotSupported, Encryption::Required}) {
        EXPECT_EQ(parse_prelogin(prelogin_response(e)).encryption, e);
    }
}

TEST(PreLoginParse, AClientCertificateRequestKeepsItsLevel) {
    // 0x81 is 0x80 for the certificate request plus 0x01 for On. The high bit has to be masked off
    // before the level is looked up, or the value would count as unknown.
    PreLogin p = parse_prelogin(testing::prelogin(0x81));
    EXPECT_EQ(p.encryption, Encryption::On);
}

// The client's ENCRYPTION value (none: the option left out) and the server's
// setting, to the answer and what it means.
struct EncryptionCase {
    std::optional<Encryption> client;
    ServerEncryption server;
    Encryption answer;
    TlsUse use;
};

class EncryptionNegotiation : public ::testing::TestWithParam<EncryptionCase> {};

// The decision has two steps: client value and server setting give the answer, then the answer
// alone gives the use of TLS. Both sides must be able to draw the second conclusion from the
// answer byte, so no other state may enter it.
TEST_P(EncryptionNegotiation, AnswersAsSqlServerDoes) {
    const EncryptionCase& c = GetParam();
    EXPECT_EQ(negotiate_encryption(c.client, c.server), c.answer);
    EXPECT_EQ(tls_use(c.answer), c.use);
}

using E = Encryption;
using S = ServerEncryption;
// An unavailable server answers NotSupported even to a client that requires encryption. An
// offering server follows the client, and a client's Required is answered with On. A forcing
// server answers On to clients that asked for encryption and Required to those that didn't,
// including those that left the option out. Only Off against Offered protects the login alone.
INSTANTIATE_TEST_SUITE_P(
    Table, EncryptionNegotiation,
    ::testing::Values(
        EncryptionCase{E::Off, S::Unavailable, E::NotSupported, TlsUse::None},
        EncryptionCase{E::On, S::Unavailable, E::NotSupported, TlsUse::None},
        EncryptionCase{E::Required, S::Unavailable, E::NotSupported, TlsUse::None},
        EncryptionCase{E::NotSupported, S::Unavailable, E::NotSupported, TlsUse::None},
        EncryptionCase{E::Off, S::Offered, E::Off, TlsUse::LoginOnly},
        EncryptionCase{E::On, S::Offered, E::On, TlsUse::Session},
        EncryptionCase{E::Required, S::Offered, E::On, TlsUse::Session},
        EncryptionCase{E::NotSupported, S::Offered, E::NotSupported, TlsUse::None},
        EncryptionCase{std::nullopt, S::Offered, E::NotSupported, TlsUse::None},
        EncryptionCase{E::Off, S::Forced, E::Required, TlsUse::Session},
        EncryptionCase{E::On, S::Forced, E::On, TlsUse::Session},
        EncryptionCase{E::Required, S::Forced, E::On, TlsUse::Session},
        EncryptionCase{E::NotSupported, S::Forced, E::Required, TlsUse::Session},
        EncryptionCase{std::nullopt, S::Forced, E::Required, TlsUse::Session}));

struct BadPreLogin {
    const char* name;
    Bytes payload;
};

class PreLoginRejects : public ::testing::TestWithParam<BadPreLogin> {};

TEST_P(PreLoginRejects, Malformed) { EXPECT_THROW(parse_prelogin(GetParam().payload), ProtocolError); }

// An option entry is a token, a two-byte offset and a two-byte length, high bytes first, and 0xFF
// ends the list. OptionOutside claims 6 bytes at offset 6 of a 6-byte payload, so it would end at
// 12. EncryptionEmpty also points at offset 6, but with length 0: it lies within bounds and is
// refused because there is no value to read.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PreLoginRejects,
    ::testing::Values(BadPreLogin{"Empty", {}}, BadPreLogin{"NoTerminator", {0x00, 0x00, 0x05, 0x00, 0x00}},
                      BadPreLogin{"OptionOutside", {0x00, 0x00, 0x06, 0x00, 0x06, 0xFF}},
                      BadPreLogin{"CutInsideOption", {0x01, 0x00}},
                      BadPreLogin{"EncryptionValueUnknown", {0x01, 0x00, 0x06, 0x00, 0x01, 0xFF, 0x09}},
                      BadPreLogin{"EncryptionEmpty", {0x01, 0x00, 0x06, 0x00, 0x00, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreLoginTls, RecognisesAHandshakeRecord) {
    // 0x16 is the TLS record type for a handshake and 0x03 the major version after it. A PRELOGIN
    // starts with an option token instead, so the first bytes are enough to tell them apart.
    EXPECT_TRUE(looks_like_tls(Bytes{0x16, 0x03, 0x01, 0x00, 0x10}));
    EXPECT_FALSE(looks_like_tls(testing::prelogin(0)));
}

class Login7Versions : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Login7Versions, ReadsEveryFieldOfEachLayout) {
    testing::LoginFields f;
    f.version = GetParam();
    // Characters outside ASCII make a mix-up of character counts and byte counts show: the record
    // holds UTF-16, the parsed fields are UTF-8. Fields not set here, such as the host name, are
    // filled in by the builder.
    f.user = "操作员";
    f.password = "p@ss 密码";
    f.database = "MES";
    f.packet_size = 8192;
    f.language = "us_english";
    Login7 login = parse_login7(testing::login7(f));
    EXPECT_EQ(login.tds_version, f.version);
    EXPECT_EQ(login.packet_size, 8192u);
    EXPECT_EQ(login.client_pid, 1234u);
    EXPECT_EQ(login.user_name, "操作员");
    EXPECT_EQ(login.password, "p@ss 密码");
    EXPECT_EQ(login.database, "MES");
    EXPECT_EQ(login.host_name, "station-01");
    EXPECT_EQ(login.app_name, "pytest");
    EXPECT_EQ(login.server_name, "127.0.0.1");
    EXPECT_EQ(login.library_name, "DB-Library");
    EXPECT_EQ(login.language, "us_english");
    EXPECT_FALSE(login.uses_sspi);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Login7Versions,
                         ::testing::Values(0x70000000u, 0x71000001u, 0x72090002u, 0x730B0003u, 0x74000004u));

// A length of zero is a valid field, not a malformed record.
TEST(Login7, EmptyFieldsAreEmptyTexts) {
    testing::LoginFields f;
    f.password = "";
    f.database = "";
    Login7 login = parse_login7(testing::login7(f));
    EXPECT_EQ(login.password, "");
    EXPECT_EQ(login.database, "");
}

TEST(Login7, PasswordObfuscationIsTheDocumentedOne) {
    // 'a' = 0x61 0x00: swap nibbles (0x16 0x00), XOR 0xA5 -> 0xB3 0xA5.
    EXPECT_EQ(obfuscate_password(Bytes{0x61, 0x00}), (Bytes{0xB3, 0xA5}));
}

struct BadLogin {
    const char* name;
    std::size_t at;       // byte to overwrite (little-endian u16), or size to cut to
    std::uint16_t value;
    bool cut;
};

class Login7Rejects : public ::testing::TestWithParam<BadLogin> {};

TEST_P(Login7Rejects, Malformed) {
    // Starting from a valid record leaves a single change as the cause of the rejection.
    Bytes record = testing::login7({});
    const BadLogin& c = GetParam();
    if (c.cut) {
        record.resize(c.at);
    } else {
        record[c.at] = static_cast<std::uint8_t>(c.value);
        record[c.at + 1] = static_cast<std::uint8_t>(c.value >> 8);
    }
    EXPECT_THROW(parse_login7(record), ProtocolError);
}

// The positions are fixed LOGIN7 offsets: the record length at 0, the user name's offset at 40,
// the password's length at 46 and the database's length at 70. Text lengths count UTF-16 units, so
// 0x4000 asks for 32768 bytes. 85 is one byte short of the smallest fixed part. The cut to 100
// passes that part but leaves the record shorter than the length it declares.
INSTANTIATE_TEST_SUITE_P(Records, Login7Rejects,
                         ::testing::Values(BadLogin{"Empty", 0, 0, true}, BadLogin{"ShorterThanFixedPart", 85, 0, true},
                                           BadLogin{"LengthBeyondMessage", 0, 0xFFFF, false},
                                           BadLogin{"LengthBelowFixedPart", 0, 20, false},
                                           BadLogin{"UserOffsetOutside", 40, 0xFFF0, false},
                                           BadLogin{"PasswordLengthOutside", 46, 0x4000, false},
                                           BadLogin{"DatabaseLengthOutside", 70, 0x0100, false},
                                           BadLogin{"CutInsideStrings", 100, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Wipe, ClearsSecrets) {
    std::string s = "secret";
    wipe(s);
    EXPECT_TRUE(s.empty());
    Bytes b{1, 2, 3};
    wipe(b);
    EXPECT_TRUE(b.empty());
}

TEST(SqlBatchParse, PlainTextBefore72) {
    // Before 7.2 the text starts at the first byte. Parsed as 7.2 or later, its first four bytes
    // would be taken for the length of the headers.
    SqlBatch b = parse_sql_batch(testing::sql_batch("SELECT N'中'", false), *negotiate_version(0x71000001));
    EXPECT_EQ(b.text, "SELECT N'中'");
    EXPECT_FALSE(b.headers.transaction_descriptor);
}

TEST(SqlBatchParse, AllHeadersFrom72) {
    SqlBatch b = parse_sql_batch(testing::sql_batch("exec x", true, 0x1122334455667788), *negotiate_version(0x74000004));
    EXPECT_EQ(b.text, "exec x");
    EXPECT_EQ(b.headers.transaction_descriptor, 0x1122334455667788u);
}

TEST(SqlBatchParse, EmptyBatch) {
    // With no headers to expect, a payload of zero bytes is an empty batch. From 7.2 the same
    // payload is malformed, as the NoHeaders case below shows.
    EXPECT_EQ(parse_sql_batch({}, *negotiate_version(0x70000000)).text, "");
    EXPECT_EQ(parse_sql_batch(testing::sql_batch("", true), *negotiate_version(0x74000004)).text, "");
}

struct BadBatch {
    const char* name;
    Bytes payload;
};

class SqlBatchRejects : public ::testing::TestWithParam<BadBatch> {};

TEST_P(SqlBatchRejects, Malformed) {
    EXPECT_THROW(parse_sql_batch(GetParam().payload, *negotiate_version(0x74000004)), ProtocolError);
}

// The first four bytes are a little-endian total that counts itself; each header then has a
// four-byte length, also counting itself, and a two-byte type. With a total of 10, 6 bytes remain
// for headers, so a header of 9 runs over and one of 2 can't hold its own length and type. A
// header of 6 fits, but leaves type 2 no room for its descriptor. In OddText the total of 4 means
// no headers, and 3 bytes can't be UTF-16.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SqlBatchRejects,
    ::testing::Values(BadBatch{"NoHeaders", {}}, BadBatch{"TotalTooSmall", {2, 0, 0, 0}},
                      BadBatch{"TotalBeyondMessage", {40, 0, 0, 0, 'a', 0}},
                      BadBatch{"HeaderLengthTooSmall", {10, 0, 0, 0, 2, 0, 0, 0, 2, 0}},
                      BadBatch{"HeaderBeyondTotal", {10, 0, 0, 0, 9, 0, 0, 0, 2, 0}},
                      BadBatch{"DescriptorTooShort", {10, 0, 0, 0, 6, 0, 0, 0, 2, 0}},
                      BadBatch{"OddText", {4, 0, 0, 0, 'a', 0, 'b'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransactionParse, BeginCommitRollback) {
    auto v = *negotiate_version(0x74000004);
    // An empty batch with headers is nothing but the headers, so the request body can follow
    // directly.
    auto with_headers = [](Bytes body) {
        Bytes out = testing::sql_batch("", true);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    EXPECT_EQ(parse_transaction_request(with_headers({5, 0, 0, 0}), v)->kind, TransactionRequest::Kind::Begin);
    auto commit = parse_transaction_request(with_headers({7, 0, 0, 0}), v);
    EXPECT_EQ(commit->kind, TransactionRequest::Kind::Commit);
    EXPECT_FALSE(commit->begin_new);
    // After the two-byte type come an empty name and a flag of 1, which asks for a new transaction
    // at once; the last two zeros are that transaction's isolation level and empty name.
    auto rollback = parse_transaction_request(with_headers({8, 0, 0, 1, 0, 0}), v);
    EXPECT_EQ(rollback->kind, TransactionRequest::Kind::Rollback);
    EXPECT_TRUE(rollback->begin_new);
    // Type 0 is readable but gives no request, which differs from malformed input. Below, {5} is
    // half a type, and {5, 0, 0, 3} announces a 3-byte name that never comes.
    EXPECT_FALSE(parse_transaction_request(with_headers({0, 0}), v));
    EXPECT_THROW(parse_transaction_request(with_headers({5}), v), ProtocolError);
    EXPECT_THROW(parse_transaction_request(with_headers({5, 0, 0, 3}), v), ProtocolError);
}

}  // namespace
}  // namespace messim::protocol
