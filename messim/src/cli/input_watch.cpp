/*
 * Turns the end of standard input into a SIGTERM for this process, from a detached thread that
 * discards what it reads.
 */
#include "cli/input_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace messim::cli {

void stop_when_input_ends() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Threads started later inherit this mask, the reader below included.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::thread([] {
        char buffer[256];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // An interrupted read is tried again; other errors count as the end.
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        static constexpr char kLine[] = "messim: standard input ended\n";
        ssize_t ignored = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        (void)ignored;
        ::kill(::getpid(), SIGTERM);
    }).detach();
}

}  // namespace messim::cli
