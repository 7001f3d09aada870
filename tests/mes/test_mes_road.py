"""GetUnitInfo and SaveResult end to end: the real pymssql against a messim
process of the test's own, on a free loopback port, with a fresh demo
database. What the MES answers reaches the host unjudged; what the library
reports is the module's IOError; every value is only ever data."""

import json
import os
import secrets
import socket
import subprocess
import sys

import pytest

from support import BUILD_DIR, REAL_WX, ROOT, module_path

EMPLOYEE = "张三丰"
LINE = "二号线·甲"
INJECTIONS = ["O'Brien", "SN--1", "SN;1", "'); DROP TABLE x; --"]


def get_unit_info(qln, mes_line, serial, step, employee=EMPLOYEE, line=LINE, **overrides):
    return qln.GetUnitInfo(*mes_line.connection(**overrides), serial, step, employee, line)


def save_result(qln, mes_line, serial, step, result, error_no=0, employee=EMPLOYEE, line=LINE):
    return qln.SaveResult(*mes_line.connection(), serial, step, employee, line, result, error_no)


def test_a_units_whole_road(qln, mes_line, capsys):
    serial = mes_line.demo_units[0]
    for step in mes_line.steps:
        code, message = get_unit_info(qln, mes_line, serial, step)
        assert code == 0, message
        assert isinstance(message, str) and message
        code, message = save_result(qln, mes_line, serial, step, True)
        assert code == 0, message
    code, message = get_unit_info(qln, mes_line, serial, mes_line.steps[0])
    assert code == 3
    assert message
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 * len(mes_line.steps) + 1
    # pymssql's row is a mapping keyed by column position (and name, if any).
    assert all(line.startswith("QLN MES GetUnitInfo: {0: ") for line in out)
    assert message in out[-1]
    assert mes_line.unit_state(serial) == "finished"


def test_a_unit_due_elsewhere_is_told_which_step(qln, mes_line):
    serial = mes_line.demo_units[0]
    code, message = get_unit_info(qln, mes_line, serial, mes_line.steps[1])
    assert code == 2
    assert mes_line.steps[0] in message


@pytest.mark.parametrize("situation, code", [("unknown", 1), ("hold", 4)])
@pytest.mark.parametrize("call", ["GetUnitInfo", "SaveResult"])
def test_non_zero_codes_pass_through_unjudged(qln, mes_line, situation, code, call):
    serial = mes_line.demo_units[1]
    if situation == "unknown":
        serial = "NO-SUCH-UNIT"
    else:
        mes_line.hold(serial)
    if call == "GetUnitInfo":
        got = get_unit_info(qln, mes_line, serial, mes_line.steps[0])
    else:
        got = save_result(qln, mes_line, serial, mes_line.steps[0], True)
    assert got[0] == code
    assert isinstance(got[1], str) and got[1]
    assert '"' not in got[1]
    assert mes_line.attempts(serial) == []


def test_a_given_return_code_and_message_reach_the_host_as_they_are(qln, mes_line):
    mes_line.fault_return("uspGetUnitInfo", 77, "工位锁定")
    assert get_unit_info(qln, mes_line, mes_line.demo_units[0], mes_line.steps[0]) == (77, "工位锁定")


def test_an_unreadable_answer_is_mes_error(qln, mes_line):
    mes_line.fault_malformed("uspSaveResult")
    with pytest.raises(qln.MESError) as info:
        save_result(qln, mes_line, mes_line.demo_units[0], mes_line.steps[0], True)
    assert info.value.result[0].count('"') >= 3


def test_fail_keeps_the_unit_where_it_is(qln, mes_line):
    serial, step = mes_line.demo_units[0], mes_line.steps[0]
    code, _ = save_result(qln, mes_line, serial, step, False, error_no=4711)
    assert code == 0
    assert get_unit_info(qln, mes_line, serial, step)[0] == 0
    assert get_unit_info(qln, mes_line, serial, mes_line.steps[1])[0] == 2
    [attempt] = mes_line.attempts(serial)
    assert attempt["verdict"] == "FAIL"
    assert attempt["error_no"] == "4711"


def test_a_wrong_password_is_the_connect_error(qln, mes_line):
    with pytest.raises(IOError) as info:
        get_unit_info(qln, mes_line, mes_line.demo_units[0], mes_line.steps[0], password="not-" + mes_line.password)
    assert info.value.args[0].startswith("SQLError: Connect to Database Server Failed: ")
    assert info.value.args[0] == "SQLError: Connect to Database Server Failed: %s" % str(info.value.__context__)
    assert isinstance(info.value.__context__, qln._sql.MSSQLDatabaseException)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_an_unreachable_server_is_the_connect_error(qln, mes_line):
    with pytest.raises(IOError) as info:
        get_unit_info(qln, mes_line, mes_line.demo_units[0], mes_line.steps[0],
                      server=f"127.0.0.1:{free_port()}")
    assert info.value.args == ("SQLError: Connect to Database Server Failed: %s" % str(info.value.__context__),)


