// Little helpers to write and read the fixed-width integers of TDS.
// Reading is bounds-checked: a short or malformed buffer raises
// ProtocolError, never reads past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace messim::protocol {

using Bytes = std::vector<std::uint8_t>;

// Input that breaks the protocol. The text is for the log, never sent as is.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Appends to a vector the caller owns and must keep alive, since the writer holds just a reference
// to it.
class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16le(std::uint16_t v) { put_le(v, 2); }
    void u32le(std::uint32_t v) { put_le(v, 4); }
    void u64le(std::uint64_t v) { put_le(v, 8); }
    void u16be(std::uint16_t v) { put_be(v, 2); }
    void u32be(std::uint32_t v) { put_be(v, 4); }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    void raw(const Bytes& data) { out_.insert(out_.end(), data.begin(), data.end()); }
    void raw(std::string_view data) { raw(data.data(), data.size()); }

    // Counts the whole buffer, including bytes that were there before this writer, so the size
    // taken just before a placeholder is written is the index patch_u16le() expects.
    std::size_t size() const { return out_.size(); }
    Bytes& bytes() { return out_; }
    // Overwrites two bytes written earlier, for lengths known only at the end.
    void patch_u16le(std::size_t at, std::uint16_t v) {
        // Low byte first, matching u16le(). Both `at` and `at + 1` must lie inside what is already
        // written.
        out_[at] = static_cast<std::uint8_t>(v);
        out_[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }

private:
    void put_le(std::uint64_t v, int n) {
        // The lowest byte goes first: 0x1234 with n = 2 is shifted by 0, then by 8, and comes out
        // as 34 12.
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void put_be(std::uint64_t v, int n) {
        // The same shifts from the highest down, so 0x1234 comes out as 12 34.
        for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    Bytes& out_;
};

// Walks a buffer it doesn't own from front to back. Each read passes need() before pos_ moves, so
// pos_ never exceeds size_ and a read that throws consumes nothing. The pointer take() returns
// leads into the caller's buffer and is good for as long as that buffer is.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit ByteReader(const Bytes& data) : ByteReader(data.data(), data.size()) {}

    std::size_t remaining() const { return size_ - pos_; }
    std::size_t position() const { return pos_; }

    std::uint8_t u8() { need(1); return data_[pos_++]; }
    std::uint16_t u16le() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32le() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64le() { return le(8); }
    std::uint16_t u16be() { return static_cast<std::uint16_t>(be(2)); }
    std::uint32_t u32be() { return static_cast<std::uint32_t>(be(4)); }
    const std::uint8_t* take(std::size_t n) {
        need(n);
        const std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    void skip(std::size_t n) { take(n); }

private:
    void need(std::size_t n) const {
        // Compared with what is left rather than as pos_ + n > size_, whose sum could wrap for a
        // huge n.
        if (n > size_ - pos_) throw ProtocolError("message ends too early");
    }
    std::uint64_t le(int n) {
        const std::uint8_t* p = take(static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        // Starts at the last byte, the most significant one: 34 12 gives 0x12, then 0x1234.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }
    std::uint64_t be(int n) {
        const std::uint8_t* p = take(static_cast<std::size_t>(n));
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace messim::protocol
