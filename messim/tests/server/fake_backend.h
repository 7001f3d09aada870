// A Backend for the server's own tests: one login, one database, and batches
// picked by a keyword in their text. It records what it was asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "backend.h"

namespace messim::testing {

// The server's threads and the test's thread use one object at once. The two lists, held_ and
// release_ are touched only with mutex_ held, and the two login members are atomics and need no
// lock. The accessors return copies, so a test can look through a list while batches still arrive.
class FakeBackend : public Backend {
public:
    bool verify_login(std::string_view user, std::string_view password) override {
        // Counted before the answer is known, so right and wrong passwords both add one, and a
        // test can tell a login that recognise_login settled from one that came here.
        ++full_checks;
        return user == "mes" && password == "secret";
    }
    // With `remember` set, the right password is recognised at once.
    bool recognise_login(std::string_view user, std::string_view password) override {
        return remember && user == "mes" && password == "secret";
    }
    std::atomic<bool> remember{false};
    std::atomic<int> full_checks{0};
    bool has_database(std::string_view name) override {
        std::string lower(name);
        // The inner cast matters: std::tolower is undefined for negative values other than EOF,
        // and the bytes of a non-ASCII name are negative where char is signed.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower == "mes";
    }

    std::unique_ptr<BackendSession> open_session(const SessionInfo& session) override {
        // The session keeps a reference to this backend and a copy of the SessionInfo, so the
        // backend must outlive every session it opens.
        return std::make_unique<Session>(*this, session);
    }

    // The text is recorded first, then the first matching branch picks the reply, so the order of
    // the tests counts: a text with both "uspGetUnitInfo" and "big" gets the unit info. "hold"
    // stands apart from that choice: "SET hold" blocks, then gets the plain Done of the SET
    // branch.
    BatchReply run_batch(std::string_view sql, const SessionInfo& session) {
        {
            // This lock must end with its block, because the "hold" branch locks the same
            // non-recursive mutex again. Recording before the wait also lets a test see a batch
            // that is still held.
            std::lock_guard lock(mutex_);
            batches_.emplace_back(sql);
            sessions_.push_back(session);
        }
        std::string text(sql);
        BatchReply r;
        if (text.find("hold") != std::string::npos) {
            // Blocks its worker until release(), like a database that hangs.
            std::unique_lock lock(mutex_);
            ++held_;
            // The wait gives mutex_ up while it sleeps, so held() and release() can get in.
            // release_ stays true afterwards, and a later "hold" passes straight through.
            released_.wait(lock, [&] { return release_; });
        }
        if (text.find("uspGetUnitInfo") != std::string::npos) {
            ResultSet rs;
            rs.columns = {Column{"", {TypeKind::NVarChar, 4000}}, Column{"", {TypeKind::Int, 0}}};
            rs.rows = {{std::string("单元 \"可以测试\""), std::int64_t{0}}};
            // Delay and Disconnect are pushed ahead of the rest, so they take effect before any
            // part of the answer.
            if (text.find("pause") != std::string::npos) r.events.push_back(Delay{std::chrono::milliseconds(60000)});
            if (text.find("drop") != std::string::npos) r.events.push_back(Disconnect{});
            r.events.push_back(Done{Done::Kind::InProc, false, 1});
            r.events.push_back(ReturnStatus{0});
            r.events.push_back(Done{Done::Kind::Proc, false, std::nullopt});
            r.events.push_back(rs);
            r.events.push_back(Done{Done::Kind::Statement, false, 1});
            r.calls.push_back(ProcCall{"dbo.uspGetUnitInfo", {"N'SN1'", "'站1'"}, 0});
        } else if (text.find("varchar") != std::string::npos) {
            ResultSet rs;
            rs.columns = {Column{"v", {TypeKind::VarChar, 20}}, Column{"n", {TypeKind::NVarChar, 20}}};
            rs.rows = {{std::string("测试"), std::string("测试")}};
            r.events = {rs, Done{Done::Kind::Statement, false, 1}};
        } else if (text.find("big") != std::string::npos) {
            ResultSet rs;
            rs.columns = {Column{"", {TypeKind::NVarChar, 4000}}};
            // 2000 rows of 4000 characters, at two bytes each in NVarChar, make about 16 MB on the
            // wire.
            for (int i = 0; i < 2000; ++i) rs.rows.push_back({std::string(4000, 'x')});
            r.events = {rs, Done{Done::Kind::Statement, false, 2000}};
        } else if (text.rfind("SET", 0) == 0 || text.empty()) {
            r.events = {Done{Done::Kind::Statement, false, std::nullopt}};
        } else {
            r.events = {Message::error(102, Severity{15}, State{1}, "Incorrect syntax near 'x'."),
                        Done{Done::Kind::Statement, true, std::nullopt}};
        }
        return r;
    }

    void release() {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }
    int held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    std::vector<std::string> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    std::vector<SessionInfo> sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

private:
    // Batches go to run_batch; calls and transaction requests succeed.
    class Session : public BackendSession {
    public:
        Session(FakeBackend& backend, SessionInfo info) : backend_(backend), info_(std::move(info)) {}
        BatchReply run_batch(std::string_view sql) override { return backend_.run_batch(sql, info_); }
        BatchReply run_rpc(const std::vector<RpcCall>&) override { return BatchReply{{Done{Done::Kind::Proc, false, {}}}, {}}; }
        BatchReply run_transaction_request(const TransactionRequest&) override {
            return BatchReply{{TransactionChange{TransactionChange::Kind::Begin, 1}, Done{}}, {}};
        }
        // Recorded among the batches, as "reset" or "reset keeping the transaction".
        std::vector<Event> reset(bool keep_transaction) override {
            std::lock_guard lock(backend_.mutex_);
            // Both lists grow together here as in run_batch, so entry i of sessions_ belongs to
            // entry i of batches_.
            backend_.batches_.emplace_back(keep_transaction ? "reset keeping the transaction" : "reset");
            backend_.sessions_.push_back(info_);
            return {};
        }

    private:
        FakeBackend& backend_;
        SessionInfo info_;
    };

    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    int held_ = 0;
    std::vector<std::string> batches_;
    std::vector<SessionInfo> sessions_;
};

}  // namespace messim::testing
