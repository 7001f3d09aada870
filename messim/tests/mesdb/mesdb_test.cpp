// The two procedures over a real SQLite file, driven through the real batch
// texts the stations send, filled in as pymssql fills them.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "mesdb/mes_backend.h"
#include "mesdb/sqlite.h"
#include "mesdb/store.h"
#include "messim_limits.h"

namespace messim::mesdb {
namespace {

namespace fs = std::filesystem;

// The four placeholders take serial, step, employee and line, in that order. The closing SELECT
// returns the text first and the code second, and row_of relies on that column order.
const std::string kGetUnitInfo =
    "\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\nexec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, "
    "@RETURN OUT ;\nSELECT @OutPutxmls, @RETURN;\n";
// Here six placeholders are filled: serial, step, employee, line, verdict and error number. None
// is quoted in the template, so each value must arrive as a complete SQL literal.
const std::string kSaveResult =
    "\nDECLARE @Msg nvarchar(500), @RETURN int ;\nexec dbo.uspSaveResult %s, %s, %s, %s, %s, %s, @Msg OUT, @RETURN OUT "
    ";\nSELECT @Msg, @RETURN;\n";

// pymssql's literals: N'...' for str (quotes doubled), 0x... for bytes.
std::string nliteral(std::string_view text) {
    std::string out = "N'";
    // Doubling keeps a quote from ending the literal early: A'B becomes N'A''B', which the server
    // reads back as A'B.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Converts the text from UTF-8 to CP936 and spells the resulting bytes as a hex literal, the way a
// station sends bytes rather than str. For example "L1" is the bytes 4c 31 and becomes 0x4c31.
std::string gbk_literal(const std::string& utf8) {
    iconv_t cd = iconv_open("CP936", "UTF-8");
    // CP936 needs at most two bytes for a character and UTF-8 at least one, so twice the input
    // length is enough room. The buffer is allocated up front because iconv writes through a raw
    // pointer and cannot grow it.
    std::string out(utf8.size() * 2 + 4, '\0');
    // iconv takes a non-const pointer to its input although it only moves that pointer forward and
    // leaves the text itself alone.
    char* src = const_cast<char*>(utf8.data());
    std::size_t src_left = utf8.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    // iconv has lowered dst_left by the number of bytes written, so the difference is the
    // converted length. Without the cut the unused zero bytes would end up in the literal.
    out.resize(out.size() - dst_left);
    static constexpr char digits[] = "0123456789abcdef";
    std::string lit = "0x";
    for (unsigned char b : out) {
        // The high half of the byte goes first: 0xd7 gives d, then 7.
        lit.push_back(digits[b >> 4]);
        lit.push_back(digits[b & 15]);
    }
    return lit;
}

// Replaces the placeholders from left to right, one for each value. There must not be more values
// than placeholders, because find would then return npos and replace would throw
// std::out_of_range.
std::string fill(std::string text, const std::vector<std::string>& values) {
    std::size_t at = 0;
    for (const std::string& v : values) {
        at = text.find("%s", at);
        text.replace(at, 2, v);
        // The search goes on behind the inserted value, so a "%s" inside a value is left as text
        // and does not swallow the next one.
        at += v.size();
    }
    return text;
}

// What a test looks at in a reply: the two columns of the first row, plus the reply's whole list
// of events.
struct Row {
    Value text;
    Value code;
    std::vector<Event> events;
};

int count_quotes(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '"')); }

// The text between the one pair of double quotes, as the station reads it.
std::string message_of(const Row& row) {
    // std::get throws if the column holds something other than a string, which fails the test
    // instead of comparing against an empty text.
    const std::string& t = std::get<std::string>(row.text);
    auto a = t.find('"');
    auto b = t.find('"', a + 1);
    // A text without quotes comes back whole: a is npos, a + 1 wraps to 0, and the length wraps to
    // npos. The tests on quoting therefore use count_quotes and do not rely on this function.
    return t.substr(a + 1, b - a - 1);
}

// Gives each test its own database holding one product with three steps and one unit, SN001, at
// the first of them. Tests act on it through the backend, as a station would, and check the
// outcome in the replies or directly in store_.
class Mes : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel processes out of each
        // other's files. For a parameterised test the name contains a slash, as in
        // RecordNothing/on_hold, so the path gains a level and create_directories is needed to
        // make both.
        dir_ = fs::temp_directory_path() / ("messim_mes_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died before TearDown may have left a directory of the same name, and its old
        // data would break the counts the tests expect.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "mes.db").string();
        store_ = std::make_unique<Store>(path_, true);
        backend_ = std::make_unique<MesBackend>(*store_, std::vector<std::string>{"MES"});
        // The order of the list is the route. Positions count from 0, so the three steps are at
        // positions 0, 1 and 2, which are the numbers place_unit and units() work with.
        store_->add_product("DEMO-A", "演示产品", {"装配", "功能测试", "包装"});
        store_->add_unit("SN001", "DEMO-A", "MR-001");
    }
    void TearDown() override {
        // The backend was built on *store_, so it goes first. The files are deleted only after the
        // store is closed.
        backend_.reset();
        store_.reset();
        fs::remove_all(dir_);
    }

