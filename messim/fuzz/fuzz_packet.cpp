// libFuzzer target for what a client can send before the database sees
// anything: the packet reader, PRELOGIN, LOGIN7, SQL batch, RPC and
// transaction-manager decoding, and the encoding of decoded text and
// parameter values back into tokens. Malformed input must end in ProtocolError, never in a crash, a
// hang or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/login7.h"
#include "protocol/packet.h"
#include "protocol/prelogin.h"
#include "protocol/requests.h"
#include "protocol/rpc.h"
#include "protocol/tokens.h"
#include "protocol/version.h"

using namespace messim::protocol;

namespace {

void decode(const ClientMessage& m) {
    static const TdsVersion v70 = *negotiate_version(0x70000000);
    static const TdsVersion v74 = *negotiate_version(0x74000004);
    switch (m.type) {
    case PacketType::PreLogin:
        if (!looks_like_tls(m.payload)) parse_prelogin(m.payload);
        break;
    case PacketType::Login7: {
        Login7 login = parse_login7(m.payload);
        negotiate_version(login.tds_version);
        break;
    }
    case PacketType::SqlBatch:
        for (const TdsVersion* v : {&v70, &v74}) {
            try {
                SqlBatch batch = parse_sql_batch(m.payload, *v);
                // The text goes back out as nvarchar and varchar cells.
                messim::ResultSet rs;
                rs.columns = {messim::Column{"", {messim::TypeKind::NVarChar, 40}},
                              messim::Column{"", {messim::TypeKind::VarChar, 40}}};
                rs.rows = {{batch.text, batch.text}};
                TokenWriter w(*v, "FUZZ");
                w.result_set(rs);
                w.message(
                    messim::Message::error(102, messim::Severity{15}, messim::State{1}, batch.text, 1, batch.text));
            } catch (const ProtocolError&) {
            }
        }
        break;
    case PacketType::TransactionManager:
        parse_transaction_request(m.payload, v74);
        break;
    case PacketType::Rpc:
        for (const TdsVersion* v : {&v70, &v74}) {
            try {
                // Each parameter goes back out as its RETURNVALUE, in the
                // type it came in.
                TokenWriter w(*v, "FUZZ");
                for (const messim::RpcCall& call : parse_rpc(m.payload, *v)) {
                    for (const messim::RpcParameter& p : call.parameters) {
                        messim::Value value;
                        if (p.value.kind == messim::TypedValue::Kind::Int) {
                            value = p.value.integer;
                        } else if (p.value.kind != messim::TypedValue::Kind::Null) {
                            value = p.value.text;
                        }
                        w.return_value(messim::ReturnValue{0, p.name, p.type, value});
                    }
                }
            } catch (const ProtocolError&) {
            }
        }
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the stream is cut into reads.
    std::size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    MessageAssembler assembler(MessageAssembler::Limits{kMaxPacketSize, 64 * 1024});
    std::vector<ClientMessage> messages;
    try {
        for (std::size_t at = 0; at < size; at += chunk) {
            assembler.feed(data + at, std::min(chunk, size - at), messages);
        }
    } catch (const ProtocolError&) {
    }
    for (const auto& m : messages) {
        try {
            decode(m);
        } catch (const ProtocolError&) {
        }
    }
    // Whole payloads decoded directly too, so that the fuzzer needn't find
    // packet headers first.
    ClientMessage direct;
    direct.payload.assign(data, data + size);
    for (PacketType t : {PacketType::PreLogin, PacketType::Login7, PacketType::SqlBatch, PacketType::TransactionManager,
                         PacketType::Rpc}) {
        direct.type = t;
        try {
            decode(direct);
        } catch (const ProtocolError&) {
        }
    }
    return 0;
}
