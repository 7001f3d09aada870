"""The installed messim package: its binary, the server it runs for a test
(started from a scenario or a database, read, changed, stopped), and that
nothing outlives it however the test ends: no process, no listening port."""

import os
import signal
import socket
import subprocess
import sys
import sysconfig
import textwrap
import time
from pathlib import Path

import pymssql
import pytest
from pymssql import _mssql

import messim
from messim import Messim, MessimError

SCENARIO = Path(__file__).resolve().parents[3] / "examples" / "demo-line.toml"
UNIT_INFO = ("DECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
             "exec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, @RETURN OUT ;\n"
             "SELECT @OutPutxmls, @RETURN;")


def get_unit_info(m, serial, step="装配"):
    conn = _mssql.connect(server=m.server, user=m.user, password=m.password, database=m.database,
                          tds_version="7.0")
    try:
        row = conn.execute_row(UNIT_INFO, (serial, step.encode("gbk"), b"op", b"L1"))
    finally:
        conn.close()
    return row[1], row[0]


def test_servers_of_one_process_serve_one_certificate_and_encrypt():
    # The RSA key is made once per process, not at every start.
    with Messim(SCENARIO) as a, Messim(SCENARIO) as b:
        assert a.certificate == b.certificate
        assert a.certificate.read_text().startswith("-----BEGIN CERTIFICATE-----")
        conn = pymssql.connect(server=a.server, user=a.user, password=a.password, database=a.database,
                               encryption="require")
        conn.close()
        assert "TLS" in a.log()


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def gone(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        # A child of ours that has ended stays until it is reaped.
        try:
            if os.waitpid(pid, os.WNOHANG) != (0, 0):
                return True
        except ChildProcessError:
            pass
        time.sleep(0.05)
    return False


def test_the_binary_and_the_command_come_from_the_installed_package():
    assert "MESSIM_BIN" not in os.environ, "these tests are of the installed package's own binary"
    assert Path(messim.binary()).is_relative_to(Path(messim.__file__).parent)
    assert not Path(messim.__file__).is_relative_to(Path(__file__).parents[1]), "imported from the source tree"
    command = Path(sysconfig.get_path("scripts")) / "messim"
    out = subprocess.run([str(command), "show", "--help"], capture_output=True, text=True)
    assert out.returncode == 0 and "--format" in out.stdout and "step_number" in out.stdout


def test_a_server_from_a_scenario_answers_and_goes_away(tmp_path):
    with Messim(SCENARIO) as m:
        folder, port = m.folder, m.port
        assert m.server == f"127.0.0.1:{port}" and m.connection() == (m.server, "station", m.password, "MES")
        assert get_unit_info(m, "DEMO0001")[0] == 0
        assert get_unit_info(m, "DEMO0005")[0] == 4  # on hold in the scenario
        pid = m._process.pid
    assert m.returncode == 0
    assert refused(port) and gone(pid)
    assert not folder.exists()
    m.stop()  # a second stop is harmless
    with m:  # and it starts again, afresh
        assert get_unit_info(m, "DEMO0001")[0] == 0


def test_state_faults_and_results(tmp_path):
    with Messim(SCENARIO, folder=tmp_path) as m:
        s = m.state()
        assert {"version", "products", "units", "results", "faults"} <= set(s)
        assert m.unit("demo0005")["state"] == "on hold"
        with pytest.raises(KeyError):
            m.unit("NOPE")
        m.set_fault("uspGetUnitInfo", "return", code=9, text="系统繁忙")
        assert m.faults() == [{"procedure": "uspGetUnitInfo", "kind": "return", "delay_ms": None, "number": None,
                               "code": 9, "text": "系统繁忙"}]
        assert get_unit_info(m, "DEMO0001") == (9, '"系统繁忙"')
        m.clear_faults()
        m.clear_faults()  # none left: still fine
        assert m.faults() == [] and get_unit_info(m, "DEMO0001")[0] == 0
        with pytest.raises(MessimError) as info:
            m.set_fault("uspNothing", "missing")
        assert info.value.returncode == 2
        assert m.results() == []
    assert (tmp_path / "messim.log").exists(), "a folder given is the caller's, and stays"


def test_the_scenarios_password_variable_is_used_when_set(monkeypatch):
    monkeypatch.setenv("QLN_MES_PASSWORD", "from-the-environment-1")
    with Messim(SCENARIO) as m:
        assert m.password == "from-the-environment-1"
        assert get_unit_info(m, "DEMO0001")[0] == 0
        assert "from-the-environment-1" not in m.log()


def test_a_login_of_its_own_beside_the_scenarios():
    with Messim(SCENARIO, user="line2", password="pw-line2") as m:
        assert (m.user, m.password) == ("line2", "pw-line2")
        assert get_unit_info(m, "DEMO0001")[0] == 0
    with pytest.raises(ValueError):
        Messim(SCENARIO, user="station", password="not-the-variables").start()


def test_a_copy_of_a_database_leaves_the_original_alone(tmp_path):
    with Messim(SCENARIO, folder=tmp_path / "first") as first:
        first.set_fault("uspSaveResult", "missing")
        original = first.db_path
        before = original.read_bytes()
        with Messim(database=original) as copy:
            assert copy.faults()[0]["kind"] == "missing"
            assert copy.user == "station" and get_unit_info(copy, "DEMO0002")[0] == 0
            copy.clear_faults()
        assert first.faults()[0]["kind"] == "missing"
        assert original.read_bytes() == before


def test_a_bad_scenario_is_reported_with_its_line(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text('[[products]]\ncode = "P"\nsteps = ["A"]\nstpes = ["B"]\n', encoding="utf-8")
    with pytest.raises(MessimError) as info:
        Messim(bad, folder=tmp_path / "m").start()
    # messim's own line first, as pytest's one-line summary shows it.
    first = str(info.value).splitlines()[0]
    assert first.startswith("messim: ") and "bad.toml:4:1:" in first and "stpes" in first
    assert not (tmp_path / "m" / "mes.db").exists()


def test_a_database_served_in_place_on_a_port_with_more_options_and_a_log_of_the_callers(tmp_path):
    with Messim(SCENARIO, folder=tmp_path / "made") as made:
        made.set_fault("uspSaveResult", "missing")
        database, password = made.db_path, made.password
    log = tmp_path / "logs" / "served.log"
    log.parent.mkdir()
    log.write_text("earlier\n")
    with Messim(database=database, in_place=True, user="station", password=password, log_path=log,
                serve_args=("--max-connections", "1")) as m:
        assert m.db_path == database and m.folder == database.parent
        assert m.process.pid > 0 and get_unit_info(m, "DEMO0001")[0] == 0
        m.clear_faults()
        port = m.port
        # One connection at most: a second is refused while the first is open.
        held = _mssql.connect(server=m.server, user=m.user, password=m.password, database=m.database)
        try:
            with pytest.raises(_mssql.MSSQLDatabaseException) as refused:
                get_unit_info(m, "DEMO0001")
            assert refused.value.number == 17809
        finally:
            held.close()
    assert database.exists(), "a database served in place stays where it is"
    assert log.read_text(encoding="utf-8").startswith("earlier\n") and len(log.read_text()) > len("earlier\n")
    with Messim(database=database, in_place=True, password=password, port=port) as again:
        assert again.port == port and again.faults() == []  # the change was made in place


@pytest.mark.parametrize("line, address", [
    ("messim listening on 127.0.0.1:1433", ("127.0.0.1", 1433)),
    ("messim listening on [::1]:50000\n", ("[::1]", 50000)),
    ("messim: cannot listen on 127.0.0.1:1433", None),
    ("messim listening on 127.0.0.1:", None),
])
def test_the_listening_line(line, address):
    assert messim.listening_address(line) == address


PARENT = """
import os, sys
from messim import Messim
m = Messim(sys.argv[1]).start()
print(m._process.pid, m.port, flush=True)
os.kill(os.getpid(), 9)
"""


def test_messim_ends_with_a_parent_that_is_killed(tmp_path):
    out = subprocess.run([sys.executable, "-c", PARENT, str(SCENARIO)], capture_output=True, text=True, timeout=60)
    assert out.returncode == -signal.SIGKILL
    pid, port = map(int, out.stdout.split())
    assert gone(pid), "messim outlived its parent"
    assert refused(port)


FIXTURE_TESTS = """
import os, pathlib, time
import pytest

def record(messim):
    pathlib.Path("servers.txt").open("a").write(f"{messim._process.pid} {messim.port}\\n")

def test_passes(messim):
    record(messim)
    assert messim.unit("DEMO0001")["state"] == "active"

def test_fails(messim):
    record(messim)
    assert messim.unit("DEMO0001")["state"] == "finished"

@pytest.mark.messim_scenario("other.toml")
def test_marker(messim):
    record(messim)
    assert [u["serial"] for u in messim.units()] == ["OTHER1"]

def test_messim_dies(messim):
    record(messim)
    os.kill(messim._process.pid, 9)

def test_interrupted(messim):
    record(messim)
    raise KeyboardInterrupt
"""

OTHER = '[[products]]\ncode = "O"\nsteps = ["X"]\n[[units]]\nserial = "OTHER1"\nproduct = "O"\n'


def servers(pytester):
    lines = (pytester.path / "servers.txt").read_text().splitlines()
    return [tuple(map(int, line.split())) for line in lines]


def test_the_fixture_stops_its_server_however_the_test_ends(pytester):
    pytester.makepyfile(test_station=FIXTURE_TESTS)
    (pytester.path / "other.toml").write_text(OTHER)
    result = pytester.runpytest_subprocess("--messim-scenario", str(SCENARIO), "-p", "no:cacheprovider")
    result.assert_outcomes(passed=3, failed=1, errors=1)  # the interrupt ends the run
    assert "messim log" in result.stdout.str()  # shown with the failure
    assert "messim ended with exit status -9" in result.stdout.str()
    ran = servers(pytester)
    assert len(ran) == 5
    for pid, port in ran:
        assert gone(pid) and refused(port)


def test_the_scenario_from_the_ini_file(pytester):
    pytester.makeini(f"[pytest]\nmessim_scenario = {SCENARIO}\n")
    pytester.makepyfile(test_ini="def test_it(messim):\n    assert messim.unit('DEMO0005')['state'] == 'on hold'\n")
    pytester.runpytest_subprocess("-p", "no:cacheprovider").assert_outcomes(passed=1)


def test_a_bad_scenario_under_the_fixture_is_summed_up_by_messims_own_line(pytester, monkeypatch):
    monkeypatch.setenv("COLUMNS", "100")
    (pytester.path / "bad.toml").write_text('[[products]]\ncode = "P"\nsteps = ["A"]\nstpes = ["B"]\n')
    pytester.makepyfile(test_bad="def test_it(messim):\n    pass\n")
    result = pytester.runpytest_subprocess("--messim-scenario", "bad.toml", "-p", "no:cacheprovider")
    result.assert_outcomes(errors=1)
    summary = [line for line in result.stdout.lines if line.startswith("ERROR test_bad.py")]
    assert summary and "MessimError: messim: bad.toml:4:1: " in summary[0], result.stdout.str()


def test_no_scenario_named_is_a_usage_error(pytester):
    pytester.makepyfile(test_none="def test_it(messim):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    assert "needs a scenario file" in result.stdout.str() + result.stderr.str()


def test_the_readmes_example_runs(pytester):
    readme = (Path(__file__).resolve().parents[3] / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Testing a station program\n"):]
    section = section[:section.index("\n## ", 1)]
    scenario = section[section.index("```toml\n") + 8:]
    tests = section[section.index("```python\n") + 10:]
    (pytester.path / "line.toml").write_text(scenario[:scenario.index("```")], encoding="utf-8")
    pytester.makepyfile(test_readme=tests[:tests.index("```")])
    pytester.makeini("[pytest]\nmessim_scenario = line.toml\n")
    pytester.runpytest_subprocess("-p", "no:cacheprovider").assert_outcomes(passed=2)
