#include "protocol/packet.h"

#include <algorithm>
#include <string>

namespace messim::protocol {
namespace {

bool known_client_type(std::uint8_t type) {
    switch (static_cast<PacketType>(type)) {
    case PacketType::SqlBatch:
    case PacketType::PreTds7Login:
    case PacketType::Rpc:
    case PacketType::Attention:
    case PacketType::BulkLoad:
    case PacketType::FedAuthToken:
    case PacketType::TransactionManager:
    case PacketType::Login7:
    case PacketType::Sspi:
    case PacketType::PreLogin:
        return true;
    default:
        return false;
    }
}

std::size_t packet_length(const std::uint8_t* header) {
    return (static_cast<std::size_t>(header[2]) << 8) | header[3];
}

void check_header(const std::uint8_t* header, std::size_t max_packet) {
    std::size_t length = packet_length(header);
    if (!known_client_type(header[0])) throw ProtocolError("unknown packet type " + std::to_string(header[0]));
    if (length < kHeaderSize || length > max_packet) {
        throw ProtocolError("packet length " + std::to_string(length) + " out of range");
    }
}

}  // namespace

void MessageAssembler::feed(const std::uint8_t* data, std::size_t size, std::vector<ClientMessage>& out) {
    while (size > 0) {
        // A whole packet in what arrived is taken where it lies.
        if (partial_packet_.empty() && size >= kHeaderSize) {
            check_header(data, limits_.max_packet);
            std::size_t length = packet_length(data);
            if (size >= length) {
                take_packet(data, length, out);
                data += length;
                size -= length;
                continue;
            }
        }
        // Complete the header first, then the packet it announces.
        std::size_t want = kHeaderSize;
        if (partial_packet_.size() >= kHeaderSize) {
            want = (static_cast<std::size_t>(partial_packet_[2]) << 8) | partial_packet_[3];
        }
        std::size_t n = std::min(size, want - partial_packet_.size());
        partial_packet_.insert(partial_packet_.end(), data, data + n);
        data += n;
        size -= n;
        if (partial_packet_.size() == kHeaderSize) check_header(partial_packet_.data(), limits_.max_packet);
        if (partial_packet_.size() >= kHeaderSize) {
            std::size_t length = (static_cast<std::size_t>(partial_packet_[2]) << 8) | partial_packet_[3];
            if (partial_packet_.size() == length) {
                take_packet(partial_packet_.data(), partial_packet_.size(), out);
                partial_packet_.clear();
            }
        }
    }
}

void MessageAssembler::take_packet(const std::uint8_t* packet, std::size_t size, std::vector<ClientMessage>& out) {
    auto type = static_cast<PacketType>(packet[0]);
    std::uint8_t status = packet[1];
    if (in_message_ && type != current_.type) {
        if (type != PacketType::Attention) {
            throw ProtocolError("packet type changes inside a message");
        }
        in_message_ = false;
        current_.payload.clear();
    }
    if (!in_message_) {
        current_ = ClientMessage{};
        current_.type = type;
        // Only the first packet's bits count, and only for the requests
        // that may carry them.
        if (type == PacketType::SqlBatch || type == PacketType::Rpc || type == PacketType::TransactionManager) {
            if (status & kStatusResetConnection) {
                current_.reset = Reset::Session;
            } else if (status & kStatusResetConnectionSkipTran) {
                current_.reset = Reset::KeepingTransaction;
            }
        }
        discarded_ = 0;
        in_message_ = true;
    }
    std::size_t body = size - kHeaderSize;
    if (!current_.oversized && current_.payload.size() + body > limits_.max_message) {
        current_.oversized = true;
        discarded_ = current_.payload.size();
        Bytes().swap(current_.payload);
    }
    if (current_.oversized) {
        discarded_ += body;
        if (discarded_ > limits_.max_message + limits_.max_discarded) {
            throw MessageTooLarge("message larger than " + std::to_string(limits_.max_message) +
                                  " bytes goes on past " + std::to_string(discarded_) + " bytes");
        }
    } else {
        current_.payload.insert(current_.payload.end(), packet + kHeaderSize, packet + size);
    }
    if (status & kStatusEom) {
        in_message_ = false;
        if (!(status & kStatusIgnore)) out.push_back(std::move(current_));
        current_ = ClientMessage{};
    }
}

MessageWriter::MessageWriter(std::size_t packet_size, PacketType type, std::uint16_t spid)
    : packet_size_(std::clamp(packet_size, kMinPacketSize, kMaxPacketSize)), type_(type), spid_(spid) {}

void MessageWriter::write(const std::uint8_t* data, std::size_t size) {
    // At least one byte is always kept back, so that finish() has a packet
    // to mark EOM on without sending an empty one.
    std::size_t body = packet_size_ - kHeaderSize;
    if (pending_.size() + size <= body) {
        pending_.insert(pending_.end(), data, data + size);
        return;
    }
    std::size_t fill = body - pending_.size();
    pending_.insert(pending_.end(), data, data + fill);
    data += fill;
    size -= fill;
    cut(pending_.data(), body, false);
    pending_.clear();
    while (size > body) {
        cut(data, body, false);
        data += body;
        size -= body;
    }
    pending_.assign(data, data + size);
}

void MessageWriter::flush() {
    if (!pending_.empty()) cut(pending_.data(), pending_.size(), false);
    pending_.clear();
}

void MessageWriter::finish() {
    if (finished_) return;
    cut(pending_.data(), pending_.size(), true);
    pending_.clear();
    finished_ = true;
}

Bytes MessageWriter::take() {
    Bytes out;
    out.swap(packets_);
    return out;
}

void MessageWriter::cut(const std::uint8_t* payload, std::size_t payload_size, bool eom) {
    std::size_t length = payload_size + kHeaderSize;
    // Room for the whole packet at once, growing as a vector grows, so
    // that a long answer is copied a few times, not once a packet.
    if (packets_.capacity() - packets_.size() < length) {
        packets_.reserve(std::max(packets_.size() + length, 2 * packets_.capacity()));
    }
    ByteWriter w(packets_);
    w.u8(static_cast<std::uint8_t>(type_));
    w.u8(eom ? kStatusEom : 0);
    w.u16be(static_cast<std::uint16_t>(length));
    w.u16be(spid_);
    w.u8(packet_id_++);
    w.u8(0);
    w.raw(payload, payload_size);
}

Bytes frame_message(PacketType type, const Bytes& payload, std::size_t packet_size) {
    MessageWriter writer(packet_size, type);
    writer.write(payload);
    writer.finish();
    return writer.take();
}

}  // namespace messim::protocol