    // Sends a batch on the backend itself, without a session. The tests use it as "everyone else"
    // beside a session that has a transaction open.
    BatchReply run(const std::string& sql) { return backend_->run_batch(sql, SessionInfo{"127.0.0.1:1", "mes", "MES", 51, "MESSIM"}); }
    // Waits until `n` saves wait for the unit `serial`.
    void until_waiting(const std::string& serial, std::size_t n) {
        // Polls up to 10000 times with a pause of 1 ms, so it gives up after ten seconds or a
        // little more. Tests call it before they commit, interrupt or close a cycle, because
        // otherwise the other thread might not have reached its wait yet and the test would prove
        // nothing.
        for (int i = 0; i < 10000 && store_->saves_waiting(serial) != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A failed ASSERT leaves only this helper; the calling test records the failure and
        // carries on.
        ASSERT_EQ(store_->saves_waiting(serial), n);
    }
    std::unique_ptr<BackendSession> session() {
        // Unlike run, a session carries state from one batch to the next, such as an open
        // transaction or SET LOCK_TIMEOUT, until it is destroyed.
        return backend_->open_session(SessionInfo{"127.0.0.1:2", "mes", "MES", 52, "MESSIM"});
    }
    // The batch text of a passing save, for tests that send it through a session of their own or
    // join it to other statements.
    static std::string save_sql(const std::string& sn, const std::string& step) {
        return fill(kSaveResult, {nliteral(sn), gbk_literal(step), gbk_literal("张三"), gbk_literal("L1"), nliteral("PASS"), "0"});
    }
    static std::string get_sql(const std::string& sn, const std::string& step) {
        return fill(kGetUnitInfo, {nliteral(sn), gbk_literal(step), gbk_literal("张三"), gbk_literal("L1")});
    }

    // Takes the first row of the first result set. Any message that comes before it, error or not,
    // is reported as a test failure, while events after that result set are not examined. Tests
    // that expect an error therefore read the reply themselves.
    static Row row_of(const BatchReply& reply) {
        Row r;
        r.events = reply.events;
        for (const Event& e : reply.events) {
            if (const auto* m = std::get_if<Message>(&e)) ADD_FAILURE() << "error " << m->number << ": " << m->text;
            if (const auto* rs = std::get_if<ResultSet>(&e)) {
                r.text = rs->rows.at(0).at(0);
                r.code = rs->rows.at(0).at(1);
                return r;
            }
        }
        ADD_FAILURE() << "no row";
        // With no result set the columns stay at their defaults; the failure is already recorded
        // at this point.
        return r;
    }

    Row get(const std::string& sn, const std::string& step, const std::string& employee = "张三",
            const std::string& line = "L1") {
        return row_of(run(fill(kGetUnitInfo, {nliteral(sn), gbk_literal(step), gbk_literal(employee), gbk_literal(line)})));
    }
    // error_no is put into the batch as it stands, so callers pass SQL: 0, 42, NULL or N'E-17'.
    // The other values are plain text and are turned into literals here.
    Row save(const std::string& sn, const std::string& step, const std::string& verdict, const std::string& error_no,
             const std::string& employee = "张三", const std::string& line = "L1") {
        return row_of(run(fill(kSaveResult, {nliteral(sn), gbk_literal(step), gbk_literal(employee), gbk_literal(line),
                                             nliteral(verdict), error_no})));
    }
    // The code is an integer of 64 bits in the reply; with any other type std::get throws and the
    // test fails.
    static std::int64_t code(const Row& r) { return std::get<std::int64_t>(r.code); }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<MesBackend> backend_;
};

// Walks SN001 through the route. At each step it asks, saves and, except at the last, asks again
// for the step just saved, to show that the save and not the question moved the unit on.
TEST_F(Mes, WholeRoute) {
    Row r = get("SN001", "装配");
    EXPECT_EQ(code(r), kDueHere);
    EXPECT_EQ(message_of(r), "条码 SN001 当前工序 装配，可以作业（产品 DEMO-A，工单 MR-001）");

    const std::vector<std::string> steps = {"装配", "功能测试", "包装"};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(code(get("SN001", steps[i])), kDueHere) << steps[i];
        Row s = save("SN001", steps[i], "PASS", "0");
        // A successful save answers with the same code, 0, as a question about a unit that is due.
        EXPECT_EQ(code(s), kDueHere);
        // The last step has no next one to name: at i = 2, i + 1 equals the size, and the other
        // wording is expected.
        if (i + 1 < steps.size()) {
            EXPECT_EQ(message_of(s), "条码 SN001 工序 " + steps[i] + " 结果 PASS 已保存，下一工序 " + steps[i + 1]);
            Row again = get("SN001", steps[i]);
            EXPECT_EQ(code(again), kOtherStep);
            EXPECT_EQ(message_of(again), "条码 SN001 当前应在工序 " + steps[i + 1] + " 作业，不是 " + steps[i]);
        } else {
            EXPECT_EQ(message_of(s), "条码 SN001 工序 包装 结果 PASS 已保存，全部工序已完成");
        }
    }
    Row done = get("SN001", "包装");
    EXPECT_EQ(code(done), kFinished);
    EXPECT_EQ(message_of(done), "条码 SN001 已完成全部工序");
    // Three saves give three results; the questions asked in between leave none.
    EXPECT_EQ(store_->recent_results(10).size(), 3u);
    EXPECT_EQ(store_->units().at(0).state, "finished");
}

// Three failing attempts carry the error number as a string, an integer and a decimal. All are
// recorded, and the unit stays at position 0.
TEST_F(Mes, FailKeepsTheUnitAndRecordsTheAttempt) {
    Row r = save("SN001", "装配", "FAIL", "N'E-17'", "李四", "L2");
    EXPECT_EQ(code(r), kDueHere);
    EXPECT_EQ(message_of(r), "条码 SN001 工序 装配 结果 FAIL 已保存（错误代码 E-17），仍在本工序");
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    Row numeric = save("SN001", "装配", "FAIL", "42");
    EXPECT_EQ(code(numeric), kDueHere);
    Row decimal = save("SN001", "装配", "FAIL", "1.5");
    EXPECT_EQ(code(decimal), kDueHere);
    // recent_results starts with the newest, so a limit of 1 returns the attempt just saved.
    EXPECT_EQ(store_->recent_results(1).at(0).error_no, "1.5");

    auto results = store_->recent_results(10);
    ASSERT_EQ(results.size(), 3u);
    // The order is 1.5, 42, E-17. Dropping the front one, checked above, leaves 42 at index 0 and
    // E-17 at index 1.
    results.erase(results.begin());
    EXPECT_EQ(results[0].error_no, "42");  // an integer reads as its digits
    EXPECT_EQ(results[1].serial, "SN001");
    EXPECT_EQ(results[1].step, "装配");
    EXPECT_EQ(results[1].employee, "李四");
    EXPECT_EQ(results[1].line, "L2");
    EXPECT_EQ(results[1].verdict, "FAIL");
    EXPECT_EQ(results[1].error_no, "E-17");
    EXPECT_FALSE(results[1].at.empty());
    EXPECT_EQ(store_->units().at(0).position, 0);
}

