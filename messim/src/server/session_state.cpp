#include "server/session_state.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "protocol/prelogin.h"
#include "protocol/requests.h"
#include "protocol/rpc.h"
#include "server/log.h"

namespace messim::server {

using protocol::Bytes;
using protocol::ClientMessage;
using protocol::PacketType;
using protocol::TokenWriter;

namespace {

constexpr std::uint8_t kProgramVersion[4] = {15, 0, 0x07, 0xD0};
constexpr int kMessimError = 50000;
// SQL Server lowers the packet size of a session under TLS so that a packet
// fits one TLS record (16383 by go-mssqldb's account). Microsoft's ODBC
// Driver 18 encrypts no packet over 16359 bytes (16384 less a record's
// header and tag), and breaks the connection at the first larger one it
// sends; so messim agrees on that size at most.
constexpr std::size_t kMaxEncryptedPacketSize = 16359;

Bytes whole_message(std::size_t packet_size, const Bytes& tokens) {
    protocol::MessageWriter w(packet_size);
    w.write(tokens);
    w.finish();
    return w.take();
}

}  // namespace

SessionState::SessionState(const Options& options, std::string peer) : options_(options) {
    info_.peer = std::move(peer);
    info_.server = options.server_name;
    // Session numbers as SQL Server hands them to users: from 51 up, and
    // round again after 32 000.
    static std::atomic<unsigned> sessions{0};
    info_.spid = 51 + static_cast<int>(sessions.fetch_add(1) % 32000u);
}

SessionState::Step SessionState::on_message(protocol::ClientMessage&& message) {
    if (message.oversized) return on_oversized(message.type);
    switch (phase_) {
    case Phase::PreLogin:
        if (message.type == PacketType::PreLogin) return on_prelogin(message.payload);
        [[fallthrough]];
    case Phase::Login:
        if (message.type == PacketType::Login7) return on_login7(std::move(message));
        if (message.type == PacketType::PreLogin && protocol::looks_like_tls(message.payload)) {
            return refuse_with_error(kMessimError,
                                     "Encryption was requested, but this server does not support encryption. "
                                     "Connect without encryption.",
                                     ": the client insists on TLS, which this server does not offer");
        }
        return refuse("unexpected packet type " + std::to_string(static_cast<int>(message.type)) + " before login");
    case Phase::LoggedIn:
        return on_request(std::move(message));
    case Phase::Closed:
        break;
    }
    return Step{};
}

SessionState::Step SessionState::refuse(const std::string& why) {
    Step step;
    step.close = true;
    phase_ = Phase::Closed;
    step.log = info_.peer + " closed: " + printable(why);
    return step;
}

SessionState::Step SessionState::refuse_with_error(int number, const std::string& text, const std::string& log_tail) {
    Step step;
    step.send = error_reply(number, Severity{20}, text);
    step.close = true;
    phase_ = Phase::Closed;
    step.log = info_.peer + " refused" + log_tail;
    return step;
}

SessionState::Step SessionState::on_oversized(protocol::PacketType type) {
    std::string what = "a message of type " + std::to_string(static_cast<int>(type)) + " larger than " +
                       std::to_string(options_.max_request_bytes) + " bytes";
    if (phase_ != Phase::LoggedIn) return refuse(what + " before login");
    // Read to its end, so the client has finished sending and reads this.
    return refuse_with_error(kMessimError,
                             "The request is larger than this server accepts (" +
                                 std::to_string(options_.max_request_bytes) + " bytes).",
                             ": " + what);
}

SessionState::Step SessionState::on_prelogin(const Bytes& payload) {
    protocol::PreLogin request = protocol::parse_prelogin(payload);
    using protocol::Encryption;
    Encryption answer;
    if (strict_tls_) {
        // Already under TLS: nothing more to negotiate. A strict client says
        // "not supported" here, and takes "required" for a refusal.
        answer = request.insists_on_encryption() ? Encryption::On : Encryption::NotSupported;
    } else {
        auto server = !options_.tls                ? protocol::ServerEncryption::Unavailable
                      : options_.force_encryption ? protocol::ServerEncryption::Forced
                                                  : protocol::ServerEncryption::Offered;
        answer = protocol::negotiate_encryption(request.encryption, server);
        tls_ = protocol::tls_use(answer);
    }
    phase_ = Phase::Login;
    Step step;
    step.send = protocol::frame_message(PacketType::TabularResult, protocol::prelogin_response(answer), packet_size_);
    step.start_tls = tls_;
    if (request.insists_on_encryption() && answer == Encryption::NotSupported && !strict_tls_) {
        step.log = info_.peer + " asks for encryption; answered \"encryption not supported\" (no certificate)";
    } else if (answer == Encryption::Required && !request.insists_on_encryption() &&
               request.encryption != Encryption::Off) {
        step.log = info_.peer + " can't encrypt, and encryption is forced; answered \"encryption required\"";
    }
    return step;
}

SessionState::Step SessionState::on_login7(protocol::ClientMessage&& message) {
    // Forced, the PRELOGIN answer never agrees on the login alone.
    bool encrypted = strict_tls_ || (tls_ != protocol::TlsUse::None && !tls_skipped_);
    if (options_.force_encryption && !encrypted) {
        // SQL Server's answer to a client that can't encrypt (a TDS 7.0
        // client has no PRELOGIN to ask with), in the error token that any
        // TDS version reads.
        protocol::wipe(message.payload);
        return refuse_with_error(17835,
                                 "Encryption is required to connect to this server but the client library does not "
                                 "support encryption; the connection has been closed. Please upgrade your client "
                                 "library.",
                                 " (17835): the login is not encrypted, and encryption is forced");
    }
    protocol::Login7 login = protocol::parse_login7(message.payload);
    protocol::wipe(message.payload);
    auto version = protocol::negotiate_version(login.tds_version);
    if (!version) return refuse("LOGIN7 asks for TDS version " + std::to_string(login.tds_version >> 24) + ", before 7.0");
    version_ = *version;
    std::size_t asked = login.packet_size == 0 ? protocol::kDefaultPacketSize : login.packet_size;
    packet_size_ = std::clamp(asked, protocol::kMinPacketSize, std::max(options_.max_packet_size, protocol::kMinPacketSize));
    packet_size_ = std::min(packet_size_, protocol::kMaxPacketSize);
    if (encrypted && tls_ != protocol::TlsUse::LoginOnly) packet_size_ = std::min(packet_size_, kMaxEncryptedPacketSize);
    info_.login = login.user_name;
    Step step;
    if (tls_ != protocol::TlsUse::None && tls_skipped_) {
        // SQL Server would drop such a client; messim serves it in the
        // clear, and logs that it skipped the handshake.
        step.log = info_.peer + " logs in without the TLS handshake its PRELOGIN answer called for";
    }
    step.login = std::move(login);
    return step;
}

std::string SessionState::requested_database(const protocol::Login7& login) const {
    return login.database.empty() ? options_.default_database : login.database;
}

Bytes SessionState::login_failure(const std::vector<messim::Message>& messages) const {
    TokenWriter w(version_, options_.server_name);
    for (const auto& m : messages) w.message(m);
    w.done(protocol::kTokenDone, protocol::kDoneError, 0, 0);
    return whole_message(packet_size_, w.take());
}

SessionState::Step SessionState::refuse_login(int number, Severity severity, const std::string& text,
                                              const std::string& why) {
    Step step;
    step.send = login_failure({messim::Message::error(number, severity, State{1}, text)});
    step.close = true;
    phase_ = Phase::Closed;
    step.log = info_.peer + " login=\"" + printable(info_.login) + "\" refused (" + std::to_string(number) +
               "): " + why;
    return step;
}

SessionState::Step SessionState::login_checked(const protocol::Login7& login, LoginVerdict verdict) {
    Step step;
    const std::string& user = login.user_name;
    std::string database = requested_database(login);
    if (!verdict.credentials_ok) {
        step.send = login_failure(
            {messim::Message::error(18456, Severity{14}, State{1}, "Login failed for user '" + user + "'.")});
        step.close = true;
        phase_ = Phase::Closed;
        step.log = info_.peer + " login=\"" + printable(user) + "\" login failed (18456)";
        return step;
    }
    if (!verdict.database_ok) {
        // SQL Server follows this with a second error, 18456; pymssql then
        // reports only the more severe 18456 and loses the database's name,
        // so the answer carries the one error that says what went wrong.
        step.send = login_failure({messim::Message::error(
            4060, Severity{11}, State{1},
            "Cannot open database \"" + database + "\" requested by the login. The login failed.")});
        step.close = true;
        phase_ = Phase::Closed;
        step.log = info_.peer + " login=\"" + printable(user) + "\" database=\"" + printable(database) +
                   "\" login failed (4060)";
        return step;
    }
    step.send = login_acknowledgement(database);
    phase_ = Phase::LoggedIn;
    std::string& line = step.log;
    line.reserve(info_.peer.size() + user.size() + database.size() + 64);
    line += info_.peer;
    line += " login=\"";
    append_printable(line, user);
    line += "\" database=\"";
    append_printable(line, database);
    line += "\" tds=7.";
    line += static_cast<char>('0' + version_.minor);
    line += " packet=";
    line += std::to_string(packet_size_);
    line += " logged in";
    info_.database = std::move(database);
    return step;
}

Bytes SessionState::encode_login_acknowledgement(const std::string& database) const {
    TokenWriter w(version_, options_.server_name);
    w.env_change(protocol::kEnvDatabase, database, "master");
    w.message(messim::Message::info(5701, Severity{0}, State{2}, "Changed database context to '" + database + "'."));
    if (version_.has_collation()) {
        w.env_collation();
    } else {
        // 7.0 has no collations: the code page and locale travel by name.
        w.env_change(protocol::kEnvCharset, "cp936", "");
        w.env_change(protocol::kEnvLcid, std::to_string(protocol::kLcid), "");
        w.env_change(protocol::kEnvComparisonFlags, "196609", "");
    }
    w.env_change(protocol::kEnvLanguage, "us_english", "");
    w.message(messim::Message::info(5703, Severity{0}, State{1}, "Changed language setting to us_english."));
    // The product name SQL Server gives: clients and drivers take a server
    // for SQL Server, and pick its dialect and features, by this name.
    w.login_ack("Microsoft SQL Server", kProgramVersion);
    w.env_change(protocol::kEnvPacketSize, std::to_string(packet_size_), std::to_string(packet_size_));
    w.done(protocol::kTokenDone, protocol::kDoneFinal, 0, 0);
    return whole_message(packet_size_, w.take());
}

Bytes SessionState::login_acknowledgement(const std::string& database) const {
    // The same for every login with the same version, packet size, database
    // and server name: made once per thread for each such login, and kept.
    struct Kept {
        int minor;
        std::uint32_t ack;
        std::size_t packet_size;
        std::string database;
        std::string server_name;
        Bytes message;
    };
    constexpr std::size_t kKeptMost = 16;
    thread_local std::vector<Kept> kept;
    thread_local std::size_t next_replaced = 0;
    for (const Kept& k : kept) {
        if (k.minor == version_.minor && k.ack == version_.ack && k.packet_size == packet_size_ &&
            k.database == database && k.server_name == options_.server_name) {
            return k.message;
        }
    }
    Kept made{version_.minor, version_.ack, packet_size_, database, options_.server_name,
              encode_login_acknowledgement(database)};
    Bytes message = made.message;
    if (kept.size() < kKeptMost) {
        kept.push_back(std::move(made));
    } else {
        kept[next_replaced] = std::move(made);
        next_replaced = (next_replaced + 1) % kKeptMost;
    }
    return message;
}

SessionState::Step SessionState::on_request(protocol::ClientMessage&& message) {
    Step step;
    step.reset = message.reset;
    switch (message.type) {
    case PacketType::Attention:
        step.attention = true;
        return step;
    case PacketType::SqlBatch:
        step.batch = protocol::parse_sql_batch(message.payload, version_).text;
        return step;
    case PacketType::TransactionManager: {
        auto request = protocol::parse_transaction_request(message.payload, version_);
        if (!request) {
            step.send =
                error_reply(kMessimError, Severity{16}, "Distributed transactions are not supported by this server.");
            return step;
        }
        step.transaction = *request;
        return step;
    }
    case PacketType::Rpc:
        try {
            step.rpc = protocol::parse_rpc(message.payload, version_);
        } catch (const protocol::ProtocolError& e) {
            // The message itself arrived whole: the call is refused, the
            // connection goes on.
            step.send =
                error_reply(8009, Severity{16},
                            "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream "
                            "is incorrect: " +
                                std::string(e.what()) + ".");
            step.log = info_.peer + " login=\"" + printable(info_.login) + "\" refused an RPC request: " +
                       printable(e.what());
        }
        return step;
    default:
        return refuse("unexpected packet type " + std::to_string(static_cast<int>(message.type)) + " after login");
    }
}

const Bytes& SessionState::attention_done() const {
    // The same bytes for every session of a version: made once.
    static const std::array<Bytes, 5> done = [] {
        std::array<Bytes, 5> each;
        for (int minor = 0; minor < 5; ++minor) {
            TokenWriter w(protocol::TdsVersion{minor, 0}, std::string());
            w.done(protocol::kTokenDone, protocol::kDoneAttn, 0, 0);
            each[static_cast<std::size_t>(minor)] = w.take();
        }
        return each;
    }();
    return done.at(static_cast<std::size_t>(version_.minor));
}

Bytes SessionState::error_reply(int number, Severity severity, const std::string& text) const {
    TokenWriter w(version_, options_.server_name);
    w.message(messim::Message::error(number, severity, State{1}, text));
    w.done(protocol::kTokenDone, protocol::kDoneError, 0, 0);
    return whole_message(packet_size_, w.take());
}

}  // namespace messim::server
