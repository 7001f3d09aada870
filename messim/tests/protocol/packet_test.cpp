/*
 * Checks both directions of the TDS packet layer. MessageAssembler takes bytes in pieces of
 * whatever size, keeps what is incomplete, and appends a ClientMessage once a packet marked
 * end-of-message closes it. MessageWriter and frame_message do the reverse, cutting a payload into
 * numbered packets with 8-byte headers. The assembler is stateful, so one instance has to see a
 * connection's bytes in order; the tests vary the read sizes, limits and status bits it meets on
 * the way.
 */
#include <gtest/gtest.h>

#include "protocol/packet.h"
#include "tds_builders.h"

namespace messim::protocol {
namespace {

using testing::packet;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Plays a socket that delivers `chunk` bytes a read, the last read being shorter if need be.
// `chunk` must be above zero, or the loop would not advance. One assembler serves the whole
// stream, so partial packets and messages carry over between reads.
std::vector<ClientMessage> assemble(const Bytes& stream, std::size_t chunk, MessageAssembler::Limits limits = {}) {
    MessageAssembler a(limits);
    std::vector<ClientMessage> out;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        a.feed(stream.data() + at, std::min(chunk, stream.size() - at), out);
    }
    return out;
}

// The same stream must give the same messages however the socket cuts it.
class AssemblerChunks : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AssemblerChunks, JoinsMultiPacketMessagesWhateverTheReadSizes) {
    Bytes stream = join({
        packet(PacketType::SqlBatch, 0, Bytes{'a', 0}, 1),
        packet(PacketType::SqlBatch, 0, Bytes{'b', 0}, 2),
        packet(PacketType::SqlBatch, kStatusEom, Bytes{'c', 0}, 3),
        packet(PacketType::Attention, kStatusEom, {}),
        packet(PacketType::PreLogin, kStatusEom, Bytes(300, 7)),
    });
    auto messages = assemble(stream, GetParam());
    // Five packets make three messages: the three batch packets join in order without their
    // headers, and the attention, though empty, still counts as one.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].type, PacketType::SqlBatch);
    EXPECT_EQ(messages[0].payload, (Bytes{'a', 0, 'b', 0, 'c', 0}));
    EXPECT_EQ(messages[1].type, PacketType::Attention);
    EXPECT_TRUE(messages[1].payload.empty());
    EXPECT_EQ(messages[2].payload, Bytes(300, 7));
}

// 7, 8 and 9 lie around the 8-byte header, so reads end just before, at and just after it; 4096
// takes the stream in one read. These sizes also drive the oversized-message test further down,
// which shares the fixture.
INSTANTIATE_TEST_SUITE_P(ReadSizes, AssemblerChunks, ::testing::Values(1, 2, 7, 8, 9, 13, 100, 4096));

// The attention arrives while the batch is still open. The batch's 'a' must neither be handed out
// nor be left over to stand before the 'z' of the next one.
TEST(Assembler, AttentionMidMessageAbandonsIt) {
    Bytes stream = join({
        packet(PacketType::SqlBatch, 0, Bytes{'a', 0}),
        packet(PacketType::Attention, kStatusEom, {}),
        packet(PacketType::SqlBatch, kStatusEom, Bytes{'z', 0}),
    });
    auto messages = assemble(stream, stream.size());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, PacketType::Attention);
    EXPECT_EQ(messages[1].payload, (Bytes{'z', 0}));
}

// The ignore bit on the closing packet cancels what came before it. Nothing is handed out for that
// message, not even an empty one, so the caller sees just the batch after it.
TEST(Assembler, IgnoreStatusDropsTheMessage) {
    Bytes stream = join({
        packet(PacketType::SqlBatch, 0, Bytes{'a', 0}),
        packet(PacketType::SqlBatch, kStatusEom | kStatusIgnore, {}),
        packet(PacketType::SqlBatch, kStatusEom, Bytes{'b', 0}),
    });
    auto messages = assemble(stream, 5);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, (Bytes{'b', 0}));
}

