// libFuzzer target for the TLS channel: whatever a client sends where a
// TLS handshake may come (the first bytes of a connection, or after a
// PRELOGIN answer that agreed on encryption, for the session or the login
// alone), cut into reads of any size. It must end in a failure to report,
// or plain bytes for the session, never in a crash or a read outside the
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "tls/certificate.h"
#include "tls/channel.h"
#include "tls/context.h"

using namespace messim::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto context = [] {
        auto pair = make_self_signed({"localhost"}, 1);
        return ServerContext::from_pem(pair.certificate_pem, pair.key_pem);
    }();
    if (size < 2) return 0;
    Channel channel(context);
    // First byte: where the input arrives; second: how big each read is.
    switch (data[0] % 3) {
    case 1: channel.expect_handshake(false); break;
    case 2: channel.expect_handshake(true); break;
    default: break;
    }
    std::size_t chunk = 1 + data[1];
    data += 2;
    size -= 2;
    while (size > 0) {
        std::size_t n = std::min(chunk, size);
        Channel::Received got = channel.receive(data, n);
        if (!got.failure.empty() || got.closed) break;
        channel.send(messim::protocol::Bytes(got.plain));
        data += n;
        size -= n;
    }
    return 0;
}
