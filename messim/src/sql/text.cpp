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
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    std::optional<std::string> convert(std::string_view in) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset any state a failed call left
        std::string out(in.size() * 4 + 16, '\0');
        char* src = const_cast<char*>(in.data());
        std::size_t src_left = in.size();
        char* dst = out.data();
        std::size_t dst_left = out.size();
        while (src_left > 0) {
            std::size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
            if (r == static_cast<std::size_t>(-1)) {
                if (errno == E2BIG) {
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
    thread_local Converter converter("UTF-8", "UTF-16LE");
    return converter.convert(bytes);
}

namespace {
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}
}  // namespace

std::string truncate_text(std::string_view utf8, std::size_t count, bool gbk_bytes) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t n = std::min(sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        std::size_t width = (gbk_bytes && n > 1) ? 2 : 1;
        if (used + width > count) break;
        used += width;
        i += n;
    }
    return std::string(utf8.substr(0, i));
}

std::size_t text_length(std::string_view utf8, bool gbk_bytes) {
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t n = std::min(sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
        length += (gbk_bytes && n > 1) ? 2 : 1;
        i += n;
    }
    return length;
}

}  // namespace messim::sql
