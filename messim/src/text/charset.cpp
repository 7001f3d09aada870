#include "text/charset.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "text/utf8.h"

namespace messim::text {
namespace {

// One iconv descriptor per thread and direction, opened on first use.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in`; on an invalid or unconvertible sequence calls
    // `bad(out, in_pos)` which appends a replacement and returns how many
    // input bytes to skip, or 0 to give up (then nullopt).
    template <typename Bad>
    std::optional<std::string> run(std::string_view in, Bad&& bad) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // `out` only ever doubles, and a replacement is appended in place, so
        // input full of bad sequences still converts in linear time.
        std::string out(in.size() * 2 + 16, '\0');
        std::size_t used = 0;
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        while (src_left > 0) {
            char* dst = out.data() + used;
            std::size_t dst_left = out.size() - used;
            std::size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
            used = out.size() - dst_left;
            if (rc != static_cast<std::size_t>(-1)) break;
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ, or EINVAL for a sequence cut short at the end.
            std::string replacement;
            std::size_t skip = bad(replacement, static_cast<std::size_t>(src - in.data()));
            if (skip == 0) return std::nullopt;
            skip = std::min(skip, src_left);
            src += skip;
            src_left -= skip;
            while (out.size() - used < replacement.size()) out.resize(out.size() * 2);
            out.replace(used, replacement.size(), replacement);
            used += replacement.size();
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

Converter& to_ucs2() { thread_local Converter c("UTF-16LE", "UTF-8"); return c; }
// Code page 936: GBK with the euro sign at 0x80, as glibc's GBK has it.
Converter& to_gbk() { thread_local Converter c("CP936", "UTF-8"); return c; }
Converter& from_gbk() { thread_local Converter c("UTF-8", "CP936"); return c; }

// Writes the UTF-8 of `c` at `out` (a lone surrogate in its three-byte
// form); returns its end.
char* put_utf8(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// UTF-16LE of an even length, done directly: pairs become four-byte
// sequences, lone surrogates their three-byte forms, so that every unit a
// client sent comes back as it was.
std::string units_to_utf8(const std::uint8_t* data, std::size_t size) {
    std::string out(size + size / 2, '\0');  // three bytes at most for each unit of two, four for two units
    char* end = out.data();
    auto unit = [&](std::size_t i) { return static_cast<char32_t>(data[i] | (data[i + 1] << 8)); };
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        // Protocol strings and SQL text are mostly ASCII: four such units
        // at a time take one test.
        while (i + 8 <= size) {
            std::uint64_t four;
            std::memcpy(&four, data + i, sizeof four);
            // Each unit's high byte and the low byte's top bit.
            constexpr std::uint64_t kNotAscii =
                std::endian::native == std::endian::little ? 0xFF80FF80FF80FF80ull : 0x80FF80FF80FF80FFull;
            if ((four & kNotAscii) != 0) break;
            end[0] = static_cast<char>(data[i]);
            end[1] = static_cast<char>(data[i + 2]);
            end[2] = static_cast<char>(data[i + 4]);
            end[3] = static_cast<char>(data[i + 6]);
            end += 4;
            i += 8;
        }
        if (i + 1 >= size) break;
        if (data[i + 1] == 0 && data[i] < 0x80) {
            *end++ = static_cast<char>(data[i]);
            continue;
        }
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < size) {
            char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        end = put_utf8(end, c);
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

// Well-formed UTF-8 (lone surrogates in their three-byte form allowed) to
// UTF-16LE, appended to `out` directly; false for anything broken or
// overlong, which goes through iconv, which also decides the replacements
// (`out` then holds a part of the text past its old end).
bool units_from_utf8(std::string_view utf8, Bytes& out) {
    // No sequence gives more than two bytes of UTF-16 for each of its bytes.
    std::size_t start = out.size();
    out.resize(start + 2 * utf8.size());
    std::uint8_t* put_at = out.data() + start;
    auto continuation = [&](std::size_t i) {
        return i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80;
    };
    auto put = [&](char32_t unit) {
        *put_at++ = static_cast<std::uint8_t>(unit & 0xFF);
        *put_at++ = static_cast<std::uint8_t>(unit >> 8);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        // ASCII runs, eight bytes at a time.
        while (i + 8 <= utf8.size()) {
            std::uint64_t eight;
            std::memcpy(&eight, utf8.data() + i, sizeof eight);
            if ((eight & 0x8080808080808080ull) != 0) break;
            for (int k = 0; k < 8; ++k) {
                put_at[2 * k] = static_cast<std::uint8_t>(utf8[i + static_cast<std::size_t>(k)]);
                put_at[2 * k + 1] = 0;
            }
            put_at += 16;
            i += 8;
        }
        if (i >= utf8.size()) break;
        auto lead = static_cast<unsigned char>(utf8[i]);
        char32_t c;
        if (lead < 0x80) {
            c = lead;
            i += 1;
        } else if (lead >= 0xC2 && lead < 0xE0 && continuation(i + 1)) {
            c = static_cast<char32_t>(((lead & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
            i += 2;
        } else if (lead >= 0xE0 && lead < 0xF0 && continuation(i + 1) && continuation(i + 2)) {
            c = static_cast<char32_t>(((lead & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F));
            if (c < 0x800) return false;  // overlong
            i += 3;
        } else if (lead >= 0xF0 && lead < 0xF5 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
            c = static_cast<char32_t>(((lead & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) |
                                      ((utf8[i + 2] & 0x3F) << 6) | (utf8[i + 3] & 0x3F));
            if (c < 0x10000 || c > 0x10FFFF) return false;
            i += 4;
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
            continue;
        } else {
            return false;
        }
        put(c);
    }
    out.resize(static_cast<std::size_t>(put_at - out.data()));
    return true;
}

}  // namespace

std::string ucs2_to_utf8(const std::uint8_t* data, std::size_t size) {
    std::string out = units_to_utf8(data, size);
    if (size % 2 != 0) out += "\xEF\xBF\xBD";
    return out;
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    return units_to_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::size_t append_ucs2(std::string_view utf8, Bytes& out) {
    std::size_t start = out.size();
    if (!units_from_utf8(utf8, out)) {
        out.resize(start);
        auto converted = to_ucs2().run(utf8, [&](std::string& o, std::size_t at) {
            o += "\xFD\xFF";
            return utf8_sequence_length(static_cast<unsigned char>(utf8[at]));
        });
        out.insert(out.end(), converted->begin(), converted->end());
    }
    return (out.size() - start) / 2;
}

Bytes utf8_to_ucs2(std::string_view utf8) {
    Bytes out;
    append_ucs2(utf8, out);
    return out;
}

std::string utf8_to_gbk(std::string_view utf8) {
    auto out = to_gbk().run(utf8, [&](std::string& o, std::size_t at) {
        std::size_t n = utf8_sequence_length(static_cast<unsigned char>(utf8[at]));
        // A valid sequence that GBK lacks is skipped whole; a broken one byte by byte.
        for (std::size_t i = 1; i < n; ++i) {
            if (at + i >= utf8.size() || (static_cast<unsigned char>(utf8[at + i]) & 0xC0) != 0x80) {
                o += '?';
                return std::size_t{1};
            }
        }
        // A character past U+FFFF is a pair of UTF-16 units, each a '?'.
        o += n == 4 ? "??" : "?";
        return n;
    });
    return *out;
}

std::optional<std::string> gbk_to_utf8(std::string_view gbk) {
    return from_gbk().run(gbk, [](std::string&, std::size_t) { return std::size_t{0}; });
}

}  // namespace messim::text
