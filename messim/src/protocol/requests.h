// The requests a logged-in client sends: SQL batches and transaction-manager
// requests, each preceded by ALL_HEADERS from TDS 7.2 on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend.h"
#include "protocol/bytes.h"
#include "protocol/version.h"

namespace messim::protocol {

// What ALL_HEADERS told, where it matters to messim.
struct RequestHeaders {
    std::optional<std::uint64_t> transaction_descriptor;
};

// Reads ALL_HEADERS at the start of a request and returns where the
// request itself begins. Throws ProtocolError when they are malformed.
std::size_t read_all_headers(const Bytes& payload, RequestHeaders& headers);

struct SqlBatch {
    RequestHeaders headers;
    std::string text;  // UTF-8
};

// Reads a SQL batch message. Throws ProtocolError for malformed ALL_HEADERS
// or text of odd length.
SqlBatch parse_sql_batch(const Bytes& payload, const TdsVersion& version);

// Reads a transaction-manager request: nullopt for the requests of
// distributed transactions, which this server doesn't take part in. Throws
// ProtocolError when malformed.
std::optional<TransactionRequest> parse_transaction_request(const Bytes& payload, const TdsVersion& version);

}  // namespace messim::protocol
