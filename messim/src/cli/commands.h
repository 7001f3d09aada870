// The messim command line: parses the arguments, runs one command and
// returns its exit code.
#pragma once

namespace messim::cli {

// Exit codes a script can rely on.
enum ExitCode : int {
    kOk = 0,        // done
    kFailure = 1,   // the database or the listener failed
    kUsage = 2,     // bad arguments, a missing setting or password
    kNotFound = 3,  // no such unit, product or fault, or not in the state asked for
};

int run(int argc, char** argv);

}  // namespace messim::cli
