// TDS packet framing: every message travels as one or more packets, each
// with an 8-byte header (type, status, length in network order, SPID,
// packet id, window); the last packet of a message carries status EOM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/bytes.h"

namespace messim::protocol {

enum class PacketType : std::uint8_t {
    SqlBatch = 0x01,
    PreTds7Login = 0x02,
    Rpc = 0x03,
    TabularResult = 0x04,
    Attention = 0x06,
    BulkLoad = 0x07,
    FedAuthToken = 0x08,
    TransactionManager = 0x0E,
    Login7 = 0x10,
    Sspi = 0x11,
    PreLogin = 0x12,
};

inline constexpr std::uint8_t kStatusEom = 0x01;
inline constexpr std::uint8_t kStatusIgnore = 0x02;
inline constexpr std::uint8_t kStatusResetConnection = 0x08;
inline constexpr std::uint8_t kStatusResetConnectionSkipTran = 0x10;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMinPacketSize = 512;
inline constexpr std::size_t kMaxPacketSize = 32767;
inline constexpr std::size_t kDefaultPacketSize = 4096;

// What the first packet of a request asks the server to do with the
// session before running it: nothing, reset it to the state its login made
// (RESETCONNECTION, rolling back an open transaction), or reset it keeping
// its transaction (RESETCONNECTIONSKIPTRAN).
enum class Reset : std::uint8_t { None, Session, KeepingTransaction };

// A whole client message: the type of its packets and their joined payloads.
struct ClientMessage {
    PacketType type = PacketType::SqlBatch;
    Bytes payload;
    Reset reset = Reset::None;
    // The message grew past the assembler's limit: it was read to its last
    // packet and thrown away, and `payload` is empty.
    bool oversized = false;
};

// A stream that can't be followed any further: an oversized message that
// goes on past what the assembler reads and throws away.
class MessageTooLarge : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
};

// Turns the client's byte stream into messages. Feed it whatever the socket
// delivered; it keeps partial packets and partial messages between calls and
// never holds more than one packet plus one message's limit. A message past
// the limit is read on without being kept, up to `max_discarded` bytes more,
// and handed out `oversized` at its last packet, so that the server answers
// a client that has finished sending.
class MessageAssembler {
public:
    struct Limits {
        std::size_t max_packet = kMaxPacketSize;    // header included
        std::size_t max_message = 4 * 1024 * 1024;  // joined payloads
        std::size_t max_discarded = 64 * 1024 * 1024;
    };

    MessageAssembler() = default;
    explicit MessageAssembler(Limits limits) : limits_(limits) {}

    // Appends complete messages to `out`. Throws ProtocolError for a
    // malformed stream, MessageTooLarge for an oversized message that goes
    // on past `max_discarded`; the assembler is then unusable.
    // An ATTENTION packet that arrives while a message is still incomplete
    // abandons that message, as a client does when it cancels mid-send; a
    // message ended with the IGNORE status is dropped.
    void feed(const std::uint8_t* data, std::size_t size, std::vector<ClientMessage>& out);

    // Bytes held for an incomplete packet or message.
    std::size_t buffered() const { return partial_packet_.size() + current_.payload.size(); }

private:
    void take_packet(const std::uint8_t* packet, std::size_t size, std::vector<ClientMessage>& out);

    Limits limits_;
    Bytes partial_packet_;
    ClientMessage current_;
    bool in_message_ = false;
    std::size_t discarded_ = 0;  // of the oversized message being read
};

// Builds the packets of one server message. Append token bytes with
// write(); whole packets are cut as soon as they are full. flush() cuts the
// bytes held so far into a packet without EOM (to send them before a pause);
// finish() cuts the last packet, with EOM. take() hands over the packets cut
// so far.
class MessageWriter {
public:
    explicit MessageWriter(std::size_t packet_size = kDefaultPacketSize,
                           PacketType type = PacketType::TabularResult, std::uint16_t spid = 0);

    void write(const Bytes& tokens) { write(tokens.data(), tokens.size()); }
    void write(const std::uint8_t* data, std::size_t size);
    void flush();
    void finish();
    Bytes take();
    bool finished() const { return finished_; }

private:
    // The packet being filled is built in place at the end of `packets_`,
    // its header written when it is cut.
    void open();
    void cut(bool eom);

    std::size_t packet_size_;
    PacketType type_;
    std::uint16_t spid_;
    std::uint8_t packet_id_ = 1;
    Bytes packets_;
    bool open_ = false;
    std::size_t open_at_ = 0;  // where the open packet's header goes
    bool finished_ = false;
};

// One whole message in packets of `packet_size` bytes at most.
Bytes frame_message(PacketType type, const Bytes& payload, std::size_t packet_size = kDefaultPacketSize);

}  // namespace messim::protocol
