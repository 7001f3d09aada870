// The tokens of the server's answers (the data stream of a TABULAR_RESULT
// message), written for one TDS version: 7.0 has no collations and 2-byte
// counts; 7.1 adds collations; 7.2 on uses 4-byte user types, 4-byte line
// numbers and 8-byte row counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend.h"
#include "protocol/bytes.h"
#include "protocol/version.h"

namespace messim::protocol {

enum Token : std::uint8_t {
    kTokenReturnStatus = 0x79,
    kTokenReturnValue = 0xAC,
    kTokenColMetadata = 0x81,
    kTokenError = 0xAA,
    kTokenInfo = 0xAB,
    kTokenLoginAck = 0xAD,
    kTokenRow = 0xD1,
    kTokenEnvChange = 0xE3,
    kTokenDone = 0xFD,
    kTokenDoneProc = 0xFE,
    kTokenDoneInProc = 0xFF,
};

enum DoneStatus : std::uint16_t {
    kDoneFinal = 0x0000,
    kDoneMore = 0x0001,
    kDoneError = 0x0002,
    kDoneInXact = 0x0004,
    kDoneCount = 0x0010,
    kDoneAttn = 0x0020,
};

enum EnvChange : std::uint8_t {
    kEnvDatabase = 1,
    kEnvLanguage = 2,
    kEnvCharset = 3,
    kEnvPacketSize = 4,
    kEnvLcid = 5,
    kEnvComparisonFlags = 6,
    kEnvCollation = 7,
    kEnvBeginTransaction = 8,
    kEnvCommitTransaction = 9,
    kEnvRollbackTransaction = 10,
    kEnvResetAcknowledged = 18,  // RESETCONNECTION done
};

// The server's collation, Chinese_PRC_CI_AS: LCID 0x0804, ignore case, kana
// and width, sort id 0. Its code page is 936 (GBK).
inline constexpr std::uint8_t kCollation[5] = {0x04, 0x08, 0xD0, 0x00, 0x00};
inline constexpr std::uint32_t kLcid = 0x0804;

// Appends tokens to a buffer. Texts come in as UTF-8.
class TokenWriter {
public:
    TokenWriter(TdsVersion version, std::string server_name);

    void env_change(EnvChange type, std::string_view new_value, std::string_view old_value);
    void env_collation();
    void env_transaction(EnvChange type, std::uint64_t new_descriptor, std::uint64_t old_descriptor);
    // The acknowledgement of a RESETCONNECTION, at the head of the reply to
    // the request that asked for it.
    void env_reset_acknowledged();
    void login_ack(std::string_view program, const std::uint8_t (&program_version)[4]);
    void message(const Message& m);
    void done(std::uint8_t token, std::uint16_t status, std::uint16_t command, std::uint64_t row_count);
    void return_status(std::int32_t value);
    void result_set(const ResultSet& rs);
    void return_value(const ReturnValue& rv);

    const TdsVersion& version() const { return version_; }
    Bytes& bytes() { return out_; }
    Bytes take();

private:
    void b_varchar(std::string_view utf8, std::size_t max_units = 255);
    void us_varchar(std::string_view utf8, std::size_t max_units);

    TdsVersion version_;
    std::string server_name_;
    Bytes out_;
};

// A run of encoded tokens, and what the server does once they are sent.
struct ReplySegment {
    Bytes tokens;
    std::variant<std::monostate, Delay, Disconnect> then;
    bool final = false;  // these tokens end the reply message
};

// Encodes a batch reply in wire order, split at Delay and Disconnect events.
// Every DONE but the reply's last carries DONE_MORE; a reply without a final
// DONE gets one, so the client never waits for an end that isn't coming.
std::vector<ReplySegment> encode_reply(const BatchReply& reply, TdsVersion version, const std::string& server_name);

}  // namespace messim::protocol
