// The protocol state machine of one connection, without sockets or threads:
// pre-login, login, logged in. It turns client messages into steps (bytes to
// send, a login to check, a batch to run, whether to close) and Backend
// answers into packets. The session that owns it does the I/O and the
// waiting.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "protocol/login7.h"
#include "protocol/packet.h"
#include "protocol/prelogin.h"
#include "protocol/tokens.h"
#include "protocol/version.h"
#include "server/server.h"

namespace messim::server {

// What the Backend said about a login, checked away from the I/O threads.
struct LoginVerdict {
    bool credentials_ok = false;
    bool database_ok = false;
};

class SessionState {
public:
    enum class Phase { PreLogin, Login, LoggedIn, Closed };

    struct Step {
        protocol::Bytes send;                    // packets to send now
        bool close = false;                      // close once they are sent
        std::optional<protocol::Login7> login;   // check it, then call login_checked
        std::optional<std::string> batch;        // run it, then encode the reply
        std::optional<std::vector<RpcCall>> rpc; // the same for remote procedure calls
        std::optional<TransactionRequest> transaction;  // and for a transaction-manager request
        // What to do with the session before running the request.
        protocol::Reset reset = protocol::Reset::None;
        bool attention = false;                  // cancel the request in progress
        std::string log;                         // a line for the request log
        // After `send`, the client's TLS handshake comes, in PRELOGIN packets.
        protocol::TlsUse start_tls = protocol::TlsUse::None;
    };

    SessionState(const Options& options, std::string peer);

    // One whole client message.
    Step on_message(protocol::ClientMessage&& message);
    // The verdict on the login that on_message handed out.
    Step login_checked(const protocol::Login7& login, LoginVerdict verdict);

    // What the connection's channel saw: the client opened with TLS (TDS 8.0
    // strict encryption), so the session is encrypted before PRELOGIN.
    void opened_with_tls() { strict_tls_ = true; }
    // The client sent TDS where the handshake that start_tls called for was
    // due: what follows is in the clear.
    void tls_skipped() { tls_skipped_ = true; }

    // Refuses the login that on_message handed out without checking it: an
    // error message (`number`, `severity`, `text`) as the login's answer,
    // then the connection closes. `why` goes to the log.
    Step refuse_login(int number, Severity severity, const std::string& text, const std::string& why);

    // The database a login asks for (the default when it names none).
    std::string requested_database(const protocol::Login7& login) const;

    Phase phase() const { return phase_; }
    const SessionInfo& info() const { return info_; }
    const protocol::TdsVersion& version() const { return version_; }
    std::size_t packet_size() const { return packet_size_; }
    std::uint16_t spid() const { return 0; }

    // A new reply message in the agreed packet size.
    protocol::MessageWriter reply_writer() const {
        return protocol::MessageWriter(packet_size_, protocol::PacketType::TabularResult, spid());
    }
    // The DONE token with DONE_ATTN that ends a cancelled request's reply.
    const protocol::Bytes& attention_done() const;
    // A whole reply message holding one error and a DONE with DONE_ERROR.
    protocol::Bytes error_reply(int number, Severity severity, const std::string& text) const;

private:
    // A message read to its end but not kept, being over the request limit.
    Step on_oversized(protocol::PacketType type);
    Step on_prelogin(const protocol::Bytes& payload);
    Step on_login7(protocol::ClientMessage&& message);
    Step on_request(protocol::ClientMessage&& message);
    Step refuse(const std::string& why);
    // Sends a fatal error (severity 20), then closes; the log line reads
    // "PEER refused" followed by `log_tail`.
    Step refuse_with_error(int number, const std::string& text, const std::string& log_tail);
    protocol::Bytes login_failure(const std::vector<Message>& messages) const;
    // The answer to a login that is let in: its ENVCHANGEs, INFO messages,
    // LOGINACK and DONE, as one message (kept once made; see the .cpp).
    protocol::Bytes login_acknowledgement(const std::string& database) const;
    protocol::Bytes encode_login_acknowledgement(const std::string& database) const;

    const Options& options_;
    Phase phase_ = Phase::PreLogin;
    SessionInfo info_;
    protocol::TdsVersion version_;
    std::size_t packet_size_ = protocol::kDefaultPacketSize;
    bool strict_tls_ = false;
    bool tls_skipped_ = false;
    protocol::TlsUse tls_ = protocol::TlsUse::None;  // as the PRELOGIN answer agreed
};

}  // namespace messim::server
