// The messim command, run as a real process in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the built messim program as a child process and judges it by its exit code, its output and
// the files it leaves behind. The Cli fixture gives a test an empty folder, and its messim method
// goes through run to run_program, which feeds standard input, collects both outputs and waits for
// the end. Tests that need data call init_demo first, since the other commands work on the
// database it creates. The password, help and usage tests take their rows from parameter tables.
// Serving instead keeps a server running in the background while a test talks to it or signals it.
struct Result {
    // Stays at -1 when no process was started, a value no exit code can take.
    int code = -1;
    std::string out;
    std::string err;
};

// Reads until the far end is closed, which happens once no process holds the write end, so this
// normally blocks until the child has exited. A read error ends it the same way, with the text so
// far.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Runs messim with `args` in `dir`; `env` entries are added to a minimal
// environment (PATH only), `input` goes to its standard input.
Result run_program(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& input) {
    int in[2], out[2], err[2];
    // Without its pipes no child is started, and the default code of -1 fails the caller's
    // comparison.
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The originals go once they are copied to 0, 1 and 2. If the child kept in[1], it would
        // hold its own input open and never see it end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        // _exit skips the exit handlers and buffered output copied from the test process, which
        // would otherwise run or print twice. 126 tells a folder that can't be entered from 127, a
        // program that can't be started.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        // argv holds pointers into the strings of `all`, so it is built after the last insertion;
        // growing the vector later could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child gets this list in place of the test's own environment, so a password variable
        // set in the developer's shell can't change a result.
        std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        // execve finds the end of both lists by their null pointer.
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // With no input the child still has a pipe as its standard input, and closing the parent's end
    // below lets it read end of file at once instead of waiting on a terminal.
    if (!input.empty()) {
        ssize_t ignored = ::write(in[1], input.data(), input.size());
        (void)ignored;
    }
    ::close(in[1]);
    Result r;
    // Reading comes before waitpid, because a child with more output than a pipe can hold would
    // block on writing and never exit.
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gets 128 plus the signal's number, as shells report it: SIGKILL,
    // number 9, gives 137. No expected exit code here is that high, so a crash can't pass for a
    // refusal.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// MESSIM_BINARY has to be an absolute path, since the child changes to `dir` before execve looks
// it up.
Result run(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           const std::string& input = "") {
    return run_program(MESSIM_BINARY, dir, args, env, input);
}

class Cli : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, and the test's name
        // keeps tests within one process apart. A parameterized test's name contains a slash, so
        // its folder is nested and needs create_directories.
        dir_ = fs::temp_directory_path() / ("messim_cli_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier process with the same id would make init find a database
        // already there.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The command starts in dir_, so the default messim.db, its certificate and any messim.ini are
    // looked up there.
    Result messim(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& input = "") {
        return run(dir_, args, env, input);
    }
    // Creates the demo data and the login that the tsql test signs in with. ASSERT_EQ needs a void
    // function, and when it fails it leaves this helper, not the test that called it.
    void init_demo() {
        Result r = messim({"init", "--demo", "--login", "station"}, {"MESSIM_PASSWORD=demo-Pw1"});
        ASSERT_EQ(r.code, 0) << r.err;
    }

    fs::path dir_;
};

TEST_F(Cli, InitDemoThenShow) {
    init_demo();
    EXPECT_TRUE(fs::exists(dir_ / "messim.db"));
    Result show = messim({"show"});
    ASSERT_EQ(show.code, 0) << show.err;
    // These come from different parts of the output: unit serials, the product, the work order, a
    // step with its place in the route, a held unit and a section title. The Chinese step name
    // also has to come through the pipe as unbroken UTF-8.
    for (const char* text : {"DEMO0001", "DEMO0005", "DEMO-A", "MR-DEMO-01", "装配 (1/3)", "on hold", "Recent results"}) {
        EXPECT_NE(show.out.find(text), std::string::npos) << text << "\n" << show.out;
    }
    // Running init again keeps what is there.
    Result again = messim({"init", "--demo"});
    EXPECT_EQ(again.code, 0);
    // A second init succeeds and says so, which lets a setup script run it without checking first.
    EXPECT_NE(again.out.find("already present"), std::string::npos);
}

// The exit codes tell the kinds of refusal apart: 2 for a serial that is taken, 3 for a product or
// unit that doesn't exist or a unit already in the state asked for.
TEST_F(Cli, UnitCommands) {
    init_demo();
    EXPECT_EQ(messim({"unit", "add", "X1", "--product", "DEMO-A", "--work-order", "MR-7"}).code, 0);
    EXPECT_EQ(messim({"unit", "add", "X1", "--product", "DEMO-A"}).code, 2);  // already there
    EXPECT_EQ(messim({"unit", "add", "X2", "--product", "NOPE"}).code, 3);
    EXPECT_EQ(messim({"unit", "hold", "X1"}).code, 0);
    // Holding twice is an error and not a silent success, so a script learns that its call changed
    // nothing.
    Result again = messim({"unit", "hold", "X1"});
    EXPECT_EQ(again.code, 3);
    EXPECT_EQ(again.err, "messim: unit X1 is already on hold\n");
    EXPECT_EQ(messim({"unit", "release", "X1"}).code, 0);
    Result active = messim({"unit", "release", "X1"});
    EXPECT_EQ(active.code, 3);
    EXPECT_EQ(active.err, "messim: unit X1 is not on hold\n");
    Result missing = messim({"unit", "hold", "NOPE"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.err, "messim: no unit NOPE\n");
    // Repeating --step builds the route in the order given, which the check for ICT (1/2) relies
    // on below.
    EXPECT_EQ(messim({"product", "add", "P2", "--name", "第二", "--step", "ICT", "--step", "FCT"}).code, 0);
    EXPECT_EQ(messim({"unit", "add", "Y1", "--product", "P2"}).code, 0);
    // A line break is accepted in a serial and stored; it is show that has to escape it, as \x0a.
    EXPECT_EQ(messim({"unit", "add", "Z\n1", "--product", "DEMO-A"}).code, 0);
    Result show = messim({"show"});
    EXPECT_NE(show.out.find("MR-7"), std::string::npos);
    EXPECT_NE(show.out.find("Z\\x0a1"), std::string::npos);  // a value can't split the table's lines
    // Y1 has no results yet, so it stands at the first of its product's two steps.
    EXPECT_NE(show.out.find("ICT (1/2)"), std::string::npos);
}

TEST_F(Cli, CommandsWithoutADatabaseFail) {
    Result r = messim({"show"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("messim init"), std::string::npos);
    // SQLite creates a missing file when it opens one with its default flags, so this checks that
    // a mere show leaves no empty database behind.
    EXPECT_FALSE(fs::exists(dir_ / "messim.db"));
}

struct PasswordCase {
    // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores.
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string input;
    int code;
};

// GoogleTest calls this to describe a parameter; without it the struct would be dumped as raw
// bytes.
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class Passwords : public Cli, public testing::WithParamInterface<PasswordCase> {};

TEST_P(Passwords, ComeFromStdinOrTheEnvironmentOnly) {
    init_demo();
    const PasswordCase& c = GetParam();
    std::vector<std::string> args = {"login", "add", "op1"};
    // The row's options follow the user name, so a row without any tests the default variable.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = messim(args, c.env, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    // The accepted passwords in the table share a prefix, so one search per stream shows that none
    // of them is echoed.
    if (c.code == 0) {
        EXPECT_EQ(r.out.find("pw-"), std::string::npos);
        EXPECT_EQ(r.err.find("pw-"), std::string::npos);
    }
}

// One line ending is taken off the standard input, LF or CRLF, and a line with nothing else on it
// counts as no password. The last row sets a good variable as well, so its exit code of 2 comes
// from the refused --password option and not from a missing password.
INSTANTIATE_TEST_SUITE_P(
    Table, Passwords,
    testing::Values(PasswordCase{"environment", {}, {"MESSIM_PASSWORD=pw-1"}, "", 0},
                    PasswordCase{"named_environment", {"--password-env", "STATION_PW"}, {"STATION_PW=pw-2"}, "", 0},
                    PasswordCase{"stdin", {"--password-stdin"}, {}, "pw-3\n", 0},
                    PasswordCase{"stdin_with_crlf", {"--password-stdin"}, {}, "pw-3\r\n", 0},
                    PasswordCase{"none", {}, {}, "", 2},
                    PasswordCase{"empty_stdin", {"--password-stdin"}, {}, "\n", 2},
                    PasswordCase{"on_the_command_line", {"--password", "pw-4"}, {"MESSIM_PASSWORD=pw-1"}, "", 2}),
    [](const auto& info) { return info.param.name; });

// The message tells an empty variable from one that isn't there.
TEST_F(Cli, AMissingPasswordIsExplained) {
    init_demo();
    Result empty = messim({"login", "add", "op1"}, {"MESSIM_PASSWORD="});
    EXPECT_EQ(empty.code, 2);
    EXPECT_EQ(empty.err, "messim: no password: MESSIM_PASSWORD is empty\n");
    // Nothing needs unsetting here, because the child's environment starts out with PATH alone.
    Result unset = messim({"login", "add", "op1", "--password-env", "OP1_PW"});
    EXPECT_EQ(unset.code, 2);
    EXPECT_EQ(unset.err, "messim: no password: OP1_PW is not set (set it, or pass --password-stdin)\n");
}

// The password has to be looked for before the database is created. In the other order a failed
// init would leave a database without its login, and the next run would find it already present.
TEST_F(Cli, InitLoginWithoutPasswordCreatesNothing) {
    Result r = messim({"init", "--demo", "--login", "station"});
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(fs::exists(dir_ / "messim.db"));
}

TEST_F(Cli, FaultCommands) {
    init_demo();
    // The dbo. prefix is optional: the list below shows the same fault under the bare name.
    EXPECT_EQ(messim({"fault", "set", "dbo.uspGetUnitInfo", "delay", "--delay-ms", "250"}).code, 0);
    EXPECT_EQ(messim({"fault", "set", "uspSaveResult", "error", "--number", "50001", "--text", "维护中"}).code, 0);
    EXPECT_EQ(messim({"fault", "set", "uspSaveResult", "missing"}).code, 0);
    EXPECT_EQ(messim({"fault", "set", "uspGetUnitInfo", "delay"}).code, 2);  // no --delay-ms
    EXPECT_EQ(messim({"fault", "set", "uspGetUnitInfo", "return"}).code, 2);  // no --code
    EXPECT_EQ(messim({"fault", "set", "uspNothing", "missing"}).code, 2);
    EXPECT_EQ(messim({"fault", "set", "uspGetUnitInfo", "explode"}).code, 2);
    // Numbers the SQL Server types can't hold are refused, not cut to fit.
    for (const char* c : {"4294967296", "2147483648", "-2147483649", "x"}) {
        // 2147483648 and -2147483649 lie one past either end of a 32-bit int, and 4294967296 is
        // 2^32, which would turn into 0 if it were cut to 32 bits.
        Result r = messim({"fault", "set", "uspGetUnitInfo", "return", "--code", c});
        EXPECT_EQ(r.code, 2) << c;
        EXPECT_NE(r.err.find("--code"), std::string::npos) << r.err;
    }
    // 13000 is the lowest number accepted further down, so 12999 tests the limit from below and
    // 2147483648 from above.
    for (const char* n : {"0", "12999", "2147483648", "-50000"}) {
        Result r = messim({"fault", "set", "uspGetUnitInfo", "error", "--number", n});
        EXPECT_EQ(r.code, 2) << n;
        EXPECT_NE(r.err.find("--number"), std::string::npos) << r.err;
    }
    // The limits themselves must be accepted; together with the refused neighbours above they fix
    // the range exactly.
    EXPECT_EQ(messim({"fault", "set", "uspGetUnitInfo", "return", "--code", "-2147483648"}).code, 0);
    EXPECT_EQ(messim({"fault", "set", "uspGetUnitInfo", "error", "--number", "13000"}).code, 0);
    EXPECT_EQ(messim({"fault", "set", "uspGetUnitInfo", "error", "--number", "2147483647"}).code, 0);
    EXPECT_EQ(messim({"fault", "clear", "uspGetUnitInfo", "return"}).code, 0);
    EXPECT_EQ(messim({"fault", "clear", "uspGetUnitInfo", "error"}).code, 0);
    Result list = messim({"fault", "list"});
    // The delay set first is still listed, so the refused commands in between neither replaced nor
    // removed it.
    EXPECT_NE(list.out.find("uspGetUnitInfo  delay"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("维护中"), std::string::npos);
    EXPECT_EQ(messim({"fault", "clear", "uspSaveResult", "missing"}).code, 0);
    // Clearing what is no longer there exits with 3, so a script can tell it from a fault it
    // really removed.
    EXPECT_EQ(messim({"fault", "clear", "uspSaveResult", "missing"}).code, 3);
    // Without a kind, whatever is set for the procedure goes; here that is the error fault, as
    // missing was cleared two steps earlier.
    EXPECT_EQ(messim({"fault", "clear", "uspSaveResult"}).code, 0);
    EXPECT_EQ(messim({"fault", "list"}).out.find("uspSaveResult"), std::string::npos);
}

// Every line of `text` fits in `width` terminal columns (a wide CJK
// character takes two).
bool fits(const std::string& text, std::size_t width, std::string& longest) {
    std::size_t columns = 0;
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // As a plain char a byte above 0x7F may be negative, and the comparisons below would go
        // wrong.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            // `longest` receives the line that broke the limit and is left untouched when the text
            // fits.
            if (columns > width) longest = line;
            if (columns > width) return false;
            columns = 0;
            line.clear();
            continue;
        }
        line.push_back(text[i]);
        // A byte of the form 10xxxxxx continues a character that was counted at its first byte.
        if ((c & 0xC0) == 0x80) continue;
        // A first byte from 0xE0 up starts a sequence of three or four bytes, which is counted as
        // wide. 装配 is six bytes long and counts as four columns.
        columns += c >= 0xE0 ? 2 : 1;
    }
    // The last line may have no newline after it and is measured here.
    if (columns > width) longest = line;
    return columns <= width;
}

struct HelpCase {
    std::vector<std::string> command;
    std::vector<std::string> options;  // what its help must list
};

void PrintTo(const HelpCase& c, std::ostream* os) {
    for (const std::string& word : c.command) *os << word << " ";
}

// --ms is taken for --delay-ms: scripts may say either.
TEST_F(Cli, TheDelayOptionsShortNameIsTaken) {
    init_demo();
    EXPECT_EQ(messim({"fault", "set", "uspGetUnitInfo", "delay", "--ms", "40"}).code, 0);
    // The JSON field is delay_ms though the option was --ms, so both spellings end in the same
    // setting.
    EXPECT_NE(messim({"show", "--format", "json", "faults"}).out.find("\"delay_ms\": 40"), std::string::npos);
}

class Help : public Cli, public testing::WithParamInterface<HelpCase> {};

// A command's help lists its own options and shows it in use; the exit
// codes are said once, at the top.
TEST_P(Help, ListsTheCommandsOwnOptionsAndExamples) {
    // No init_demo comes first, so help also has to work where there is no database.
    std::vector<std::string> args = GetParam().command;
    args.push_back("--help");
    Result r = messim(args);
    EXPECT_EQ(r.code, 0);
    // Only the first word is compared, so for a nested command such as unit add this checks the
    // group's name.
    EXPECT_NE(r.out.find("Usage: messim " + GetParam().command.front()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Example"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Exit codes"), std::string::npos) << r.out;
    for (const std::string& option : GetParam().options) {
        // At the start of a line of the options' column ("  -o,--output").
        bool listed = r.out.find("\n  " + option) != std::string::npos ||
                      r.out.find("," + option + " ") != std::string::npos;
        EXPECT_TRUE(listed) << option << "\n" << r.out;
    }
    std::string longest;
    EXPECT_TRUE(fits(r.out, 100, longest)) << longest;
}

// Entries without dashes are positional arguments, which the help has to list just like options.
INSTANTIATE_TEST_SUITE_P(
    Table, Help,
    testing::Values(
        HelpCase{{"init"}, {"--db", "--demo", "--scenario", "--login", "--password-env", "--password-stdin", "--host",
                            "--tls-cert", "--tls-key"}},
        HelpCase{{"serve"}, {"--db", "--host", "--port", "--database", "--workers", "--max-connections", "--tls-cert",
                             "--tls-key", "--force-encryption", "--stop-on-eof", "--max-request-size"}},
        HelpCase{{"show"}, {"--db", "--format", "--limit", "section"}},
        HelpCase{{"unit", "add"}, {"--db", "--product", "--work-order", "serial"}},
        HelpCase{{"unit", "hold"}, {"--db", "serial"}},
        HelpCase{{"unit", "release"}, {"--db", "serial"}},
        HelpCase{{"product", "add"}, {"--db", "--name", "--step", "code"}},
        HelpCase{{"login", "add"}, {"--db", "--password-env", "--password-stdin", "user"}},
        HelpCase{{"fault", "set"}, {"--db", "--delay-ms", "--number", "--code", "--text", "procedure", "kind"}},
        HelpCase{{"fault", "clear"}, {"--db", "procedure", "kind"}},
        HelpCase{{"fault", "list"}, {"--db"}},
        HelpCase{{"certificate"}, {"--db", "--tls-cert", "--tls-key"}},
        HelpCase{{"scenario", "export"}, {"--db", "--output", "--password-env"}}));

TEST_F(Cli, TopLevelHelpNamesTheCommandsAndTheExitCodesOnce) {
    Result r = messim({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* command : {"init", "serve", "certificate", "show", "product", "unit", "login", "fault", "scenario"}) {
        // The line break, the indent and the space after the name tie the match to the list of
        // commands; a bare search for show or unit would also succeed inside some sentence.
        EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }
    std::size_t exit_codes = r.out.find("Exit codes");
    ASSERT_NE(exit_codes, std::string::npos);
    // The search starts one past the first hit, so it can only find a second one.
    EXPECT_EQ(r.out.find("Exit codes", exit_codes + 1), std::string::npos);
    std::string longest;
    EXPECT_TRUE(fits(r.out, 100, longest)) << longest;
}

// The command says the version of the package that carries it.
TEST_F(Cli, VersionIsThePackages) {
    std::ifstream pyproject(MESSIM_PYPROJECT);
    std::string line, version;
    while (std::getline(pyproject, line)) {
        // The searched prefix is 11 characters long, so the value starts at 11 and runs to the
        // next quote. For version = "1.2.3" that quote is at 16, which leaves 5 characters. rfind
        // with position 0 tests whether the line starts with the prefix.
        if (line.rfind("version = \"", 0) == 0) version = line.substr(11, line.find('"', 11) - 11);
    }
    // If the line were missing, the comparison below would be made against a bare "messim " and
    // fail with a misleading message.
    ASSERT_FALSE(version.empty());
    Result r = messim({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "messim " + version + "\n");
}

struct UsageCase {
    std::vector<std::string> args;
    // A part of the message, enough to show the reason and the accepted values without fixing the
    // whole wording.
    std::string says;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    for (const std::string& word : c.args) *os << word << " ";
}

class UsageErrors : public Cli, public testing::WithParamInterface<UsageCase> {};

// A usage error exits with 2 and says, after "messim: ", what is wrong and
// what would be accepted.
TEST_P(UsageErrors, SayWhatIsAccepted) {
    Result r = messim(GetParam().args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("messim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    // Nothing may reach standard output, so a script that captures it never takes an error for a
    // result.
    EXPECT_EQ(r.out, "");
}

// Options are checked alike before and after the command, as the two --port rows show. The
// --max-request-size rows sit one outside each limit, 65,536 and 268,435,456. For --bogus the
// message just has to name the option. The tests are named by index because the arguments contain
// characters a test name can't hold.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageErrors,
    testing::Values(UsageCase{{}, "a command is needed: init, serve,"},
                    UsageCase{{"serv"}, "unknown command serv (did you mean serve?)"},
                    UsageCase{{"shwo"}, "unknown command shwo (did you mean show?)"},
                    UsageCase{{"--db", "x.db", "snerve"}, "unknown command snerve (did you mean serve?)"},
                    UsageCase{{"frobnicate"}, "unknown command frobnicate; the commands: init, serve,"},
                    UsageCase{{"unit"}, "unit: a command is needed: add, hold, release"},
                    UsageCase{{"unit", "hodl", "X1"}, "unit: unknown command hodl (did you mean hold?)"},
                    UsageCase{{"serve", "--port", "70000"}, "--port: 70000 is not in 0..65535"},
                    UsageCase{{"--port", "70000", "serve"}, "--port: 70000 is not in 0..65535"},
                    UsageCase{{"serve", "--port", "http"}, "--port: http is not a whole number (0..65535)"},
                    UsageCase{{"serve", "--workers", "0"}, "--workers: 0 is not in 1..1024"},
                    UsageCase{{"serve", "--max-request-size", "65535"},
                              "--max-request-size: 65535 is not in 65536..268435456"},
                    UsageCase{{"serve", "--max-request-size", "268435457"},
                              "--max-request-size: 268435457 is not in 65536..268435456"},
                    UsageCase{{"show", "--format", "yaml"}, "--format: yaml is not one of: table, json, tsv"},
                    UsageCase{{"show", "--limit", "many"}, "--limit: many is not a whole number"},
                    UsageCase{{"show", "unit"}, "unit is not one of: products, units, results, faults (did you mean units?)"},
                    UsageCase{{"fault", "set", "uspGetUnitInfo", "explode"}, "explode is not one of: delay, disconnect"},
                    UsageCase{{"fault", "set", "uspGetUnitInfo", "delay", "--delay-ms", "-1"}, "--delay-ms: -1 is not in 0..600000"},
                    UsageCase{{"unit", "add", "X1"}, "--product is required"},
                    UsageCase{{"show", "--bogus"}, "--bogus"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Binary mode keeps the bytes as they are for comparison with a process's output. A file that
// can't be opened gives an empty string.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Cli, InitMakesACertificateBesideTheDatabaseOnce) {
    init_demo();
    fs::path cert = dir_ / "messim.db.crt";
    fs::path key = dir_ / "messim.db.key";
    ASSERT_TRUE(fs::exists(cert) && fs::exists(key));
    // The private key may be read and written by its owner and nobody else, mode 0600. Masking
    // with perms::all leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(file_text(key).find("PRIVATE KEY"), std::string::npos);
    Result printed = messim({"certificate"});
    ASSERT_EQ(printed.code, 0) << printed.err;
    // The command prints the file byte for byte, so its output can be redirected and used as the
    // certificate itself.
    EXPECT_EQ(printed.out, file_text(cert));
    EXPECT_EQ(printed.out.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // Again: the pair is kept, never remade or overwritten.
    Result again = messim({"init"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.out.find("kept"), std::string::npos);
    // `printed` was taken before the second init, so equal text proves that the certificate wasn't
    // made anew.
    EXPECT_EQ(file_text(cert), printed.out);
}

TEST_F(Cli, CertificateFilesGoInPairs) {
    init_demo();
    // Moving the generated pair away gives the test a valid one under other names and leaves the
    // default names free, so a newly made pair would show.
    fs::rename(dir_ / "messim.db.crt", dir_ / "own.crt");
    fs::rename(dir_ / "messim.db.key", dir_ / "own.key");
    // A pair of one's own is used, and none is made.
    Result named = messim({"--tls-cert", "own.crt", "--tls-key", "own.key", "init"});
    EXPECT_EQ(named.code, 0) << named.err;
    EXPECT_FALSE(fs::exists(dir_ / "messim.db.crt"));
    EXPECT_EQ(messim({"--tls-cert", "own.crt", "--tls-key", "own.key", "certificate"}).out, file_text(dir_ / "own.crt"));
    // Half a pair is a usage error, a key of another certificate a failure.
    EXPECT_EQ(messim({"--tls-cert", "own.crt", "init"}).code, 2);
    // The database file is named as the certificate here. The pair is complete, so this is no
    // usage error, but the file can't be loaded, which is a failure at run time with code 1.
    EXPECT_EQ(messim({"--tls-cert", "messim.db", "--tls-key", "own.key", "init"}).code, 1);
    // A certificate beside the database without its key is reported, not replaced.
    fs::copy_file(dir_ / "own.crt", dir_ / "messim.db.crt");
    Result half = messim({"init"});
    EXPECT_EQ(half.code, 1);
    EXPECT_NE(half.err.find("messim.db.key"), std::string::npos) << half.err;
    // A new key could not match the certificate that is already there, so init must not write one.
    EXPECT_FALSE(fs::exists(dir_ / "messim.db.key"));
}

TEST_F(Cli, ForcedEncryptionNeedsACertificate) {
    init_demo();
    fs::remove(dir_ / "messim.db.crt");
    fs::remove(dir_ / "messim.db.key");
    // The refusal has to come before the server starts to listen: run_program waits for the
    // process to end, and a server that did start would keep this test waiting.
    Result r = messim({"--force-encryption", "--port", "0", "serve"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--force-encryption needs a certificate"), std::string::npos) << r.err;
    EXPECT_EQ(messim({"certificate"}).code, 1);
}

TEST_F(Cli, SettingsFromAConfigFile) {
    // The folder named in the setting is made here, by the test, before init puts the database in
    // it.
    fs::create_directories(dir_ / "data");
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before messim starts.
    std::ofstream(dir_ / "site.ini") << "db = \"data/line1.db\"\n";
    EXPECT_EQ(messim({"--config", "site.ini", "init", "--demo"}).code, 0);
    EXPECT_TRUE(fs::exists(dir_ / "data" / "line1.db"));
    // The default file is read when it is there; a flag wins over it.
    std::ofstream(dir_ / "messim.ini") << "db = \"data/line1.db\"\n";
    EXPECT_NE(messim({"show"}).out.find("DEMO0001"), std::string::npos);
    // There is no other.db, so failing with 1 proves that the flag was followed; with the file's
    // setting this show would have succeeded.
    EXPECT_EQ(messim({"show", "--db", "other.db"}).code, 1);
}

// `messim serve` in `dir` on a free port; stopped by the owner with a signal.
struct Serving {
    // -1 means there is no process to stop, either because none was started or because stop has
    // already waited for it.
    pid_t pid = -1;
    int out = -1;
    std::string first_line;
    // Kept as text, ready to be passed to tsql, and empty when the server printed nothing in time.
    std::string port;

    // Returns once the server has printed its first line, which gives the port the system chose,
    // so a client needs no sleep or retry before connecting.
    explicit Serving(const fs::path& dir) {
        int pipe_out[2];
        if (::pipe(pipe_out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_out[1], 1);
            // The log is discarded: nobody reads it here, and on a pipe it could fill up and block
            // the server.
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::close(pipe_out[0]);
            ::close(pipe_out[1]);
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::execl(MESSIM_BINARY, MESSIM_BINARY, "serve", "--port", "0", "--database", "MES", nullptr);
            ::_exit(127);
        }
        ::close(pipe_out[1]);
        out = pipe_out[0];
        char c;
        // Reading a byte at a time, each after a poll, stops exactly at the newline and gives up
        // when the server stays silent.
        pollfd p{out, POLLIN, 0};
        // Bounded: give up after 20 s rather than hang the suite.
        while (::poll(&p, 1, 20000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') first_line.push_back(c);
        // Takes what follows the last colon, so a line ending in :40123 gives 40123. With no colon
        // rfind returns npos, adding 1 wraps it to 0, and the whole line is kept.
        port = first_line.substr(first_line.rfind(':') + 1);
    }
    // Sends `sig` and returns the exit status.
    int stop(int sig) {
        ::kill(pid, sig);
        // This is the raw status from waitpid, which callers have to take apart with WIFEXITED and
        // WEXITSTATUS.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        // Tells the destructor that the process is gone; its id may by now belong to another one.
        pid = -1;
        return status;
    }
    ~Serving() {
        // Reached with a live server when a failed ASSERT leaves the test early. SIGKILL can't be
        // ignored, so the wait in stop is sure to end.
        if (pid > 0) stop(SIGKILL);
    }
};

TEST_F(Cli, ServePrintsItsAddressAndStopsOnSignals) {
    init_demo();
    // Each signal gets a server of its own, and the second one also shows that the first left the
    // folder in a state it can start from.
    for (int sig : {SIGTERM, SIGINT}) {
        Serving server(dir_);
        EXPECT_EQ(server.first_line.rfind("messim listening on 127.0.0.1:", 0), 0u) << server.first_line;
        // Port 0 is the request for a free port; the line has to show the one really bound.
        EXPECT_NE(server.port, "0");
        int status = server.stop(sig);
        // The server must catch the signal and exit by itself; dying from it would make WIFEXITED
        // false.
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    }
}

// With --stop-on-eof the end of standard input stops the server as SIGTERM
// does (run_program closes it at once).
TEST_F(Cli, ServeStopsWhenItsInputEnds) {
    init_demo();
    Result r = messim({"serve", "--port", "0", "--stop-on-eof"});
    // Coming back at all is half of the test, since run_program waits until the server has ended.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("messim listening on 127.0.0.1:", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("standard input ended"), std::string::npos) << r.err;
}

// Faults set by another messim process reach the server at the next call.
// FreeTDS's tsql is the client here.
TEST_F(Cli, FaultsChangeWhileServing) {
    const std::string tsql = "/usr/bin/tsql";
    if (!fs::exists(tsql)) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
    init_demo();
    Serving server(dir_);
    // Checked first, because without a port the client's failures below would look like wrong
    // answers.
    ASSERT_FALSE(server.port.empty());
    const std::string batch =
        "DECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\nexec dbo.uspGetUnitInfo N'DEMO0001', 0xd7b0c5e4, 0x41, "
        "0x41, @OutPutxmls OUT, @RETURN OUT ;\nSELECT @OutPutxmls, @RETURN;\ngo\n";
    // Each call starts tsql anew, with its own connection and login, while the server keeps
    // running. Both streams are joined so that a result or an error message is found wherever tsql
    // prints it.
    auto call = [&] {
        // The test's own throwaway password, for the test's own server.
        Result r = run_program(tsql, dir_, {"-H", "127.0.0.1", "-p", server.port, "-U", "station", "-P", "demo-Pw1", "-D", "MES"},
                               {"LANG=C.UTF-8"}, batch);
        return r.out + r.err;
    };
    // The answer without any fault, which the last call must get again once the faults are
    // cleared.
    EXPECT_NE(call().find("可以作业"), std::string::npos);
    ASSERT_EQ(messim({"fault", "set", "uspGetUnitInfo", "missing"}).code, 0);
    EXPECT_NE(call().find("Could not find stored procedure 'dbo.uspGetUnitInfo'."), std::string::npos);
    ASSERT_EQ(messim({"fault", "set", "uspGetUnitInfo", "return", "--code", "9", "--text", "系统繁忙"}).code, 0);
    // For a moment both faults are set; with missing cleared, the next call can be answered by the
    // return fault alone.
    ASSERT_EQ(messim({"fault", "clear", "uspGetUnitInfo", "missing"}).code, 0);
    std::string answer = call();
    // The fault's text and code come back through the two OUT parameters, which the batch selects
    // as one row, separated by a tab.
    EXPECT_NE(answer.find("\"系统繁忙\"\t9"), std::string::npos) << answer;
    ASSERT_EQ(messim({"fault", "clear", "uspGetUnitInfo"}).code, 0);
    EXPECT_NE(call().find("可以作业"), std::string::npos);
    // After serving several clients the server must still shut down in order with status 0.
    EXPECT_EQ(WEXITSTATUS(server.stop(SIGTERM)), 0);
}

}  // namespace