class ClosingWitness:
    """The real _mssql, with the connections it opened kept for a look
    afterwards."""

    def __init__(self, sql):
        self.sql = sql
        self.connections = []

    def connect(self, **kwargs):
        conn = self.sql.connect(**kwargs)
        self.connections.append(conn)
        return conn


@pytest.mark.parametrize("call, procedure", [("GetUnitInfo", "uspGetUnitInfo"), ("SaveResult", "uspSaveResult")])
def test_a_missing_procedure_is_the_batch_error_with_the_connection_closed(qln, mes_line, monkeypatch, call, procedure):
    mes_line.make_missing(procedure)
    witness = ClosingWitness(qln._sql)
    monkeypatch.setattr(qln, "_sql", witness)
    serial, step = mes_line.demo_units[0], mes_line.steps[0]
    with pytest.raises(IOError) as info:
        if call == "GetUnitInfo":
            get_unit_info(qln, mes_line, serial, step)
        else:
            save_result(qln, mes_line, serial, step, True)
    context = info.value.__context__
    assert isinstance(context, witness.sql.MSSQLDatabaseException)
    assert info.value.args == (f"SQLError: {procedure} Failed: %s" % str(context),)
    assert "2812" in str(context)
    [conn] = witness.connections
    assert not conn.connected


@pytest.mark.parametrize("call", ["GetUnitInfo", "SaveResult"])
def test_a_text_gbk_cannot_hold_sends_nothing(qln, mes_line, call):
    serial, step = mes_line.demo_units[0], mes_line.steps[0]
    with pytest.raises(UnicodeEncodeError):
        if call == "GetUnitInfo":
            get_unit_info(qln, mes_line, serial, step, employee="张三😀")
        else:
            save_result(qln, mes_line, serial, step, True, line="😀")
    assert "uspGetUnitInfo" not in mes_line.log() and "uspSaveResult" not in mes_line.log()
    assert mes_line.attempts(serial) == []


def test_chinese_station_texts_arrive_intact(qln, mes_line):
    serial, step = mes_line.demo_units[0], mes_line.steps[0]
    assert save_result(qln, mes_line, serial, step, True, employee="欧阳娜娜", line="三号线（东）")[0] == 0
    [attempt] = mes_line.attempts(serial)
    assert (attempt["step"], attempt["employee"], attempt["line"]) == (step, "欧阳娜娜", "三号线（东）")


@pytest.mark.parametrize("text", INJECTIONS)
def test_sql_in_values_is_only_data(qln, mes_line, text):
    serial = "SN" + text
    mes_line.add_unit(serial)
    step = mes_line.steps[0]
    assert get_unit_info(qln, mes_line, serial, step, employee=text, line=text)[0] == 0
    assert save_result(qln, mes_line, serial, step, True, error_no=text, employee=text, line=text)[0] == 0
    [attempt] = mes_line.attempts(serial)
    assert (attempt["employee"], attempt["line"], attempt["error_no"]) == (text, text, text)
    # The tables are intact: every unit is still there, and the others still travel.
    assert {u["serial"] for u in mes_line.units()} >= {serial, *mes_line.demo_units}
    assert get_unit_info(qln, mes_line, mes_line.demo_units[0], step)[0] == 0
    assert get_unit_info(qln, mes_line, serial, mes_line.steps[1])[0] == 0


def test_the_password_appears_nowhere(qln, mes_line, monkeypatch, capfd):
    texts = []

    def collect(exc):
        while exc is not None:
            texts.extend([str(exc), repr(exc), repr(exc.args)])
            exc = exc.__context__

    serial, step = mes_line.demo_units[0], mes_line.steps[0]
    attempts = [
        lambda: get_unit_info(qln, mes_line, serial, step, password=mes_line.password + "x"),
        lambda: get_unit_info(qln, mes_line, serial, step, user="nobody"),
        lambda: get_unit_info(qln, mes_line, serial, step, database="NoSuchDb"),
        lambda: get_unit_info(qln, mes_line, serial, step, server=f"127.0.0.1:{free_port()}"),
        lambda: get_unit_info(qln, mes_line, serial, "测试😀"),
    ]
    for attempt in attempts:
        with pytest.raises(Exception) as info:
            attempt()
        collect(info.value)
    mes_line.make_missing("uspSaveResult")
    with pytest.raises(IOError) as info:
        save_result(qln, mes_line, serial, step, True)
    collect(info.value)
    get_unit_info(qln, mes_line, serial, step)  # and one that succeeds
    captured = capfd.readouterr()
    texts += [captured.out, captured.err]
    mes_line.stop()
    log = mes_line.log()
    assert log.strip(), "messim logged nothing"
    texts.append(log)
    leaks = [t for t in texts if mes_line.password in t or (mes_line.password + "x") in t]
    assert leaks == []


