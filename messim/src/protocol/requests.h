// The requests a logged-in client sends: SQL batches and transaction-manager
// requests, each preceded by ALL_HEADERS from TDS 7.2 on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/bytes.h"
#include "protocol/version.h"

namespace messim::protocol {

// What ALL_HEADERS told, where it matters to messim.
struct RequestHeaders {
    std::optional<std::uint64_t> transaction_descriptor;
};

struct SqlBatch {
    RequestHeaders headers;
    std::string text;  // UTF-8
};

// Reads a SQL batch message. Throws ProtocolError for malformed ALL_HEADERS
// or text of odd length.
SqlBatch parse_sql_batch(const Bytes& payload, const TdsVersion& version);

struct TransactionRequest {
    enum class Kind { Begin, Commit, Rollback, Other };
    Kind kind = Kind::Other;
    std::uint16_t request_type = 0;
    bool begin_new = false;  // commit/rollback that opens a new transaction at once
};

// Reads a transaction-manager request. Throws ProtocolError when malformed.
TransactionRequest parse_transaction_request(const Bytes& payload, const TdsVersion& version);

}  // namespace messim::protocol