TEST(Assembler, HoldsAPartialPacketUntilTheRestArrives) {
    Bytes p = packet(PacketType::SqlBatch, kStatusEom, Bytes(20, 1));
    MessageAssembler a;
    std::vector<ClientMessage> out;
    // The packet is 28 bytes, 8 of header and 20 of payload. The first 10 hold the full header and
    // 2 payload bytes, and buffered() counts them all, header included.
    a.feed(p.data(), 10, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(a.buffered(), 10u);
    a.feed(p.data() + 10, p.size() - 10, out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(a.buffered(), 0u);
}

struct BadStream {
    const char* name;
    Bytes stream;
};

class AssemblerRejects : public ::testing::TestWithParam<BadStream> {};

TEST_P(AssemblerRejects, MalformedStream) {
    // In order: the largest packet accepted, the payload bytes kept for a message, and the bytes
    // beyond these that are read and thrown away before the stream is given up.
    MessageAssembler a(MessageAssembler::Limits{4096, 64, 16});
    std::vector<ClientMessage> out;
    const Bytes& s = GetParam().stream;
    EXPECT_THROW(a.feed(s.data(), s.size(), out), ProtocolError);
}

// Builds a bare header with status 1, end of message, and the length in big-endian order. The
// length counts the header itself, so 8 is the smallest valid value.
Bytes header(std::uint8_t type, std::uint16_t length) {
    return Bytes{type, 1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 1, 0};
}

// With a length of 8 the packet is complete without payload, leaving the type as its sole fault.
// 4097 is refused from the header, before a payload arrives. A message may not change its type
// midway; attention is the exception, tested above. The last case sends 120 bytes where 64 kept
// and 16 discarded allow 80.
INSTANTIATE_TEST_SUITE_P(
    Packets, AssemblerRejects,
    ::testing::Values(
        BadStream{"LengthShorterThanHeader", header(0x01, 7)},
        BadStream{"LengthZero", header(0x01, 0)},
        BadStream{"LengthAboveLimit", header(0x01, 4097)},
        BadStream{"UnknownTypeZero", header(0x00, 8)},
        BadStream{"ServerOnlyType", header(0x04, 8)},
        BadStream{"UnknownTypeHigh", header(0xFF, 8)},
        BadStream{"TypeChangesInsideMessage",
                  join({packet(PacketType::SqlBatch, 0, Bytes{1, 0}), packet(PacketType::Rpc, kStatusEom, {})})},
        BadStream{"OversizedMessageGoesOnPastWhatIsDiscarded",
                  join({packet(PacketType::SqlBatch, 0, Bytes(40, 0)), packet(PacketType::SqlBatch, 0, Bytes(40, 0)),
                        packet(PacketType::SqlBatch, 0, Bytes(40, 0))})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AssemblerChunks, OversizedMessageIsReadToItsEndAndHandedOutEmpty) {
    // 64 bytes kept, 16 more read and thrown away: 80 in all arrive, and
    // the message after it is whole again.
    Bytes stream = join({packet(PacketType::SqlBatch, 0, Bytes(40, 1)),
                         packet(PacketType::SqlBatch, kStatusEom, Bytes(40, 2)),
                         packet(PacketType::SqlBatch, kStatusEom, Bytes{'x', 0})});
    auto messages = assemble(stream, GetParam(), MessageAssembler::Limits{4096, 64, 16});
    ASSERT_EQ(messages.size(), 2u);
    // The flag tells this message from one that was empty to begin with, whose payload looks the
    // same.
    EXPECT_TRUE(messages[0].oversized);
    EXPECT_TRUE(messages[0].payload.empty());
    EXPECT_FALSE(messages[1].oversized);
    EXPECT_EQ(messages[1].payload, (Bytes{'x', 0}));
}

// The limit is inclusive: 64 bytes pass with a limit of 64.
TEST(Assembler, AMessageAtTheLimitIsKept) {
    Bytes s = packet(PacketType::SqlBatch, kStatusEom, Bytes(64, 3));
    auto messages = assemble(s, s.size(), MessageAssembler::Limits{4096, 64, 16});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].oversized);
    EXPECT_EQ(messages[0].payload.size(), 64u);
}

// RESETCONNECTION (0x08) and RESETCONNECTIONSKIPTRAN (0x10) count on the
// first packet of a batch, an RPC or a transaction-manager request only.
struct ResetCase {
    const char* name;
    PacketType type;
    std::uint8_t first_status;
    std::uint8_t second_status;  // 0: a message of one packet
    Reset reset;
};

class AssemblerReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(AssemblerReset, ReadFromTheFirstPacket) {
    const ResetCase& c = GetParam();
    Bytes stream = c.second_status == 0 ? packet(c.type, c.first_status, Bytes{1, 0})
                                        : join({packet(c.type, c.first_status, Bytes{1, 0}),
                                                packet(c.type, c.second_status, Bytes{2, 0}, 2)});
    // A plain batch after it resets nothing.
    stream = join({stream, packet(PacketType::SqlBatch, kStatusEom, Bytes{3, 0})});
    // Reads of 3 bytes split the header, so the reset bits have to survive from the first packet
    // until the message is complete.
    auto messages = assemble(stream, 3);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].reset, c.reset);
    EXPECT_EQ(messages[1].reset, Reset::None);
}

// The low bit 0x01 is end of message: 0x09 is reset plus end, 0x11 the transaction-keeping reset
// plus end, and 0x19 both resets plus end, where the full one wins. In the two-packet cases the
// bit counts on the opening packet and is ignored on the closing one. Logins and attentions are
// read normally, with the bit having no effect.
INSTANTIATE_TEST_SUITE_P(
    Table, AssemblerReset,
    ::testing::Values(
        ResetCase{"BatchReset", PacketType::SqlBatch, 0x09, 0, Reset::Session},
        ResetCase{"RpcReset", PacketType::Rpc, 0x09, 0, Reset::Session},
        ResetCase{"TransactionRequestReset", PacketType::TransactionManager, 0x09, 0, Reset::Session},
        ResetCase{"BatchResetKeepingTransaction", PacketType::SqlBatch, 0x11, 0, Reset::KeepingTransaction},
        ResetCase{"BothBitsMeanTheFullReset", PacketType::SqlBatch, 0x19, 0, Reset::Session},
        ResetCase{"OnTheFirstOfTwoPackets", PacketType::SqlBatch, 0x08, 0x01, Reset::Session},
        ResetCase{"OnTheSecondPacketOnly", PacketType::SqlBatch, 0x00, 0x09, Reset::None},
        ResetCase{"OnALogin", PacketType::Login7, 0x09, 0, Reset::None},
        ResetCase{"OnAnAttention", PacketType::Attention, 0x09, 0, Reset::None}),
    [](const auto& info) { return std::string(info.param.name); });