// One refused request and the answer it must get. The message is the text between the double
// quotes, and name becomes the test's name.
struct Refusal {
    std::string name;
    std::string serial;
    std::string step;
    std::string verdict;
    int code;
    std::string message;
};

// gtest finds this by argument lookup and prints the case's name in its reports; without it the
// struct would be shown as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public Mes, public testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override {
        // The base must run first, since it creates store_ and the product that the units below
        // refer to.
        Mes::SetUp();
        store_->add_unit("HELD1", "DEMO-A", "MR-001");
        store_->hold("HELD1");
        store_->add_unit("DONE1", "DEMO-A", "MR-001");
        // The unit is finished by real saves, so three results already exist when the test body
        // starts. That is why the test compares with a count taken beforehand and not with zero.
        for (const char* step : {"装配", "功能测试", "包装"}) save("DONE1", step, "PASS", "0");
    }
};

// Asks and saves with the same serial and step, and requires the save to leave the number of
// results unchanged.
TEST_P(Refusals, RecordNothing) {
    const Refusal& c = GetParam();
    std::size_t before = store_->recent_results(100).size();
    Row info = get(c.serial, c.step);
    Row saved = save(c.serial, c.step, c.verdict, "0");
    // The question carries no verdict, so in the bad-verdict cases the unit is simply due, and
    // only the save's answer can be checked.
    if (c.code != kBadVerdict) {
        EXPECT_EQ(code(info), c.code);
        EXPECT_EQ(message_of(info), c.message);
    }
    EXPECT_EQ(code(saved), c.code);
    EXPECT_EQ(message_of(saved), c.message);
    EXPECT_EQ(store_->recent_results(100).size(), before);
}

// The bad-verdict rows use a unit and step that are otherwise fine, so the verdict is the only
// thing to refuse. A step foreign to the route gets the same code as one that is not due yet. An
// empty verdict leaves two spaces in a row in the message. The names may contain only letters,
// digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    testing::Values(Refusal{"unknown_unit", "NOPE", "装配", "PASS", kUnknownUnit, "条码 NOPE 不存在"},
                    Refusal{"other_step", "SN001", "包装", "PASS", kOtherStep, "条码 SN001 当前应在工序 装配 作业，不是 包装"},
                    Refusal{"unknown_step", "SN001", "老化", "FAIL", kOtherStep,
                            "条码 SN001 当前应在工序 装配 作业，不是 老化"},
                    Refusal{"finished", "DONE1", "包装", "PASS", kFinished, "条码 DONE1 已完成全部工序"},
                    Refusal{"on_hold", "HELD1", "装配", "PASS", kOnHold, "条码 HELD1 已被暂停（锁定），不能作业"},
                    Refusal{"bad_verdict", "SN001", "装配", "MAYBE", kBadVerdict,
                            "测试结果 MAYBE 无效，只能是 PASS 或 FAIL"},
                    Refusal{"empty_verdict", "SN001", "装配", "", kBadVerdict, "测试结果  无效，只能是 PASS 或 FAIL"}),
    [](const auto& info) { return info.param.name; });

// hold and release return whether they changed anything, so the second call in a row gives false.
TEST_F(Mes, ReleaseMakesAHeldUnitDueAgain) {
    EXPECT_TRUE(store_->hold("SN001"));
    EXPECT_FALSE(store_->hold("SN001"));
    EXPECT_EQ(code(get("SN001", "装配")), kOnHold);
    EXPECT_TRUE(store_->release("SN001"));
    EXPECT_FALSE(store_->release("SN001"));
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
}

// The step names are Latin here because the demo product's Chinese ones have no upper or lower
// case to vary.
TEST_F(Mes, SerialStepAndVerdictIgnoreCaseAndTrailingSpaces) {
    store_->add_product("P2", "", {"ICT", "FCT"});
    store_->add_unit("ab-1", "P2", "");
    EXPECT_EQ(code(get("AB-1 ", "ict ")), kDueHere);
    EXPECT_EQ(code(save("Ab-1", "Ict", "pass ", "0")), kDueHere);
    // The verdict was sent as "pass " and is stored in its plain form.
    EXPECT_EQ(store_->recent_results(1).at(0).verdict, "PASS");
}

