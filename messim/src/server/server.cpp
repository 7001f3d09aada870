#include "server/server.h"

#include <csignal>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <iostream>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

#include "server/accept.h"
#include "server/asio.h"
#include "server/log.h"
#include "server/login_queue.h"
#include "server/session.h"

namespace messim::server {

struct Server::Impl {
    Impl(const Options& o, Backend& backend, std::ostream& log_stream)
        : options(o),
          log(log_stream),
          context{options, backend, logins, requests, log},
          contexts(make_contexts(std::max(1u, o.worker_threads))),
          logins(std::max(1u, o.login_threads), o.max_queued_logins),
          requests(std::max(1u, o.worker_threads)),
          acceptor(*contexts.front()),
          retry_timer(*contexts.front()) {
        for (auto& c : contexts) {
            busy.push_back(asio::make_work_guard(*c));
            loops.push_back(std::make_unique<EventLoop>(*c, options.login_timeout));
            turns.push_back(std::make_unique<RequestLog::Turn>(log, [this, i = turns.size()] {
                asio::post(*contexts[i], [turn = turns[i].get()] { turn->end(); });
            }));
        }
    }

    // One event loop per thread: a connection stays on its loop's thread,
    // so serving it never wakes another, and its handlers never run at the
    // same time (no strand is needed). The first loop accepts too: its
    // batches and password checks run elsewhere, so nothing holds it up.
    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned n) {
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    // The loop for a new connection: the accepting loop itself while it has
    // no more sessions than any other (the connection then changes no
    // thread), else the one with the fewest. A loop held up (its thread
    // waiting for a core) gets no new ones until it has caught up.
    std::size_t loop_for_next() const {
        std::size_t best = 0;
        for (std::size_t i = 1; i < loops.size(); ++i) {
            if (loops[i]->sessions.load(std::memory_order_relaxed) <
                loops[best]->sessions.load(std::memory_order_relaxed)) {
                best = i;
            }
        }
        return best;
    }

    ~Impl() {
        // The sweeps' timers before their loops; the loops' counts after
        // the sessions that the loops' handlers hold.
        for (auto& loop : loops) loop->login_sweep.reset();
    }

    // A socket as an accept on a loop gives it.
    using LoopSocket = asio::ip::tcp::socket::rebind_executor<asio::io_context::executor_type>::other;

    // Waits for the next connection, for `chosen` loop, and serves it; on
    // the first loop, as are the acceptor's and the retry timer's handlers.
    // The wait costs the reactor no change of what it watches: Asio tries
    // the accept at once, and one that finds nobody stays queued for the
    // listener's next event and runs there. A connection taken at once has
    // its handler run after the loop's other ready handlers.
    void accept(std::size_t chosen) {
        acceptor.async_accept(*contexts[chosen], next_peer, [this, chosen](const asio::error_code& ec, LoopSocket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
                accept(loop_for_next());  // gone before it was taken: the next one
                return;
            }
            if (ec) {
                retry_accept(ec);
                return;
            }
            // At light load this connection has gone by the time the next
            // comes: chosen as if it had, the next stays on this loop and
            // changes no thread.
            std::size_t next = loop_for_next();
            std::make_shared<Session>(asio::ip::tcp::socket(std::move(socket)), next_peer, *loops[chosen], context)
                ->start();
            if (take_waiting()) next = loop_for_next();
            accept(next);
        });
    }

    // Under load, takes the connections that have queued up meanwhile, each
    // on the loop chosen as it is taken, a bounded number in one turn of
    // the loop so that a burst of them doesn't hold up the loop's sessions;
    // true when it tried. Taken one per turn, they would wait behind every
    // session the accepting loop serves (at 200 stations, a tenth fewer
    // calls a second). A loop with fewer sessions turns quickly enough to
    // take them one by one, and is spared the accept that finds nobody.
    bool take_waiting() {
        constexpr std::size_t kBusySessions = 8;
        constexpr int kPerTurn = 32;
        if (loops.front()->sessions.load(std::memory_order_relaxed) < kBusySessions) return false;
        for (int i = 1; i < kPerTurn; ++i) {
            const std::size_t chosen = loop_for_next();
            asio::ip::tcp::endpoint peer;
            asio::error_code ec;
            asio::ip::tcp::socket socket = accept_nonblocking(acceptor, *contexts[chosen], peer, ec);
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
            // An error other than "nobody waits" meets the accept that
            // follows too, which retries.
            if (ec) break;
            std::make_shared<Session>(std::move(socket), peer, *loops[chosen], context)->start();
        }
        return true;
    }