struct Split {
    std::size_t packet_size;
    std::size_t payload;
    std::vector<std::size_t> lengths;  // of the packets, headers included
};

class WriterSplits : public ::testing::TestWithParam<Split> {};

TEST_P(WriterSplits, CutsFullPacketsAndMarksOnlyTheLastEom) {
    const Split& c = GetParam();
    Bytes payload(c.payload);
    // Counting bytes make a lost, repeated or swapped piece visible when the payloads are joined
    // again.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    Bytes wire = frame_message(PacketType::TabularResult, payload, c.packet_size);
    std::vector<std::size_t> lengths;
    Bytes joined;
    for (std::size_t at = 0, id = 1; at < wire.size(); ++id) {
        ASSERT_GE(wire.size() - at, kHeaderSize);
        std::size_t length = (wire[at + 2] << 8) | wire[at + 3];
        lengths.push_back(length);
        EXPECT_EQ(wire[at], 0x04);
        // The end mark is expected exactly when the packet reaches the end of the wire. The id
        // starts at 1 and is compared as one byte, so it wraps after 255.
        EXPECT_EQ(wire[at + 1], at + length == wire.size() ? kStatusEom : 0);
        EXPECT_EQ(wire[at + 6], static_cast<std::uint8_t>(id));
        joined.insert(joined.end(), wire.begin() + at + 8, wire.begin() + at + length);
        at += length;
    }
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_EQ(joined, payload);
}

// 512 bytes carry 504 of payload. 504 therefore fills one packet with no empty one after it, and
// 505 spills a single byte into a packet of 9. 10000 is twice 4088 plus 1824, which with its
// header makes 1832. An empty payload still gives a bare header, since something has to carry the
// end mark.
INSTANTIATE_TEST_SUITE_P(Sizes, WriterSplits,
                         ::testing::Values(Split{512, 0, {8}}, Split{512, 1, {9}}, Split{512, 504, {512}},
                                           Split{512, 505, {512, 9}}, Split{512, 1008, {512, 512}},
                                           Split{4096, 10000, {4096, 4096, 1832}},
                                           // Sizes below the protocol's minimum are raised to it.
                                           Split{100, 600, {512, 104}}));

TEST(Writer, FlushSendsWhatIsHeldWithoutEom) {
    MessageWriter w(512);
    w.write(Bytes(10, 1));
    // Flush cuts a short packet of 8 + 10 bytes but leaves the message open; only finish may set
    // the end mark.
    w.flush();
    Bytes first = w.take();
    ASSERT_EQ(first.size(), 18u);
    EXPECT_EQ(first[1], 0);
    w.write(Bytes(3, 2));
    w.finish();
    Bytes second = w.take();
    ASSERT_EQ(second.size(), 11u);
    EXPECT_EQ(second[1], kStatusEom);
    EXPECT_EQ(second[6], 2);  // packet ids go on counting
}

TEST(Writer, TakeHandsOverOnlyPacketsAlreadyCut) {
    MessageWriter w(512);
    // 504 of the 600 bytes fill a packet and 96 stay held. take must leave those alone, so that
    // the 4 written later join them in one packet of 8 + 100 bytes.
    w.write(Bytes(600, 1));
    Bytes first = w.take();
    ASSERT_EQ(first.size(), 512u);
    EXPECT_EQ(first[1], 0);
    w.write(Bytes(4, 2));
    w.finish();
    Bytes second = w.take();
    ASSERT_EQ(second.size(), 8u + 96 + 4);
    EXPECT_EQ((second[2] << 8) | second[3], 108);
    EXPECT_EQ(second[1], kStatusEom);
    EXPECT_EQ(second[6], 2);
    EXPECT_EQ(Bytes(second.begin() + 8, second.begin() + 104), Bytes(96, 1));
    EXPECT_EQ(Bytes(second.begin() + 104, second.end()), Bytes(4, 2));
}

TEST(Writer, ManySmallWritesMakeFullPackets) {
    MessageWriter w(512);
    for (int i = 0; i < 1000; ++i) w.write(Bytes{static_cast<std::uint8_t>(i)});
    w.finish();
    Bytes wire = w.take();
    // 1000 bytes split into 504 and 496, hence two headers. One packet per write would have cost a
    // thousand.
    EXPECT_EQ(wire.size(), 1000u + 2 * 8);
    EXPECT_EQ((wire[2] << 8) | wire[3], 512);
}

}  // namespace
}  // namespace messim::protocol
