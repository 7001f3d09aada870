// `serve --stop-on-eof`: the server stops, as on SIGTERM, when its standard
// input ends. A parent that keeps the other end of a pipe open takes messim
// with it however it ends, killed included, since the kernel closes the
// pipe then.
#pragma once

namespace messim::cli {

// Starts a thread that reads standard input to its end, then sends this
// process SIGTERM. SIGINT and SIGTERM are blocked from here on in the
// calling thread and in that one, so that an end of input that comes before
// the server waits for them (with sigwait) is kept pending, not fatal.
void stop_when_input_ends();

}  // namespace messim::cli