// A serial with awkward characters, and a name that gtest accepts for it.
struct DataCase {
    std::string name;
    std::string serial;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class OnlyData : public Mes, public testing::WithParamInterface<DataCase> {};

// Values with quotes, comment markers or SQL are only ever data, and the
// answer still carries exactly one pair of double quotes.
TEST_P(OnlyData, SerialsThatLookLikeSql) {
    const std::string& sn = GetParam().serial;
    // The order number holds double quotes too. It is part of the answer's text, as WholeRoute
    // shows, so quotes from stored data are tested along with those from the request.
    store_->add_unit(sn, "DEMO-A", "MR-\"9\"");
    Row r = get(sn, "装配");
    EXPECT_EQ(code(r), kDueHere);
    EXPECT_EQ(count_quotes(std::get<std::string>(r.text)), 2);
    // The error number is itself a piece of SQL. nliteral doubles its quote, and the check below
    // expects the original text back character for character.
    Row s = save(sn, "装配", "FAIL", nliteral("'); DROP TABLE results; --"));
    EXPECT_EQ(code(s), kDueHere);
    EXPECT_EQ(count_quotes(std::get<std::string>(s.text)), 2);
    EXPECT_EQ(store_->recent_results(1).at(0).serial, sn);
    EXPECT_EQ(store_->recent_results(1).at(0).error_no, "'); DROP TABLE results; --");
    // SN001 from SetUp and the unit added here; neither has gone and no other has appeared.
    EXPECT_EQ(store_->units().size(), 2u);
    // The unknown serial is repeated in the refusal, so that path must also keep its double quote
    // out of the answer.
    Row unknown = get(sn + "\"x", "装配");
    EXPECT_EQ(code(unknown), kUnknownUnit);
    EXPECT_EQ(count_quotes(std::get<std::string>(unknown.text)), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, OnlyData,
                         testing::Values(DataCase{"single_quote", "A'B"}, DataCase{"double_quote", "A\"B"},
                                         DataCase{"comment", "SN--1"}, DataCase{"block_comment", "SN/*1*/"},
                                         DataCase{"semicolon", "SN;1"},
                                         DataCase{"drop_table", "'); DROP TABLE x; --"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Mes, EveryAnswerHasOnePairOfQuotes) {
    // A braced list is evaluated from left to right, and the order matters: the questions, the bad
    // verdict and the FAIL leave SN001 at its first step, so the final PASS is still accepted
    // there.
    for (const Row& r : {get("SN001", "装配"), get("NOPE", "装配"), get("SN001", "包装"), save("SN001", "装配", "X", "0"),
                         save("SN001", "装配", "FAIL", "NULL"), save("SN001", "装配", "PASS", "0")}) {
        EXPECT_EQ(count_quotes(std::get<std::string>(r.text)), 2) << std::get<std::string>(r.text);
    }
}

TEST_F(Mes, InvalidGbkBytesAreAnErrorNotGarbage) {
    // 0xffff is not a valid CP936 character and is sent as the step. 0x41 is a plain "A", so the
    // employee and the line convert without trouble.
    BatchReply reply = run(fill(kGetUnitInfo, {"N'SN001'", "0xffff", "0x41", "0x41"}));
    const Message* m = nullptr;
    for (const Event& e : reply.events) {
        // Keeps the first message and ignores later ones.
        if (!m) m = std::get_if<Message>(&e);
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->number, 8114);
    EXPECT_EQ(m->text, "Error converting data type varbinary to varchar.");
    EXPECT_EQ(m->procedure, "uspGetUnitInfo");
}

TEST_F(Mes, ResultsAreOnDiskWhenTheAnswerIsSent) {
    save("SN001", "装配", "PASS", "0");
    // A second connection, as another process would open it.
    Store other(path_, false);
    ASSERT_EQ(other.recent_results(5).size(), 1u);
    // The save wrote both the result and the unit's move to the second step, and the second
    // connection sees both.
    EXPECT_EQ(other.units().at(0).step, "功能测试");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // WAL mode is recorded in the database file, so a bare connection that sets nothing still
    // reports it.
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    // The statement has to go before the connection, because sqlite3_close refuses to close while
    // one is left.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// Checks that the database and both side files are readable and writable by their owner and nobody
// else.
TEST_F(Mes, TheDatabaseAndItsJournalsAreTheOwnersAlone) {
    // Made under the most permissive umask, with a write so that the WAL
    // and its index exist.
    mode_t before = ::umask(0);
    fs::path path = dir_ / "private.db";
    {
        Store store(path.string(), true);
        store.add_product("P1", "", {"a"});
        // The check runs while the store is open, since SQLite removes the -wal and -shm files
        // when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path file = path.string() + suffix;
            ASSERT_TRUE(fs::exists(file)) << file;
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << file;
        }
    }
    ::umask(before);
}

TEST_F(Mes, OpeningAMissingFileWithoutCreateFails) {
    EXPECT_THROW(Store store((dir_ / "none.db").string(), false), SqliteError);
}

// The refused cases are a serial already in use, an unknown product, a product that exists, an
// empty route, and a route naming a step twice.
TEST_F(Mes, RouteDataIsChecked) {
    EXPECT_THROW(store_->add_unit("SN001", "DEMO-A", ""), std::invalid_argument);
    EXPECT_THROW(store_->add_unit("SN9", "NOPE", ""), std::invalid_argument);
    EXPECT_THROW(store_->add_product("DEMO-A", "", {"x"}), std::invalid_argument);
    EXPECT_THROW(store_->add_product("P3", "", {}), std::invalid_argument);
    // Step names ignore case, so "a" and "A" would be the same step and a station's request could
    // not tell them apart.
    EXPECT_THROW(store_->add_product("P3", "", {"a", "A"}), std::invalid_argument);
}

TEST_F(Mes, LoginsAreSaltedHashes) {
    store_->add_login("station", "s3cret-pw");
    // Shares its password with the first login, so that the comparison of the two hashes further
    // down means something.
    store_->add_login("other", "s3cret-pw");
    EXPECT_TRUE(store_->verify_login("station", "s3cret-pw"));
    EXPECT_TRUE(backend_->verify_login("STATION", "s3cret-pw"));  // login names ignore case
    EXPECT_FALSE(backend_->verify_login("station", "s3cret-PW"));
    EXPECT_FALSE(backend_->verify_login("station", ""));
    EXPECT_FALSE(backend_->verify_login("nobody", "s3cret-pw"));
    EXPECT_THROW(store_->add_login("x", ""), std::invalid_argument);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT hash FROM logins ORDER BY name", -1, &st, nullptr);
    // Copies are kept because SQLite's text pointer is valid only until the next step or finalize.
    std::vector<std::string> hashes;
    while (sqlite3_step(st) == SQLITE_ROW) hashes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_EQ(hashes.size(), 2u);
    for (const std::string& h : hashes) {
        // rfind with position 0 can match only at the very start, which makes this a test of the
        // prefix.
        EXPECT_EQ(h.rfind("$argon2id$", 0), 0u) << h;
        EXPECT_EQ(h.find("s3cret"), std::string::npos);
    }
    EXPECT_NE(hashes[0], hashes[1]);  // the same password, two salts

    // Adding a login that exists replaces its password, unlike add_unit and add_product, which
    // refuse a duplicate.
    store_->add_login("station", "new-pw");
    EXPECT_FALSE(store_->verify_login("station", "s3cret-pw"));
    EXPECT_TRUE(store_->verify_login("station", "new-pw"));
}

TEST_F(Mes, AVerifiedPasswordIsRecognisedOnlyWhileItsHashIsStored) {
    store_->add_login("station", "s3cret-pw");
    store_->add_login("other", "0ther-pw");
    // Each pair: once checked in full, then from the kept verifier.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(backend_->verify_login("station", "s3cret-pw"));
        EXPECT_TRUE(backend_->verify_login("STATION", "s3cret-pw"));
        EXPECT_FALSE(backend_->verify_login("station", "s3cret-p"));
        // Trailing spaces are ignored in serials and steps, but in a password they count.
        EXPECT_FALSE(backend_->verify_login("station", "s3cret-pw "));
        EXPECT_FALSE(backend_->verify_login("station", "0ther-pw"));  // another login's password
        EXPECT_FALSE(backend_->verify_login("other", "s3cret-pw"));
        EXPECT_TRUE(backend_->verify_login("other", "0ther-pw"));
    }
    // Another process changes the password while this one serves.
    Store(path_, false).add_login("station", "new-pw");
    // This backend accepted the password a moment ago, so the refusal shows that the stored hash
    // is consulted again and not just what was remembered.
    EXPECT_FALSE(backend_->verify_login("station", "s3cret-pw"));
    EXPECT_TRUE(backend_->verify_login("station", "new-pw"));
    // ... and back to the old one: a new salt, a new hash, checked in full.
    Store(path_, false).add_login("station", "s3cret-pw");
    EXPECT_FALSE(backend_->verify_login("station", "new-pw"));
    EXPECT_TRUE(backend_->verify_login("station", "s3cret-pw"));
    // A login removed behind its back is no longer accepted.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Goes around the Store entirely, so the backend can learn of the removal only from the
    // database.
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM logins WHERE name = 'station'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(backend_->verify_login("station", "s3cret-pw"));
    EXPECT_TRUE(backend_->verify_login("other", "0ther-pw"));
}

TEST_F(Mes, DatabasesIgnoreCase) {
    EXPECT_TRUE(backend_->has_database("mes"));
    EXPECT_FALSE(backend_->has_database("master"));
}

// --- faults --------------------------------------------------------------

std::vector<std::string> kinds_of(const BatchReply& reply) {
    std::vector<std::string> out;
    for (const Event& e : reply.events) {
        if (std::holds_alternative<Delay>(e)) out.push_back("DELAY");
        if (std::holds_alternative<Disconnect>(e)) out.push_back("DISCONNECT");
        if (std::holds_alternative<Message>(e)) out.push_back("ERROR");
        if (std::holds_alternative<ResultSet>(e)) out.push_back("ROWS");
    }
    return out;
}

TEST_F(Mes, DelayComesBeforeTheAnswer) {
    // By position, the fields are procedure, kind, delay in milliseconds, error number, return
    // code and text. The kind decides which of them must be filled.
    store_->set_fault(Fault{"uspGetUnitInfo", "delay", 1500, {}, {}, {}});
    BatchReply reply = run(fill(kGetUnitInfo, {"N'SN001'", gbk_literal("装配"), "0x41", "0x41"}));
    EXPECT_EQ(kinds_of(reply), (std::vector<std::string>{"DELAY", "ROWS"}));
    // The delay is handed over as an event with its length, so the test can check 1500 ms without
    // waiting for it.
    EXPECT_EQ(std::get<Delay>(reply.events[0]).duration, std::chrono::milliseconds(1500));
    // The other procedure is untouched.
    EXPECT_EQ(kinds_of(run(fill(kSaveResult, {"N'SN001'", gbk_literal("装配"), "0x41", "0x41", "N'FAIL'", "1"}))),
              (std::vector<std::string>{"ROWS"}));
}

TEST_F(Mes, DisconnectDropsTheAnswerButKeepsTheWork) {
    store_->set_fault(Fault{"uspSaveResult", "disconnect", {}, {}, {}, {}});
    BatchReply reply = run(fill(kSaveResult, {"N'SN001'", gbk_literal("装配"), "0x41", "0x41", "N'PASS'", "0"}));
    EXPECT_EQ(kinds_of(reply), (std::vector<std::string>{"DISCONNECT"}));
    EXPECT_TRUE(std::holds_alternative<Disconnect>(reply.events.back()));
    // The result was recorded although the client got no answer, so a lost connection does not
    // tell a station that its save failed.
    EXPECT_EQ(store_->recent_results(5).size(), 1u);
}

TEST_F(Mes, ErrorFaultSendsTheGivenError) {
    store_->set_fault(Fault{"uspGetUnitInfo", "error", {}, 50001, {}, std::string("MES 维护中")});
    BatchReply reply = run(fill(kGetUnitInfo, {"N'SN001'", gbk_literal("装配"), "0x41", "0x41"}));
    const Message& m = std::get<Message>(reply.events.at(0));
    EXPECT_EQ(m.number, 50001);
    EXPECT_EQ(m.text, "MES 维护中");
    EXPECT_EQ(m.procedure, "uspGetUnitInfo");
    // The fault names no severity; 16 is what the reply carries in that case.
    EXPECT_EQ(m.severity, 16);
}

TEST_F(Mes, ReturnAndMalformedFaultsReplaceTheAnswer) {
    store_->set_fault(Fault{"uspSaveResult", "return", {}, {}, 9, std::string("系统繁忙")});
    Row r = save("SN001", "装配", "PASS", "0");
    EXPECT_EQ(code(r), 9);
    // The given text is put between double quotes, so a station still finds one pair to read.
    EXPECT_EQ(std::get<std::string>(r.text), "\"系统繁忙\"");
    EXPECT_TRUE(store_->recent_results(5).empty());  // the unit is left as it is

    store_->set_fault(Fault{"uspGetUnitInfo", "malformed", {}, {}, {}, {}});
    Row m = get("SN001", "装配");
    // Without a text of its own a malformed answer holds three quotes, which cannot be read as one
    // pair.
    EXPECT_EQ(count_quotes(std::get<std::string>(m.text)), 3);
    store_->set_fault(Fault{"uspGetUnitInfo", "malformed", {}, {}, {}, std::string("a\"b\"c\"d\"e")});
    // A given text is sent exactly as it stands, with no quotes added, and the later of the two
    // settings is the one that answers.
    EXPECT_EQ(std::get<std::string>(get("SN001", "装配").text), "a\"b\"c\"d\"e");
}

TEST_F(Mes, MissingFaultMakesTheProcedureVanish) {
    store_->set_fault(Fault{"uspGetUnitInfo", "missing", {}, {}, {}, {}});
    BatchReply reply = run(fill(kGetUnitInfo, {"N'SN001'", gbk_literal("装配"), "0x41", "0x41"}));
    const Message& m = std::get<Message>(reply.events.at(0));
    // 2812 is SQL Server's number for a procedure that does not exist, and the name is repeated
    // with its schema as the batch wrote it.
    EXPECT_EQ(m.number, 2812);
    EXPECT_EQ(m.text, "Could not find stored procedure 'dbo.uspGetUnitInfo'.");

    // No kind means faults of any kind for that procedure; the return value is how many were
    // removed.
    EXPECT_EQ(store_->clear_faults("uspGetUnitInfo", std::nullopt), 1u);
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
}

TEST_F(Mes, FaultsChangeWhileServing) {
    Store other(path_, false);  // as `messim fault set` would, from another process
    other.set_fault(Fault{"uspGetUnitInfo", "return", {}, {}, 4, std::string("手动")});
    EXPECT_EQ(code(get("SN001", "装配")), 4);
    // The procedure's name is matched without regard to case, and giving a kind limits the removal
    // to that kind.
    other.clear_faults("uspgetunitinfo", std::string("return"));
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    // This store's own changes, and the other's again, each at the next call.
    store_->set_fault(Fault{"uspGetUnitInfo", "return", {}, {}, 3, std::string("自己")});
    EXPECT_EQ(code(get("SN001", "装配")), 3);
    other.set_fault(Fault{"uspGetUnitInfo", "return", {}, {}, 2, std::string("手动")});
    EXPECT_EQ(code(get("SN001", "装配")), 2);
    store_->clear_faults("uspGetUnitInfo", std::nullopt);
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    EXPECT_THROW(other.set_fault(Fault{"uspNothing", "delay", 1, {}, {}, {}}), std::invalid_argument);
    EXPECT_THROW(other.set_fault(Fault{"uspGetUnitInfo", "explode", {}, {}, {}, {}}), std::invalid_argument);
    // 4294967296 is 2 to the power 32 and does not fit the int that the batch declares for
    // @RETURN.
    EXPECT_THROW(other.set_fault(Fault{"uspGetUnitInfo", "return", {}, {}, 4294967296LL, {}}), std::invalid_argument);
    EXPECT_THROW(other.set_fault(Fault{"uspGetUnitInfo", "error", {}, 12999, {}, {}}), std::invalid_argument);
}

// A request's reads are one read transaction, which ends before the request
// writes and with the request: a read after a save in the same batch sees
// the save, and the next request sees what another process committed.
TEST_F(Mes, ARequestsReadsSeeItsOwnSavesAndTheNextRequestSeesOthers) {
    auto s = session();
    const std::string station = gbk_literal("张三") + ", " + gbk_literal("L1");
    // The variables are numbered because one batch cannot declare the same name twice. The save
    // moves the unit on, so the third call must find the second step due; a read still held from
    // the first call would answer that it is not.
    BatchReply reply = s->run_batch(
        "DECLARE @t1 nvarchar(4000), @r1 int, @t2 nvarchar(500), @r2 int, @t3 nvarchar(4000), @r3 int;\n"
        "exec dbo.uspGetUnitInfo N'SN001', " + gbk_literal("装配") + ", " + station + ", @t1 OUT, @r1 OUT;\n"
        "exec dbo.uspSaveResult N'SN001', " + gbk_literal("装配") + ", " + station + ", N'PASS', 0, @t2 OUT, @r2 OUT;\n"
        "exec dbo.uspGetUnitInfo N'SN001', " + gbk_literal("功能测试") + ", " + station + ", @t3 OUT, @r3 OUT;\n"
        "SELECT @r1, @r2, @r3;");
    std::vector<Value> codes;
    for (const Event& e : reply.events) {
        if (const auto* m = std::get_if<Message>(&e)) ADD_FAILURE() << "error " << m->number << ": " << m->text;
        if (const auto* rs = std::get_if<ResultSet>(&e)) codes = rs->rows.at(0);
    }
    EXPECT_EQ(codes, (std::vector<Value>{std::int64_t{kDueHere}, std::int64_t{0}, std::int64_t{kDueHere}}));
    Store other(path_, false);  // as `messim unit hold` would, from another process
    EXPECT_TRUE(other.hold("SN001"));
    // The same session asks again, so this would fail if it kept its earlier view across requests.
    EXPECT_EQ(code(row_of(s->run_batch(get_sql("SN001", "功能测试")))), kOnHold);
    EXPECT_TRUE(other.release("SN001"));
    EXPECT_EQ(code(row_of(s->run_batch(get_sql("SN001", "功能测试")))), kDueHere);
}

// GetUnitInfo's reads are kept between requests only while nothing is
// committed: a unit another process adds or moves, and one of this store's
// own saves, is seen at the next call, whatever was asked before.
TEST_F(Mes, WhatAReaderKeptIsReadAgainAfterAnyCommit) {
    Store other(path_, false);  // as `messim unit add` would, from another process
    // Asked before the unit exists, so that a kept "unknown" would be caught once the unit has
    // been added.
    EXPECT_EQ(code(get("SN404", "装配")), kUnknownUnit);
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    other.add_unit("SN404", "DEMO-A", "MR-002");
    EXPECT_EQ(code(get("SN404", "装配")), kDueHere);
    // Position 1 is the second step, so the first step, just reported as due, must now be refused.
    other.place_unit("SN001", 1, "active");
    EXPECT_EQ(code(get("SN001", "装配")), kOtherStep);
    // The serial is spelled differently on purpose: both spellings must lead to the unit's new
    // state.
    EXPECT_EQ(code(get("sn001 ", "功能测试")), kDueHere);
    EXPECT_EQ(code(save("SN001", "功能测试", "PASS", "0")), kDueHere);
    EXPECT_EQ(code(get("SN001", "包装")), kDueHere);
}

// Serials past what a reader keeps make it read again, and answer as before.
TEST_F(Mes, MoreSerialsThanAReaderKeepsStillAnswerRight) {
    // Two more different serials than the limit, so the number of kept units is certainly
    // exceeded.
    for (std::size_t i = 0; i < limits::kMaxKeptUnitsPerReader + 2; ++i) {
        ASSERT_EQ(code(get("X" + std::to_string(i), "装配")), kUnknownUnit) << i;
    }
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    Store other(path_, false);
    EXPECT_TRUE(other.hold("SN001"));
    EXPECT_EQ(code(get("SN001", "装配")), kOnHold);
}

// The Store refuses every fault that fault_problem finds wrong, with its
// words, and keeps the procedure's name as the MES spells it.
TEST_F(Mes, SetFaultChecksTheFaultRules) {
    // Each entry breaks one rule: no delay given, a delay one above the maximum, a negative delay,
    // an error without a number, a return without a code, a procedure with a schema in front, and
    // a kind in the wrong case. Case is forgiven in the procedure's name but not in the kind.
    const Fault incomplete[] = {
        {"uspGetUnitInfo", "delay", {}, {}, {}, {}},       {"uspGetUnitInfo", "delay", kMaxDelayMs + 1, {}, {}, {}},
        {"uspGetUnitInfo", "delay", -1, {}, {}, {}},       {"uspSaveResult", "error", {}, {}, {}, {}},
        {"uspSaveResult", "return", {}, {}, {}, {}},       {"dbo.uspSaveResult", "missing", {}, {}, {}, {}},
        {"uspGetUnitInfo", "Delay", 10, {}, {}, {}},
    };
    for (const Fault& f : incomplete) {
        SCOPED_TRACE(f.procedure + " " + f.kind);
        ASSERT_FALSE(fault_problem(f).empty());
        try {
            store_->set_fault(f);
            // Reached only when set_fault did not throw, in which case the trace above names the
            // entry.
            ADD_FAILURE() << "set";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), fault_problem(f));
        }
    }
    EXPECT_TRUE(store_->faults(std::nullopt).empty());
    // The maximum itself is accepted, and the name is recognised despite capitals and two trailing
    // spaces.
    store_->set_fault(Fault{"USPGETUNITINFO  ", "delay", kMaxDelayMs, {}, {}, {}});
    ASSERT_EQ(store_->faults(std::nullopt).size(), 1u);
    EXPECT_EQ(store_->faults(std::nullopt)[0].procedure, "uspGetUnitInfo");
}

// Eight threads each take their own five units through the three steps on one shared backend. No
// unit belongs to two threads, so each answer should be code 0 and a refusal means that the
// threads disturbed one another.
TEST_F(Mes, ManyStationsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kUnits = 5;
    for (int t = 0; t < kThreads; ++t) {
        for (int u = 0; u < kUnits; ++u) store_->add_unit("T" + std::to_string(t) + "-" + std::to_string(u), "DEMO-A", "");
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run; the other captures
        // outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int u = 0; u < kUnits; ++u) {
                std::string sn = "T" + std::to_string(t) + "-" + std::to_string(u);
                for (const char* step : {"装配", "功能测试", "包装"}) {
                    BatchReply a = run(fill(kGetUnitInfo, {nliteral(sn), gbk_literal(step), "0x41", "0x41"}));
                    BatchReply b = run(fill(kSaveResult, {nliteral(sn), gbk_literal(step), "0x41", "0x41", "N'PASS'", "0"}));
                    for (const BatchReply* r : {&a, &b}) {
                        // Stays false if the reply has no result set, so an error or a lost answer
                        // is counted as wrong as well.
                        bool ok = false;
                        for (const Event& e : r->events) {
                            if (const auto* rs = std::get_if<ResultSet>(&e)) ok = rs->rows[0][1] == Value{std::int64_t{0}};
                        }
                        if (!ok) ++wrong;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // 8 threads times 5 units times 3 steps makes 120 results, well under the limit of 1000.
    EXPECT_EQ(store_->recent_results(1000).size(), static_cast<std::size_t>(kThreads * kUnits * 3));
}

TEST_F(Mes, ATransactionsWritesAreSeenByOthersAndKeptOnlyAtCommit) {
    auto client = session();
    client->run_batch("BEGIN TRAN");
    EXPECT_EQ(code(row_of(client->run_batch(save_sql("SN001", "装配")))), kDueHere);
    // The writer sees its own write; everyone else the unit as it was.
    EXPECT_EQ(code(row_of(client->run_batch(get_sql("SN001", "功能测试")))), kDueHere);
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    // The store's own view has no result yet, since the save is still inside the client's open
    // transaction.
    EXPECT_TRUE(store_->recent_results(10).empty());
    client->run_batch("COMMIT TRAN");
    EXPECT_EQ(code(get("SN001", "功能测试")), kDueHere);
    EXPECT_EQ(store_->recent_results(10).size(), 1u);
}

TEST_F(Mes, RollbackOrADroppedConnectionUndoesTheTransaction) {
    auto client = session();
    client->run_batch("BEGIN TRAN");
    client->run_batch(save_sql("SN001", "装配"));
    client->run_batch("ROLLBACK");
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    EXPECT_TRUE(store_->recent_results(10).empty());

    // This transaction is begun by a request of its own and not by SQL text, and must be undone in
    // the same way.
    client->run_transaction_request({TransactionRequest::Kind::Begin, false});
    client->run_batch(save_sql("SN001", "装配"));
    client.reset();  // the connection is gone
    // Asked straight after the session is destroyed, so the rollback has to be complete by the
    // time reset returns.
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    EXPECT_TRUE(store_->recent_results(10).empty());
    EXPECT_EQ(store_->units().at(0).position, 0);
}

// The error numbers of a reply, in order.
std::vector<int> error_numbers(const BatchReply& reply) {
    std::vector<int> out;
    for (const Event& e : reply.events) {
        // Messages that are not errors are skipped, so an empty list means that the batch raised
        // none.
        if (const auto* m = std::get_if<Message>(&e); m && m->is_error) out.push_back(m->number);
    }
    return out;
}

std::int64_t trancount(BackendSession& s) {
    for (const Event& e : s.run_batch("SELECT @@TRANCOUNT").events) {
        if (const auto* rs = std::get_if<ResultSet>(&e)) return std::get<std::int64_t>(rs->rows.at(0).at(0));
    }
    // A real count is never negative, so -1 stands for a reply without a result set and matches no
    // expected value.
    return -1;
}

TEST_F(Mes, AnOpenTransactionHoldsUpOnlyTheSavesOfItsOwnUnits) {
    store_->add_unit("SN002", "DEMO-A", "MR-001");
    auto holder = session();
    holder->run_batch("BEGIN TRAN");
    EXPECT_EQ(code(row_of(holder->run_batch(save_sql("SN001", "装配")))), kDueHere);
    // Another unit's save goes on at once; reads see what is committed.
    EXPECT_EQ(code(save("SN002", "装配", "PASS", "0")), kDueHere);
    EXPECT_EQ(code(get("SN001", "装配")), kDueHere);
    // The same unit's save waits: past SET LOCK_TIMEOUT with error 1222,
    // the connection and its own transaction going on.
    auto other = session();
    other->run_batch("SET LOCK_TIMEOUT 100");
    // The serial is written differently from the holder's, yet it must run into the same unit's
    // lock.
    EXPECT_EQ(error_numbers(other->run_batch("BEGIN TRAN " + save_sql("sn001 ", "装配"))), std::vector<int>{1222});
    // The timeout ended only the save. The transaction is still open, which is why the test has to
    // roll it back.
    EXPECT_EQ(trancount(*other), 1);
    other->run_batch("ROLLBACK");
    // With the default (-1) until the holder ends; it then sees the unit as
    // the holder left it.
    auto waiting = std::async(std::launch::async, [&] { return code(save("SN001", "装配", "PASS", "0")); });
    until_waiting("SN001", 1);
    holder->run_batch("COMMIT");
    // The holder's commit moved the unit past the first step, so the delayed save is refused and
    // not recorded a second time. The two results below are the holder's and the one for SN002.
    EXPECT_EQ(waiting.get(), kOtherStep);
    EXPECT_EQ(store_->recent_results(10).size(), 2u);
}

TEST_F(Mes, AWaitThatWouldDeadlockRollsBackTheVictimAndLetsTheOtherOn) {
    store_->add_unit("SN002", "DEMO-A", "MR-001");
    auto first = session();
    auto second = session();
    first->run_batch("BEGIN TRAN " + save_sql("SN001", "装配"));
    second->run_batch("BEGIN TRAN " + save_sql("SN002", "装配"));
    // The first session holds SN001 and now waits for SN002, which the second one holds.
    auto waiting = std::async(std::launch::async, [&] { return first->run_batch(save_sql("SN002", "装配")); });
    until_waiting("SN002", 1);
    // This request would close the circle. The first session is known to be waiting already, so it
    // is the second that gets error 1205 at once.
    BatchReply victim = second->run_batch(save_sql("SN001", "装配"));
    EXPECT_EQ(error_numbers(victim), std::vector<int>{1205});
    // The victim's whole transaction is gone, and that frees SN002 for the first session.
    EXPECT_EQ(trancount(*second), 0);
    EXPECT_EQ(error_numbers(waiting.get()), std::vector<int>{});
    first->run_batch("COMMIT");
    // The first transaction's two saves are kept; the victim's none.
    EXPECT_EQ(store_->recent_results(10).size(), 2u);
}

TEST_F(Mes, ACommitAfterACommandMovedItsUnitIsAnUpdateConflictAndRollsBack) {
    auto client = session();
    client->run_batch("BEGIN TRAN " + save_sql("SN001", "装配"));
    // Moves the unit directly in the store and does not wait for the open transaction; if it did,
    // this single thread would hang here.
    store_->place_unit("SN001", 2, "active");
    BatchReply commit = client->run_batch("COMMIT");
    EXPECT_EQ(error_numbers(commit), std::vector<int>{3960});
    EXPECT_EQ(trancount(*client), 0);
    EXPECT_TRUE(store_->recent_results(10).empty());
    // The command's move stands: the unit is at position 2 and not at the 1 that the save would
    // have given it.
    EXPECT_EQ(store_->units().at(0).position, 2);
    // The unit's lock went with the transaction.
    EXPECT_EQ(code(save("SN001", "包装", "PASS", "0")), kDueHere);
}

TEST_F(Mes, AnInterruptEndsASavesWaitAndNothingOfTheRequestRunsAfterIt) {
    auto holder = session();
    holder->run_batch("BEGIN TRAN " + save_sql("SN001", "装配"));
    auto other = session();
    // Two saves in one batch; the second's DECLARE left out.
    std::string second = save_sql("SN001", "装配");
    // Cuts after the first ";\n", which ends the DECLARE, because declaring the same variables
    // twice in a batch is an error. What remains starts at exec.
    second = second.substr(second.find(";\n") + 2);
    auto waiting = std::async(std::launch::async, [&] { return other->run_batch(save_sql("SN001", "装配") + second); });
    until_waiting("SN001", 1);
    other->interrupt().raise();
    // The holder still has the unit at this point, so a second save that began to wait would keep
    // get() from returning.
    EXPECT_EQ(error_numbers(waiting.get()), (std::vector<int>{3617, 3617}));
    holder->run_batch("ROLLBACK");
    EXPECT_TRUE(store_->recent_results(10).empty());
    // The interrupt is cleared before the session is used again; the save then succeeds, so the
    // session itself has survived.
    other->interrupt().clear();
    EXPECT_EQ(code(row_of(other->run_batch(save_sql("SN001", "装配")))), kDueHere);
}

TEST_F(Mes, ATransactionThatOnlyReadsHoldsUpNoWriter) {
    auto reader = session();
    reader->run_batch("BEGIN TRAN");
    EXPECT_EQ(code(row_of(reader->run_batch(get_sql("SN001", "装配")))), kDueHere);
    // Another connection writes at once, without waiting for the reader.
    EXPECT_EQ(code(save("SN001", "装配", "PASS", "0")), kDueHere);
    // Inside its open transaction the reader now sees the other connection's committed save: its
    // view is not fixed at BEGIN TRAN.
    EXPECT_EQ(code(row_of(reader->run_batch(get_sql("SN001", "功能测试")))), kDueHere);
    reader->run_batch("COMMIT");
}

}  // namespace
}  // namespace messim::mesdb
