// The line board: a web page of the line served beside TDS, on a thread and
// an event loop of its own, so that nothing it does holds up a station.
//   GET /            the page (board/page/board.html, built into the binary)
//   GET /state.json  the state document (report/state.h) with `stations`
//                    and `rates` (board/activity.h); ?limit=N results
//   GET /events      server-sent events: each data line one JSON object
//                    {"version", "sent_ms", "type", ...}
//   POST /control/fault, /control/clear   with `control` only: set or clear
//                    a fault (form fields as `messim fault set` takes them)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "board/activity.h"
#include "mesdb/store.h"

namespace messim::board {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free one
    // Serves the POSTs that set and clear faults, to requests that carry
    // the token (X-Board-Token).
    bool control = false;
    // How often the database is asked whether anything changed.
    std::chrono::milliseconds poll_interval{100};
};

// "HOST:PORT", "[V6]:PORT", ":PORT" or "PORT" (loopback then); throws
// std::invalid_argument for anything else.
void parse_address(const std::string& text, Options& options);

class Board {
public:
    // `store` and `activity` must outlive the board; `db_path` is the
    // store's file, watched for changes.
    Board(const Options& options, mesdb::Store& store, const std::string& db_path, Activity& activity);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Binds and starts the board's thread; returns the port bound. Throws
    // std::system_error when it can't listen.
    std::uint16_t start();
    // Closes every connection and joins the thread.
    void stop();
    // The control token (empty without `control`).
    const std::string& token() const;

    // The board's insides, shared by its connections (board.cpp).
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace messim::board
