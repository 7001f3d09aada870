// What the server tells an observer of its sessions as they go: a login, each
// answered request, the end of a logged-in connection. The server only
// publishes; it never reads anything back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "backend.h"

namespace messim::server {

// A session that has logged in.
struct SessionLogin {
    std::string peer;         // "127.0.0.1:53412"
    std::string login;        // the user name
    std::string database;
    std::string tds_version;  // as agreed, e.g. "7.4"
    std::string driver;       // LOGIN7's library name, e.g. "DB-Library"
    std::string host_name;    // LOGIN7's: the client machine's name, as it says
    std::string app_name;     // LOGIN7's: the client program's name, as it says
    std::uint32_t client_pid = 0;  // LOGIN7's: the client's process id, as it says
};

// Called on the session's own event-loop thread, in the middle of serving it:
// an observer takes a lock briefly at most, does no I/O, and never calls into
// the server. `session` tells one live session from another; a number may be
// used again after dropped().
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    virtual void logged_in(std::uintptr_t session, const SessionLogin& login) = 0;
    // A request's reply has been handed to the socket (or the connection
    // dropped by a fault after it): its calls, its messages, how long it took.
    virtual void answered(std::uintptr_t session, const BatchReply& reply,
                          std::chrono::steady_clock::duration took) = 0;
    virtual void dropped(std::uintptr_t session) = 0;
};

}  // namespace messim::server
