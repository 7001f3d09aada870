// The request log: whole lines, one writer at a time, no secrets. A line
// logged on an event loop's thread is kept until the loop's turn ends and
// then written with the others of that turn, in one write.
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace messim::server {

class RequestLog {
public:
    explicit RequestLog(std::ostream& out) : out_(out) {}
    // One line (a newline is added), prefixed with the UTC time of the
    // call: kept in the calling thread's Turn when it has one, else written
    // at once.
    void line(std::string_view text);

    // The lines one event loop logs during one turn, written together when
    // the turn ends. Used on the loop's thread only, except close().
    class Turn {
    public:
        // `schedule` is called at a turn's first line and must make end()
        // run once the handlers ready now have run (a post to the loop).
        Turn(RequestLog& log, std::function<void()> schedule) : log_(log), schedule_(std::move(schedule)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Sends this thread's lines to this turn from now on.
        void attach();
        // The calling thread's turn, or null.
        static Turn* current();
        bool pending() const { return !text_.empty(); }
        // Runs `after` once the lines kept now are written: an answer goes
        // out after the lines that tell of it, so that whoever reads the
        // log after an answer finds them.
        void after_written(std::function<void()> after);
        // Writes the lines kept, then runs what waited for them.
        void end();
        // After the loop has stopped: writes what is kept, drops the rest.
        void close();

    private:
        friend class RequestLog;
        RequestLog& log_;
        std::function<void()> schedule_;
        std::string text_;
        bool scheduled_ = false;
        std::vector<std::function<void()>> waiting_;
    };

private:
    // Appends the stamp, `text` and a newline.
    static void append_line(std::string& out, std::string_view text);
    void write(std::string_view whole);

    std::mutex mutex_;
    std::ostream& out_;
};

// Text made safe for one log line: control characters, backslashes and
// double quotes escaped, so that a value can't forge or split a line.
std::string printable(std::string_view text);
// The same, appended to `out`.
void append_printable(std::string& out, std::string_view text);

}  // namespace messim::server
