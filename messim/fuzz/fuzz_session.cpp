// libFuzzer target for one connection's state machine: bytes in, as a
// client sends them in pieces of any size, through the message assembler and
// SessionState, with a made-up backend whose verdicts and replies come from
// the input too, and every answer encoded as it would be sent. Whatever
// arrives, in whatever state, must end in an answer, a close or a
// ProtocolError, never in a crash, a hang or undefined behaviour; once the
// state says close, nothing more is answered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet.h"
#include "protocol/tokens.h"
#include "server/session_state.h"
#include "tds_builders.h"

using namespace messim;
using protocol::Bytes;

namespace {

// Reads the input front to back; zeros once it is used up.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
};

// A reply picked by the batch's text and the input: rows echoing the text,
// an error, a delay, a disconnect, or a procedure's tokens.
BatchReply fake_reply(const std::string& sql, std::uint8_t pick) {
    BatchReply r;
    switch (pick % 5) {
    case 0: {
        ResultSet rs;
        rs.columns = {Column{"t", {TypeKind::NVarChar, 40}}, Column{"v", {TypeKind::VarChar, 40}},
                      Column{"", {TypeKind::Int, 0}}};
        rs.rows = {{sql, sql, std::int64_t{pick}}, {std::monostate{}, std::monostate{}, std::monostate{}}};
        r.events = {rs, Done{Done::Kind::Statement, false, 2}};
        break;
    }
    case 1:
        r.events = {Message::error(102, Severity{15}, State{1}, "Incorrect syntax near '" + sql.substr(0, 20) + "'."),
                    Done{Done::Kind::Statement, true, std::nullopt}};
        break;
    case 2:
        r.events = {Delay{std::chrono::milliseconds(pick)}, Done{Done::Kind::Statement, false, std::nullopt}};
        break;
    case 3:
        r.events = {Done{Done::Kind::InProc, false, 1}, Disconnect{}};
        break;
    default:
        r.events = {Done{Done::Kind::InProc, false, 1}, ReturnStatus{pick},
                    Done{Done::Kind::Proc, false, std::nullopt}, Done{Done::Kind::Statement, false, std::nullopt}};
        r.calls.push_back(ProcCall{"dbo.uspGetUnitInfo", {sql}, pick});
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    static const server::Options options;
    server::SessionState state(options, "127.0.0.1:1");
    protocol::MessageAssembler assembler(protocol::MessageAssembler::Limits{protocol::kMaxPacketSize, 64 * 1024});

    // Often start from a well-formed login, so that the logged-in state is
    // reached and explored; the rest of the input follows it.
    Bytes stream;
    const std::uint8_t opening = in.byte();
    if (opening & 1) {
        testing::LoginFields f;
        static constexpr std::uint32_t versions[] = {0x70000000, 0x71000001, 0x72090002, 0x730B0003, 0x74000004};
        f.version = versions[(opening >> 1) % 5];
        if (f.version != 0x70000000) stream = protocol::frame_message(protocol::PacketType::PreLogin, testing::prelogin(0));
        Bytes login = protocol::frame_message(protocol::PacketType::Login7, testing::login7(f));
        stream.insert(stream.end(), login.begin(), login.end());
    }
    stream.insert(stream.end(), in.data, in.data + in.size);

    bool closed = false;
    std::size_t at = 0;
    std::uint8_t choice = opening;
    try {
        while (at < stream.size() && !closed) {
            // Pieces of 1..256 bytes, as reads of a socket return them.
            std::size_t piece = std::min<std::size_t>(stream.size() - at, 1 + (choice = static_cast<std::uint8_t>(choice * 31 + 7)));
            std::vector<protocol::ClientMessage> messages;
            assembler.feed(stream.data() + at, piece, messages);
            at += piece;
            for (auto& m : messages) {
                if (closed) break;
                server::SessionState::Step step = state.on_message(std::move(m));
                if (step.login) {
                    server::LoginVerdict verdict{(choice & 2) != 0, (choice & 4) != 0};
                    step = (choice & 8) ? state.refuse_login(17809, Severity{20}, "full", "fuzz")
                                        : state.login_checked(*step.login, verdict);
                }
                if (step.batch || step.rpc || step.transaction) {
                    // Remote procedure calls and transaction requests are
                    // answered as a batch of no text would be.
                    BatchReply reply = fake_reply(step.batch ? *step.batch : std::string(), choice);
                    auto segments = protocol::encode_reply(reply, state.version(), options.server_name);
                    protocol::MessageWriter w = state.reply_writer();
                    for (auto& s : segments) w.write(s.tokens);
                    w.finish();
                    (void)w.take();
                }
                if (step.attention) (void)state.attention_done();
                if (step.close) {
                    closed = true;
                    if (state.phase() != server::SessionState::Phase::Closed) __builtin_trap();
                }
            }
        }
    } catch (const protocol::ProtocolError&) {
        // Malformed input: the session closes the connection.
    }
    return 0;
}
