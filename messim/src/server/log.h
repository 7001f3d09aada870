// The request log: whole lines, one writer at a time, no secrets. A line
// logged on an event loop's thread is kept in the loop's turn and written
// with the others kept there, in one write, before the next answer leaves
// that loop.
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace messim::server {

class RequestLog {
public:
    explicit RequestLog(std::ostream& out);
    // One line (a newline is added), prefixed with the UTC time of the
    // call: kept in the calling thread's Turn when it has one, else written
    // at once.
    void line(std::string_view text);

    // The lines one event loop logs during one turn, written together: by
    // the handler that logs them, before its answer goes out and at the
    // latest when it returns (see Hold), or else when the turn ends. Used on
    // the loop's thread only, except close().
    class Turn {
    public:
        // `schedule` is called at a turn's first line logged outside a Hold
        // and must make end() run once the handlers ready now have run (a
        // post to the loop).
        Turn(RequestLog& log, std::function<void()> schedule) : log_(log), schedule_(std::move(schedule)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Sends this thread's lines to this turn from now on.
        void attach();
        // The calling thread's turn, or null.
        static Turn* current();
        bool pending() const { return !text_.empty(); }
        // Writes the lines kept now: an answer goes out after the lines
        // that tell of it, so that whoever reads the log after an answer
        // finds them.
        void flush();
        // Writes the lines kept; what end() runs when scheduled.
        void end();
        // After the loop has stopped: writes what is kept.
        void close();

        // While one lives on a thread with a turn, a line logged there
        // schedules nothing: the handler that holds it writes its lines
        // before its answers (flush()) and, for those no answer followed,
        // when the last Hold goes. A handler that logs and answers then
        // costs the loop no extra turn.
        class Hold {
        public:
            Hold();
            ~Hold();
            Hold(const Hold&) = delete;
            Hold& operator=(const Hold&) = delete;

        private:
            Turn* turn_;
        };

    private:
        friend class RequestLog;
        RequestLog& log_;
        std::function<void()> schedule_;
        std::string text_;
        bool scheduled_ = false;
        int holds_ = 0;
    };

private:
    // Appends the stamp, `text` and a newline.
    static void append_line(std::string& out, std::string_view text);
    void write(std::string_view whole);

    std::mutex mutex_;
    std::ostream& out_;
    // The descriptor written without the mutex, or -1 (see the constructor).
    int append_fd_ = -1;
};

// Text made safe for one log line: control characters, backslashes and
// double quotes escaped, so that a value can't forge or split a line.
std::string printable(std::string_view text);
// The same, appended to `out`.
void append_printable(std::string& out, std::string_view text);

}  // namespace messim::server
