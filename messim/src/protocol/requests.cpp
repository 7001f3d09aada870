/*
 * Decodes the bodies of SQL batches and transaction-manager requests. Both parsers first let
 * read_all_headers step over the header block when the TDS version has one, and start reading the
 * request at the offset it returns.
 */
#include "protocol/requests.h"

#include "text/charset.h"

namespace messim::protocol {
namespace {

constexpr std::uint16_t kTransactionDescriptorHeader = 0x0002;

}  // namespace

std::size_t read_all_headers(const Bytes& payload, RequestHeaders& headers) {
    ByteReader r(payload);
    std::uint32_t total = r.u32le();
    // The total counts its own four bytes, so 4 means an empty list.
    if (total < 4 || total > payload.size()) throw ProtocolError("ALL_HEADERS length out of range");
    std::size_t at = 4;
    while (at < total) {
        // Each header gets a reader limited to the rest of the block, so its fields can't be read
        // from the request behind it.
        ByteReader h(payload.data() + at, total - at);
        std::uint32_t length = h.u32le();
        std::uint16_t type = h.u16le();
        if (length < 6 || length > total - at) throw ProtocolError("request header length out of range");
        if (type == kTransactionDescriptorHeader) {
            if (length < 6 + 8) throw ProtocolError("transaction descriptor header too short");
            headers.transaction_descriptor = h.u64le();
        }
        // Moves by the stated length, not by what was read: a transaction header of 18 bytes has 4
        // left after the descriptor, and unknown types are passed over whole.
        at += length;
    }
    return total;
}

SqlBatch parse_sql_batch(const Bytes& payload, const TdsVersion& version) {
    SqlBatch batch;
    std::size_t start = version.has_all_headers() ? read_all_headers(payload, batch.headers) : 0;
    std::size_t size = payload.size() - start;
    if (size % 2 != 0) throw ProtocolError("SQL batch text has an odd number of bytes");
    batch.text = text::ucs2_to_utf8(payload.data() + start, size);
    return batch;
}

std::optional<TransactionRequest> parse_transaction_request(const Bytes& payload, const TdsVersion& version) {
    RequestHeaders headers;
    std::size_t start = version.has_all_headers() ? read_all_headers(payload, headers) : 0;
    ByteReader r(payload.data() + start, payload.size() - start);
    TransactionRequest request;
    std::uint16_t type = r.u16le();
    switch (type) {
    case 5:  // TM_BEGIN_XACT: isolation level, name
        request.kind = TransactionRequest::Kind::Begin;
        r.u8();
        // The name length counts two-byte characters, so a length of 3 skips 6 bytes.
        r.skip(2u * r.u8());
        return request;
    case 7:  // TM_COMMIT_XACT
    case 8:  // TM_ROLLBACK_XACT: name, flags [, isolation level, new name]
        request.kind = type == 7 ? TransactionRequest::Kind::Commit : TransactionRequest::Kind::Rollback;
        r.skip(2u * r.u8());
        // The flags may be absent, and begin_new then keeps its initial value. Whatever follows
        // them is left unread.
        if (r.remaining() > 0) request.begin_new = (r.u8() & 0x01) != 0;
        return request;
    default:
        return std::nullopt;
    }
}

}  // namespace messim::protocol