def run_station_example(mes_line, *args, password=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(module_path()), PYTHONIOENCODING="utf-8",
               QLN_MES_PASSWORD=mes_line.password if password is None else password)
    server, user, _, database = mes_line.connection()
    return subprocess.run(
        [sys.executable, str(ROOT / "examples" / "station_demo.py"), "--server", server, "--user", user,
         "--database", database, *args],
        capture_output=True, text=True, encoding="utf-8", env=env, timeout=120)


def test_the_station_example_walks_the_units_through_a_step(mes_line):
    first, second = mes_line.demo_units[:2]
    step = mes_line.steps[0]
    proc = run_station_example(mes_line, "--procedure", step, "--fail", second, "--error-no", "42", first, second)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len([line for line in lines if line.startswith("QLN MES GetUnitInfo: ")]) == 4
    assert any(line.startswith(f"[{step}] {first}: tested PASS, SaveResult -> (0, ") for line in lines)
    assert any(line.startswith(f"[{step}] {second}: tested FAIL, SaveResult -> (0, ") for line in lines)
    assert mes_line.password not in proc.stdout + proc.stderr
    assert [a["verdict"] for a in mes_line.attempts(first)] == ["PASS"]
    assert [(a["verdict"], a["error_no"]) for a in mes_line.attempts(second)] == [("FAIL", "42")]


def test_the_station_example_needs_its_password_setting(mes_line):
    proc = run_station_example(mes_line, "--procedure", mes_line.steps[0], "--password-env", "QLN_NOT_SET_ANYWHERE",
                               mes_line.demo_units[0])
    assert proc.returncode == 2
    assert "QLN_NOT_SET_ANYWHERE" in proc.stderr


def test_the_station_example_reports_a_refused_login_without_the_password(mes_line):
    wrong = "wrong-" + mes_line.password
    proc = run_station_example(mes_line, "--procedure", mes_line.steps[0], mes_line.demo_units[0], password=wrong)
    assert proc.returncode == 1
    assert f"{mes_line.demo_units[0]}: OSError: SQLError: Connect to Database Server Failed: " in proc.stdout
    assert mes_line.password not in proc.stdout + proc.stderr


@pytest.mark.skipif(os.name == "nt", reason="scripts/demo is a bash script, which Windows can't run")
def test_the_demo_command_runs_the_whole_road(messim_bin, tmp_path):
    if not REAL_WX:
        pytest.skip("the demo runs the module as a host does, with real wxPython: run under .venvs/deb311")
    password = secrets.token_urlsafe(18)
    demo_dir = tmp_path / "demo"
    env = dict(os.environ, QLN_PYTHON=sys.executable, QLN_BUILD_DIR=str(BUILD_DIR), MESSIM_BIN=str(messim_bin),
               QLN_DEMO_DIR=str(demo_dir), QLN_MES_PASSWORD=password)
    proc = subprocess.run([str(ROOT / "scripts" / "demo")], capture_output=True, text=True, encoding="utf-8",
                          env=env, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert "QLN MES GetUnitInfo: " in out
    assert "tested FAIL, SaveResult -> (0, " in out
    assert "\nUnits\n" in out[out.rindex("the units' new state"):]
    shown = subprocess.run([str(messim_bin), "--db", str(demo_dir / "mes.sqlite3"), "show", "--format", "json", "units"],
                           capture_output=True, text=True, encoding="utf-8", timeout=60)
    assert shown.returncode == 0, shown.stderr
    units = json.loads(shown.stdout)["units"]
    assert [u["state"] for u in units].count("finished") >= 2
    texts = out + proc.stderr + (demo_dir / "messim.log").read_text(encoding="utf-8")
    assert password not in texts


def logins_open_to(server):
    """This machine's established TCP connections to `server` (HOST:PORT),
    from /proc/net/tcp: the logins that pymssql holds open."""
    port = int(server.rsplit(":", 1)[1])
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return sum(1 for row in rows if int(row[2].split(":")[1], 16) == port and row[3] == "01")


@pytest.mark.skipif(not os.path.exists("/proc/net/tcp"), reason="needs Linux's /proc/net/tcp")
@pytest.mark.parametrize("call", ["GetUnitInfo", "SaveResult"])
def test_a_station_text_that_cant_be_encoded_leaves_no_login_open(qln, mes_line, call):
    import gc

    serial, step = mes_line.demo_units[0], mes_line.steps[0]
    for _ in range(3):
        with pytest.raises(UnicodeEncodeError):
            if call == "GetUnitInfo":
                get_unit_info(qln, mes_line, serial, step, employee="😀")
            else:
                save_result(qln, mes_line, serial, step, True, employee="😀")
    gc.collect()
    assert logins_open_to(mes_line.server) == 0
    # and the MES goes on answering
    assert get_unit_info(qln, mes_line, serial, step)[0] == 0
