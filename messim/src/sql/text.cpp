/*
 * Decodes code page 936 and UTF-16LE into UTF-8, and measures or cuts UTF-8 text in SQL Server's
 * units. GBK goes through iconv, while UTF-16 is decoded by hand so that lone surrogates survive.
 * Cutting and measuring share sequence_length and width, so their counts agree, and width knows
 * the three-byte surrogates that the decoder and a cut can produce.
 */
#include <algorithm>
#include <cerrno>
#include <iconv.h>

#include "sql/text.h"

namespace messim::sql {
namespace {

// One converter per thread and direction: iconv_t keeps state and is not
// safe to share.
class Converter {
public:
    // iconv_open takes the target first. A failure is not reported here; the handle stays -1 and
    // each convert call returns nullopt.
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    // A copy would close the same handle twice.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    std::optional<std::string> convert(std::string_view in) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset any state a failed call left
        // Four bytes per input byte is ample for CP936, where the single byte 0x80 grows to three;
        // the loop still copes if the space runs out.
        std::string out(in.size() * 4 + 16, '\0');
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        char* dst = out.data();
        std::size_t dst_left = out.size();
        while (src_left > 0) {
            std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            if (r == static_cast<std::size_t>(-1)) {
                if (errno == E2BIG) {
                    // Resizing may move the buffer, so the write position is saved as an offset
                    // and rebuilt. iconv has already advanced src and src_left, so the next pass
                    // resumes where it stopped.
                    std::size_t used = static_cast<std::size_t>(dst - out.data());
                    out.resize(out.size() * 2);
                    dst = out.data() + used;
                    dst_left = out.size() - used;
                    continue;
                }
                return std::nullopt;  // EILSEQ or EINVAL: not valid in the source code page
            }
        }
        out.resize(static_cast<std::size_t>(dst - out.data()));
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::optional<std::string> gbk_to_utf8(std::string_view gbk) {
    // CP936 is Windows' code page 936, which adds 0x80 (the euro sign) to GBK.
    thread_local Converter converter("UTF-8", "CP936");
    return converter.convert(gbk);
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    auto unit = [&](std::size_t i) {
        // Low byte first: 3D D8 gives 0xD83D. The unsigned casts stop a high byte from
        // sign-extending over the other.
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    std::string out;
    // One two-byte unit needs at most three bytes and a pair needs four, so this is enough without
    // growing.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unit(i);
        // Only a high surrogate directly followed by a low one is joined: D83D DE00 gives 0x10000
        // + 0xF400 + 0x200 = 0x1F600. Otherwise the next unit is decoded on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 2 < bytes.size()) {
            char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {  // a lone surrogate too, in its three-byte form
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {
// A stray continuation byte or invalid lead counts as 1, never 0, so the loops that step by this
// length always advance.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// How much of the count one character of `n` UTF-8 bytes starting at
// `lead` takes: UTF-16 units, or GBK bytes.
std::size_t width(const char* lead, std::size_t n, bool gbk_bytes) {
    // Four UTF-8 bytes mean a character past U+FFFF, which takes a surrogate pair.
    if (!gbk_bytes) return n == 4 ? 2 : 1;
    if (n == 1) return 1;
    // A lone surrogate (ED A0..BF) becomes one '?'.
    bool surrogate = n == 3 && static_cast<unsigned char>(lead[0]) == 0xED && static_cast<unsigned char>(lead[1]) >= 0xA0;
    return surrogate ? 1 : 2;
}

// The high surrogate of a four-byte UTF-8 sequence, in its three-byte form.
std::string high_surrogate(std::string_view four) {
    // For U+1F600, 0xF600 >> 10 is 0x3D, so the high surrogate is D83D, written ED A0 BD.
    char32_t c = (static_cast<char32_t>(four[0] & 0x07) << 18) | (static_cast<char32_t>(four[1] & 0x3F) << 12) |
                 (static_cast<char32_t>(four[2] & 0x3F) << 6) | static_cast<char32_t>(four[3] & 0x3F);
    char32_t high = 0xD800 + ((c - 0x10000) >> 10);
    return {static_cast<char>(0xE0 | (high >> 12)), static_cast<char>(0x80 | ((high >> 6) & 0x3F)),
            static_cast<char>(0x80 | (high & 0x3F))};
}
}  // namespace

std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // The minimum keeps a sequence cut off at the end of the text from being read past it.
        std::size_t n = std::min(sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        std::size_t w = width(utf8.data() + i, n, gbk_bytes);
        if (used + w > count) {
            // With "a" and U+1F600, a count of 2 has one unit left for a character of two, so "a"
            // and the high surrogate are kept. In GBK bytes a character that does not fit is
            // dropped whole, and the result may be one short of count.
            if (!gbk_bytes && n == 4 && used + 1 == count) return std::string(utf8.substr(0, i)) + high_surrogate(utf8.substr(i, 4));
            break;
        }
        used += w;
        i += n;
    }
    return std::string(utf8.substr(0, i));
}

// Must step exactly as truncate_text does, or a text cut to a count could measure longer than it.
std::size_t text_length(std::string_view utf8, bool gbk_bytes) {
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t n = std::min(sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        length += width(utf8.data() + i, n, gbk_bytes);
        i += n;
    }
    return length;
}

}  // namespace messim::sql
