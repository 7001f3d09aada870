// The request log: whole lines, one writer at a time, no secrets.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace messim::server {

class RequestLog {
public:
    explicit RequestLog(std::ostream& out) : out_(out) {}
    // Writes one line (a newline is added), prefixed with the UTC time.
    void line(std::string_view text);

private:
    std::mutex mutex_;
    std::ostream& out_;
};

// Text made safe for one log line: control characters, backslashes and
// double quotes escaped, so that a value can't forge or split a line.
std::string printable(std::string_view text);
// The same, appended to `out`.
void append_printable(std::string& out, std::string_view text);

}  // namespace messim::server
