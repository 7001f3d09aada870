/*
 * Cuts a client's byte stream into whole messages and frames outgoing messages as packets. feed()
 * accepts chunks of any size, gathers a packet when it arrives in pieces, and passes each complete
 * one to take_packet(), which joins bodies until the end-of-message bit. MessageWriter does the
 * reverse: write() fills an open packet, cut() completes its header once the length is known, and
 * take() hands over what has been cut. finish() must come last, as it marks the final packet.
 */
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
    // The length includes the header, so a smaller one is refused here; otherwise the body size
    // computed in take_packet() would wrap below zero.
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
        // Takes no more than the current goal, so bytes of the next packet stay in `data` for the
        // next round. A 20-byte packet arriving as 12 and 8 bytes is stored as 8 (the header), 4,
        // and then 8.
        std::size_t n = std::min(size, want - partial_packet_.size());
        partial_packet_.insert(partial_packet_.end(), data, data + n);
        data += n;
        size -= n;
        // The size equals the header's just once per packet, so the announced length is checked
        // before any of the body is gathered.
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
        // An attention may interrupt a message that is still arriving: the unfinished message is
        // dropped without being delivered, and the block below starts the attention as a new one.
        in_message_ = false;
        current_.payload.clear();
    }
    if (!in_message_) {
        current_ = ClientMessage{};
        current_.type = type;
        // Only the first packet's bits count, and only for the requests
        // that may carry them.
        if (type == PacketType::SqlBatch || type == PacketType::Rpc || type == PacketType::TransactionManager) {
            // If both reset bits are set, the full session reset wins.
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
    // With a limit of 100, 80 bytes held and 40 arriving, the message becomes oversized:
    // discarded_ starts at 80 and rises to 120 below. It counts the whole message, which is why
    // the cut-off is the sum of both limits.
    if (!current_.oversized && current_.payload.size() + body > limits_.max_message) {
        current_.oversized = true;
        discarded_ = current_.payload.size();
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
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
        // An oversized message is delivered too, with an empty payload and its flag set, so that
        // the caller can answer it. One whose last packet carries the ignore bit is dropped.
        if (!(status & kStatusIgnore)) out.push_back(std::move(current_));
        current_ = ClientMessage{};
    }
}

MessageWriter::MessageWriter(std::size_t packet_size, PacketType type, std::uint16_t spid)
    : packet_size_(std::clamp(packet_size, kMinPacketSize, kMaxPacketSize)), type_(type), spid_(spid) {}

void MessageWriter::write(const std::uint8_t* data, std::size_t size) {
    // A full packet is cut only when more bytes follow it, so that finish()
    // always has a packet to mark EOM on without sending an empty one.
    std::size_t body = packet_size_ - kHeaderSize;
    while (size > 0) {
        if (!open_) {
            // Reserves a full packet at most, and less for a short message, so small answers don't
            // each cost a whole packet of memory.
            if (packets_.capacity() == 0) packets_.reserve(std::min(packet_size_, kHeaderSize + size));
            open();
        }
        std::size_t held = packets_.size() - open_at_ - kHeaderSize;
        // With 4096-byte packets a body holds 4088 bytes. Writing 5000 fills one packet, cuts it
        // when the other 912 still wait, and leaves those in a second, open packet.
        if (held == body) {
            cut(false);
            continue;
        }
        std::size_t n = std::min(size, body - held);
        packets_.insert(packets_.end(), data, data + n);
        data += n;
        size -= n;
    }
}

void MessageWriter::flush() {
    // Ends the current packet early, without the end-of-message bit, so that take() can hand it
    // over; the message goes on in a new packet.
    if (open_) cut(false);
}

void MessageWriter::finish() {
    if (finished_) return;
    // Nothing is open when nothing was written or flush() came just before; a packet of just a
    // header then carries the end-of-message bit.
    if (!open_) open();
    cut(true);
    finished_ = true;
}

Bytes MessageWriter::take() {
    Bytes out;
    out.swap(packets_);
    if (open_) {
        // The packet being filled stays.
        packets_.assign(out.begin() + static_cast<std::ptrdiff_t>(open_at_), out.end());
        out.resize(open_at_);
        open_at_ = 0;
    }
    return out;
}

void MessageWriter::open() {
    open_at_ = packets_.size();
    // Leaves room for the header, which cut() fills in when the length is known.
    packets_.resize(open_at_ + kHeaderSize);
    open_ = true;
}

void MessageWriter::cut(bool eom) {
    // Counts the header as well, and is written high byte first, the way packet_length() reads it.
    std::size_t length = packets_.size() - open_at_;
    std::uint8_t* header = packets_.data() + open_at_;
    header[0] = static_cast<std::uint8_t>(type_);
    header[1] = eom ? kStatusEom : 0;
    header[2] = static_cast<std::uint8_t>(length >> 8);
    header[3] = static_cast<std::uint8_t>(length);
    header[4] = static_cast<std::uint8_t>(spid_ >> 8);
    header[5] = static_cast<std::uint8_t>(spid_);
    header[6] = packet_id_++;
    header[7] = 0;
    open_ = false;
}

Bytes frame_message(PacketType type, const Bytes& payload, std::size_t packet_size) {
    MessageWriter writer(packet_size, type);
    writer.write(payload);
    writer.finish();
    return writer.take();
}

}  // namespace messim::protocol
