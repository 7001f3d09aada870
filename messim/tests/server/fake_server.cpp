// The TDS server over the test backend, for trying real clients by hand:
//   messim_fake_server [port]
#include <cstdlib>

#include "fake_backend.h"
#include "server/server.h"

int main(int argc, char** argv) {
    messim::testing::FakeBackend backend;
    messim::server::Options options;
    options.port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 0;
    return messim::server::serve(options, backend);
}
