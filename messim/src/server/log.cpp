#include "server/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace messim::server {

void RequestLog::line(std::string_view text) {
    auto now = std::chrono::system_clock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    long long second = static_cast<long long>(millis / 1000);
    // The stamp's text up to the seconds, made once per second per thread.
    thread_local long long stamp_second = -1;
    thread_local char stamp[32] = {};
    if (second != stamp_second) {
        std::time_t seconds = static_cast<std::time_t>(second);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        stamp_second = second;
    }
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ ", static_cast<int>(millis % 1000));
    std::string whole;
    whole.reserve(text.size() + 32);
    whole += stamp;
    whole += fraction;
    whole += text;
    whole += '\n';
    // Only the writing is one thread at a time.
    std::lock_guard lock(mutex_);
    out_.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out_.flush();
}

void append_printable(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_printable(out, text);
    return out;
}

}  // namespace messim::server
