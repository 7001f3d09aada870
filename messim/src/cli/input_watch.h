// `serve --stop-on-eof`: the server stops, as on SIGTERM, when its standard
// input ends. A parent that keeps the other end of a pipe open takes messim
// with it however it ends, killed included, since the kernel closes the
// pipe then.
#pragma once

namespace messim::cli {

// Starts a thread that reads standard input to its end, then sends this
// process SIGTERM. SIGINT and SIGTERM stay blocked in that thread, so that
// they reach the thread that waits for them.
void stop_when_input_ends();

}  // namespace messim::cli
