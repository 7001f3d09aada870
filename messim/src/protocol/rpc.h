// Remote procedure call requests (packet type 3): one or more calls, each a
// procedure named or numbered, with typed parameters. Values are decoded to
// the backend's typed values; they are never turned into SQL text.
#pragma once

#include <vector>

#include "backend.h"
#include "protocol/bytes.h"
#include "protocol/version.h"

namespace messim::protocol {

// Reads an RPC request message. Throws ProtocolError when it is malformed or
// carries a parameter type this server can't read (XML, CLR types,
// sql_variant, table-valued).
std::vector<RpcCall> parse_rpc(const Bytes& payload, const TdsVersion& version);

}  // namespace messim::protocol
