#include "server/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>

namespace messim::server {
namespace {

thread_local RequestLog::Turn* this_threads_turn = nullptr;

void append_digits(std::string& out, unsigned value, int width) {
    char digits[10];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

// The descriptor of standard error when `out` is std::cerr and that is a
// regular file opened for appending, else -1. Appends to a regular file
// don't interleave: the kernel writes each at the file's end under the
// file's own lock, so threads writing whole lines there need no lock of
// their own (a pipe or a terminal splits large writes, and keeps the mutex).
int appending_file(const std::ostream& out) {
    if (&out != &std::cerr) return -1;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) == 0) return -1;
    return STDERR_FILENO;
}

}  // namespace

RequestLog::RequestLog(std::ostream& out) : out_(out), append_fd_(appending_file(out)) {}

void RequestLog::append_line(std::string& out, std::string_view text) {
    auto now = std::chrono::system_clock::now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    long long second = static_cast<long long>(millis / 1000);
    // The stamp's text up to the seconds, made once per second per thread.
    thread_local long long stamp_second = -1;
    thread_local char stamp[32] = {};
    thread_local std::size_t stamp_size = 0;
    if (second != stamp_second) {
        std::time_t seconds = static_cast<std::time_t>(second);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        stamp_size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
        stamp_second = second;
    }
    out.append(stamp, stamp_size);
    out += '.';
    append_digits(out, static_cast<unsigned>(millis % 1000), 3);
    out += "Z ";
    out += text;
    out += '\n';
}

void RequestLog::line(std::string_view text) {
    if (Turn* turn = this_threads_turn; turn && &turn->log_ == this) {
        append_line(turn->text_, text);
        if (!turn->scheduled_ && turn->holds_ == 0) {
            turn->scheduled_ = true;
            turn->schedule_();
        }
        return;
    }
    std::string whole;
    whole.reserve(text.size() + 32);
    append_line(whole, text);
    write(whole);
}

void RequestLog::write(std::string_view whole) {
    if (append_fd_ >= 0) {
        // std::cerr holds nothing back (it is unit-buffered over unbuffered
        // stdio), so lines written here keep their order with its own.
        while (!whole.empty()) {
            ssize_t n = ::write(append_fd_, whole.data(), whole.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // as a stream that has failed: the line is lost
            whole.remove_prefix(static_cast<std::size_t>(n));
        }
        return;
    }
    // Only the writing is one thread at a time; a turn's lines stay together.
    std::lock_guard lock(mutex_);
    out_.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    out_.flush();
}

void RequestLog::Turn::attach() { this_threads_turn = this; }

RequestLog::Turn* RequestLog::Turn::current() { return this_threads_turn; }

void RequestLog::Turn::flush() {
    if (text_.empty()) return;
    log_.write(text_);
    text_.clear();
    // A turn's text is a few lines; one that grew large is let go.
    if (text_.capacity() > 64 * 1024) std::string().swap(text_);
}

void RequestLog::Turn::end() {
    scheduled_ = false;
    flush();
}

void RequestLog::Turn::close() {
    flush();
    scheduled_ = false;
    holds_ = 0;
    if (this_threads_turn == this) this_threads_turn = nullptr;
}

RequestLog::Turn::Hold::Hold() : turn_(this_threads_turn) {
    if (turn_) ++turn_->holds_;
}

RequestLog::Turn::Hold::~Hold() {
    // Lines that no answer has taken out yet go now, still on this turn.
    if (turn_ && --turn_->holds_ == 0) turn_->flush();
}

namespace {

// Bytes that a log line carries as they are.
bool plain_byte(unsigned char c) { return c >= 0x20 && c != 0x7F && c != '\\' && c != '"'; }

// Whether all eight bytes of `word` are plain, tested together: a byte
// below 0x20 (bytes from 0x80 up are plain), or equal to DEL, a backslash
// or a quote, sets its high bit in the test.
bool plain_word(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHighs;
    return (below_space | zero_byte(word ^ (0x7F * kOnes)) | zero_byte(word ^ ('\\' * kOnes)) |
            zero_byte(word ^ ('"' * kOnes))) == 0;
}

}  // namespace

void append_printable(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // The plain run up to the next byte to escape goes in one piece.
        const char* run = p;
        for (std::uint64_t word; end - p >= 8 && (std::memcpy(&word, p, 8), plain_word(word));) p += 8;
        while (p != end && plain_byte(static_cast<unsigned char>(*p))) ++p;
        if (p != run) out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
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