    void retry_accept(const asio::error_code& ec) {
        // Out of descriptors, for instance: try again shortly instead of spinning.
        log.line("accept failed: " + ec.message());
        retry_timer.expires_after(std::chrono::milliseconds(100));
        retry_timer.async_wait([this](const asio::error_code& e) {
            if (!e && acceptor.is_open()) accept(loop_for_next());
        });
    }

    // The members go in reverse order: the threads first, then the acceptor,
    // the loops' log turns, then the login pool and the loops (whose pending
    // handlers hold the last sessions), and only then what those sessions
    // refer to.
    Options options;
    RequestLog log;
    // Holds a reference to the login pool below, which it doesn't use while
    // that is being made.
    ServerState context;
    // By loop: what its sessions share (see ~Impl).
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;  // until stop()
    LoginQueue logins;
    RequestPool requests;
    // By loop: the lines it logs in a turn, written at the turn's end.
    std::vector<std::unique_ptr<RequestLog::Turn>> turns;
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::endpoint next_peer;  // the address of the connection the acceptor waits for
    asio::steady_timer retry_timer;
    std::vector<std::thread> threads;
    bool stopped = false;
};

Server::Server(const Options& options, Backend& backend, std::ostream& log)
    : impl_(std::make_unique<Impl>(options, backend, log)) {}

Server::~Server() { stop(); }

std::uint16_t Server::start() {
    asio::ip::tcp::resolver resolver(*impl_->contexts.front());
    auto results = resolver.resolve(impl_->options.host, std::to_string(impl_->options.port),
                                    asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service);
    asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    // Accepted sockets take these from the listener on Linux (see Session::begin).
    acceptor.set_option(asio::ip::tcp::no_delay(true));
    acceptor.set_option(asio::socket_base::keep_alive(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // A connection reset before it was taken is told to the accept's
    // handler, which goes on to the next (see Impl::accept); the listener
    // is non-blocking for the accepts of a busy turn (Impl::take_waiting).
    acceptor.set_option(asio::socket_base::enable_connection_aborted(true));
    acceptor.non_blocking(true);
    std::uint16_t port = acceptor.local_endpoint().port();
    asio::post(*impl_->contexts.front(), [impl = impl_.get()] { impl->accept(impl->loop_for_next()); });
    for (std::size_t i = 0; i < impl_->contexts.size(); ++i) {
        impl_->threads.emplace_back([loop = impl_->contexts[i].get(), turn = impl_->turns[i].get()] {
            turn->attach();
            loop->run();
        });
    }
    return port;
}

void Server::stop() {
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->context.stopping = true;
    asio::post(*impl_->contexts.front(), [impl = impl_.get()] {
        asio::error_code ignored;
        impl->acceptor.close(ignored);
        impl->retry_timer.cancel();
    });
    // Closes every session, and every one accepted from now on as it starts.
    impl_->context.close_all();
    // Password checks already running finish; their answers go nowhere.
    impl_->logins.stop();
    // Requests running finish (a wait for another connection ends, as every
    // connection is closed); their answers go to closed sockets.
    impl_->requests.stop();
    // The sessions end as their closed sockets' handlers run, after the
    // batch each may be running (its results are on disk before it returns);
    // give them a few seconds, then stop whatever is left.
    for (int i = 0; i < 500 && impl_->context.connections.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl_->busy.clear();
    for (auto& loop : impl_->contexts) loop->stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    // What the loops logged in their last turns.
    for (auto& turn : impl_->turns) turn->close();
}

std::size_t Server::queued_logins() const { return impl_->logins.waiting(); }

std::size_t raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

int serve(const Options& options, Backend& backend, const std::function<bool()>& also) {
#if defined(__GLIBC__)
    // Large blocks (a request's text, its tokens, a prepared statement)
    // straight from the system, and back to it when freed. Left to itself,
    // glibc raises this threshold after the first such block is freed and
    // keeps every later one in its arenas, so that a burst of large
    // requests would leave the process as large as at its peak.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    // The signals are taken by sigwait below; every server thread inherits
    // the mask, so no handler ever runs in the middle of an answer.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

    int rc = 0;
    {
        Server server(options, backend, std::cerr);
        std::uint16_t port = 0;
        try {
            port = server.start();
        } catch (const std::system_error& e) {
            std::cerr << "messim: cannot listen on " << options.host << ":" << options.port << ": " << e.what()
                      << std::endl;
            rc = 1;
        }
        if (rc == 0) {
            std::cout << "messim listening on " << options.host << ":" << port << std::endl;
            if (also && !also()) rc = 1;
        }
        if (rc == 0) {
            int signal_number = 0;
            sigwait(&stop_signals, &signal_number);
            std::cerr << "messim: " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
        }
        server.stop();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc;
}

}  // namespace messim::server
