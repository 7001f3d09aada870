#include "server/session_state.h"

#include <algorithm>

#include "protocol/prelogin.h"
#include "protocol/requests.h"
#include "server/log.h"

namespace messim::server {

using protocol::Bytes;
using protocol::ClientMessage;
using protocol::PacketType;
using protocol::TokenWriter;

namespace {

constexpr std::uint8_t kProgramVersion[4] = {15, 0, 0x07, 0xD0};
constexpr int kMessimError = 50000;

Bytes whole_message(std::size_t packet_size, const Bytes& tokens) {
    protocol::MessageWriter w(packet_size);
    w.write(tokens);
    w.finish();
    return w.take();
}

}  // namespace

SessionState::SessionState(const Options& options, std::string peer) : options_(options) {
    info_.peer = std::move(peer);
}

SessionState::Step SessionState::on_message(protocol::ClientMessage&& message) {
    switch (phase_) {
    case Phase::PreLogin:
        if (message.type == PacketType::PreLogin) return on_prelogin(message.payload);
        [[fallthrough]];
    case Phase::Login:
        if (message.type == PacketType::Login7) return on_login7(std::move(message));
        if (message.type == PacketType::PreLogin && protocol::looks_like_tls(message.payload)) {
            Step step;
            step.send = error_reply(kMessimError, 20,
                                    "Encryption was requested, but this server does not support encryption. "
                                    "Connect without encryption.");
            step.close = true;
            phase_ = Phase::Closed;
            step.log = info_.peer + " refused: the client insists on TLS, which this server does not offer";
            return step;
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

SessionState::Step SessionState::on_prelogin(const Bytes& payload) {
    protocol::PreLogin request = protocol::parse_prelogin(payload);
    client_wants_encryption_ = request.insists_on_encryption();
    phase_ = Phase::Login;
    Step step;
    step.send = protocol::frame_message(PacketType::TabularResult, protocol::prelogin_response(), packet_size_);
    if (client_wants_encryption_) {
        step.log = info_.peer + " asks for encryption; answered \"encryption not supported\"";
    }
    return step;
}

SessionState::Step SessionState::on_login7(protocol::ClientMessage&& message) {
    protocol::Login7 login = protocol::parse_login7(message.payload);
    protocol::wipe(message.payload);
    auto version = protocol::negotiate_version(login.tds_version);
    if (!version) return refuse("LOGIN7 asks for TDS version " + std::to_string(login.tds_version >> 24) + ", before 7.0");
    version_ = *version;
    std::size_t asked = login.packet_size == 0 ? protocol::kDefaultPacketSize : login.packet_size;
    packet_size_ = std::clamp(asked, protocol::kMinPacketSize, std::max(options_.max_packet_size, protocol::kMinPacketSize));
    packet_size_ = std::min(packet_size_, protocol::kMaxPacketSize);
    info_.login = login.user_name;
    Step step;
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

SessionState::Step SessionState::refuse_login(int number, int severity, const std::string& text,
                                              const std::string& why) {
    Step step;
    step.send = login_failure({messim::Message{number, 1, severity, text, "", 1, true}});
    step.close = true;
    phase_ = Phase::Closed;
    step.log = info_.peer + " login=\"" + printable(info_.login) + "\" refused (" + std::to_string(number) +
               "): " + why;
    return step;
}

SessionState::Step SessionState::login_checked(const protocol::Login7& login, LoginVerdict verdict) {
    Step step;
    const std::string user = login.user_name;
    const std::string database = requested_database(login);
    const messim::Message login_failed{18456, 1, 14, "Login failed for user '" + user + "'.", "", 1, true};
    if (!verdict.credentials_ok) {
        step.send = login_failure({login_failed});
        step.close = true;
        phase_ = Phase::Closed;
        step.log = info_.peer + " login=\"" + printable(user) + "\" login failed (18456)";
        return step;
    }
    if (!verdict.database_ok) {
        // SQL Server follows this with a second error, 18456; pymssql then
        // reports only the more severe 18456 and loses the database's name,
        // so the answer carries the one error that says what went wrong.
        step.send = login_failure({messim::Message{4060, 1, 11,
                                                   "Cannot open database \"" + database +
                                                       "\" requested by the login. The login failed.",
                                                   "", 1, true}});
        step.close = true;
        phase_ = Phase::Closed;
        step.log = info_.peer + " login=\"" + printable(user) + "\" database=\"" + printable(database) +
                   "\" login failed (4060)";
        return step;
    }
    info_.database = database;
    TokenWriter w(version_, options_.server_name);
    w.env_change(protocol::kEnvDatabase, database, "master");
    w.message({5701, 2, 0, "Changed database context to '" + database + "'.", "", 1, false});
    if (version_.has_collation()) {
        w.env_collation();
    } else {
        // 7.0 has no collations: the code page and locale travel by name.
        w.env_change(protocol::kEnvCharset, "cp936", "");
        w.env_change(protocol::kEnvLcid, std::to_string(protocol::kLcid), "");
        w.env_change(protocol::kEnvComparisonFlags, "196609", "");
    }
    w.env_change(protocol::kEnvLanguage, "us_english", "");
    w.message({5703, 1, 0, "Changed language setting to us_english.", "", 1, false});
    // The product name SQL Server gives: clients and drivers take a server
    // for SQL Server, and pick its dialect and features, by this name.
    w.login_ack("Microsoft SQL Server", kProgramVersion);
    w.env_change(protocol::kEnvPacketSize, std::to_string(packet_size_), std::to_string(packet_size_));
    w.done(protocol::kTokenDone, protocol::kDoneFinal, 0, 0);
    step.send = whole_message(packet_size_, w.take());
    phase_ = Phase::LoggedIn;
    step.log = info_.peer + " login=\"" + printable(user) + "\" database=\"" + printable(database) + "\" tds=" +
               version_.name() + " packet=" + std::to_string(packet_size_) + " logged in";
    return step;
}

SessionState::Step SessionState::on_request(protocol::ClientMessage&& message) {
    Step step;
    switch (message.type) {
    case PacketType::Attention:
        step.attention = true;
        return step;
    case PacketType::SqlBatch:
        step.batch = protocol::parse_sql_batch(message.payload, version_).text;
        return step;
    case PacketType::TransactionManager: {
        // Every batch commits on its own; transactions are acknowledged so
        // that clients which open them by default can work.
        auto request = protocol::parse_transaction_request(message.payload, version_);
        TokenWriter w(version_, options_.server_name);
        using Kind = protocol::TransactionRequest::Kind;
        if (request.kind == Kind::Begin) {
            transaction_ = next_transaction_++;
            w.env_transaction(protocol::kEnvBeginTransaction, transaction_, 0);
        } else if (request.kind == Kind::Commit || request.kind == Kind::Rollback) {
            w.env_transaction(request.kind == Kind::Commit ? protocol::kEnvCommitTransaction
                                                           : protocol::kEnvRollbackTransaction,
                              0, transaction_);
            transaction_ = 0;
            if (request.begin_new) {
                transaction_ = next_transaction_++;
                w.env_transaction(protocol::kEnvBeginTransaction, transaction_, 0);
            }
        } else {
            step.send = error_reply(kMessimError, 16, "This transaction request is not supported.");
            return step;
        }
        w.done(protocol::kTokenDone, protocol::kDoneFinal, 0, 0);
        step.send = whole_message(packet_size_, w.take());
        return step;
    }
    case PacketType::Rpc:
        step.send = error_reply(kMessimError, 16,
                                "Remote procedure calls are not supported; send the call as a SQL batch.");
        step.log = info_.peer + " login=\"" + printable(info_.login) + "\" refused an RPC request";
        return step;
    default:
        return refuse("unexpected packet type " + std::to_string(static_cast<int>(message.type)) + " after login");
    }
}

Bytes SessionState::attention_done() const {
    TokenWriter w(version_, options_.server_name);
    w.done(protocol::kTokenDone, protocol::kDoneAttn, 0, 0);
    return w.take();
}

Bytes SessionState::error_reply(int number, int severity, const std::string& text) const {
    TokenWriter w(version_, options_.server_name);
    w.message({number, 1, severity, text, "", 1, true});
    w.done(protocol::kTokenDone, protocol::kDoneError, 0, 0);
    return whole_message(packet_size_, w.take());
}

}  // namespace messim::server
