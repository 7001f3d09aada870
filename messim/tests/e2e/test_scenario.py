"""Scenario files: a database made from one, one written from a database,
and a bad file refused with its name, line and fault, leaving nothing."""

import json
import os
import sqlite3
import subprocess
import tomllib
from pathlib import Path

import pytest

from conftest import MESSIM_BIN

EXAMPLES = Path(__file__).resolve().parents[3] / "examples"

GOOD = """
[[products]]
code = "P1"
name = "主板"
steps = ["ICT", "FCT", "包装"]

[[units]]
serials = ["A1", "A2"]
product = "P1"
work_order = "MR-1"

[[units]]
serial = "B1"
product = "P1"
step = "fct"
state = "on hold"

[[units]]
serial = "C1"
product = "P1"
state = "finished"

[[logins]]
user = "station"
password_env = "SCENARIO_PW"

[[faults]]
procedure = "dbo.uspGetUnitInfo"
kind = "delay"
delay_ms = 1500

[[faults]]
procedure = "uspSaveResult"
kind = "return"
code = 9
text = "系统 \\"繁忙\\""
"""


def demo_server(folder, *args, env=None, input=None):
    if not os.access(MESSIM_BIN, os.X_OK):
        pytest.skip(f"messim binary not built at {MESSIM_BIN} (set MESSIM_BIN)")
    # The folder is the current one: a relative MESSIM_BIN is taken from here first.
    return subprocess.run([os.path.abspath(MESSIM_BIN), *args], cwd=folder, capture_output=True, text=True, encoding="utf-8",
                          env=dict(os.environ, SCENARIO_PW="pw-1", QLN_MES_PASSWORD="pw-2", SCENARIO_EMPTY_PW="",
                                   **(env or {})),
                          input=input, timeout=60)


def state(folder, db="mes.db"):
    out = demo_server(folder, "--db", db, "show", "--format", "json", "--limit", "0")
    assert out.returncode == 0, out.stderr
    s = json.loads(out.stdout)
    for unit in s["units"]:
        del unit["updated"]
    return s


def init(folder, text, db="mes.db", *more):
    (folder / "s.toml").write_text(text, encoding="utf-8")
    return demo_server(folder, "--db", db, "init", "--scenario", "s.toml", *more)


def test_a_scenario_becomes_the_database(tmp_path):
    out = init(tmp_path, GOOD)
    assert out.returncode == 0, out.stderr
    s = state(tmp_path)
    assert s["products"] == [{"code": "P1", "name": "主板", "steps": ["ICT", "FCT", "包装"]}]
    units = {u["serial"]: (u["state"], u["step"], u["work_order"]) for u in s["units"]}
    assert units == {"A1": ("active", "ICT", "MR-1"), "A2": ("active", "ICT", "MR-1"),
                     "B1": ("on hold", "FCT", ""), "C1": ("finished", None, "")}
    assert s["faults"] == [
        {"procedure": "uspGetUnitInfo", "kind": "delay", "delay_ms": 1500, "number": None, "code": None, "text": None},
        {"procedure": "uspSaveResult", "kind": "return", "delay_ms": None, "number": None, "code": 9,
         "text": '系统 "繁忙"'}]
    assert "pw-1" not in (tmp_path / "mes.db").read_bytes().decode("latin-1")


def test_export_reads_back_to_the_same_database(tmp_path):
    assert init(tmp_path, GOOD).returncode == 0
    exported = demo_server(tmp_path, "--db", "mes.db", "scenario", "export", "--password-env", "SCENARIO_PW")
    assert exported.returncode == 0, exported.stderr
    assert "pw-1" not in exported.stdout
    again = init(tmp_path, exported.stdout, "again.db")
    assert again.returncode == 0, again.stderr
    assert state(tmp_path, "again.db") == state(tmp_path)
    assert demo_server(tmp_path, "--db", "again.db", "scenario", "export", "--password-env", "SCENARIO_PW",
                  "-o", "again.toml").returncode == 0
    assert (tmp_path / "again.toml").read_text(encoding="utf-8") == exported.stdout


def logins_exported(folder, *more):
    out = demo_server(folder, "--db", "mes.db", "scenario", "export", *more)
    assert out.returncode == 0, out.stderr
    return {login["user"]: login["password_env"] for login in tomllib.loads(out.stdout).get("logins", [])}


def test_export_names_the_variable_each_password_came_from(tmp_path):
    assert init(tmp_path, GOOD).returncode == 0
    assert demo_server(tmp_path, "--db", "mes.db", "login", "add", "op1", "--password-env", "OP1_PW",
                       env={"OP1_PW": "pw-3"}).returncode == 0
    assert demo_server(tmp_path, "--db", "mes.db", "login", "add", "op2", "--password-stdin",
                       input="pw-4\n").returncode == 0
    # The variable that isn't known is the one export is given.
    assert logins_exported(tmp_path, "--password-env", "LINE_PW") == {
        "op1": "OP1_PW", "op2": "LINE_PW", "station": "SCENARIO_PW"}
    # A password from standard input forgets the variable.
    assert demo_server(tmp_path, "--db", "mes.db", "login", "add", "op1", "--password-stdin",
                       input="pw-5\n").returncode == 0
    assert logins_exported(tmp_path)["op1"] == "MESSIM_PASSWORD"


def test_a_database_without_the_variables_table_still_exports_and_takes_logins(tmp_path):
    assert init(tmp_path, GOOD).returncode == 0
    db = sqlite3.connect(tmp_path / "mes.db")
    db.execute("DROP TABLE login_sources")
    db.commit()
    db.close()
    assert logins_exported(tmp_path, "--password-env", "LINE_PW") == {"station": "LINE_PW"}
    assert demo_server(tmp_path, "--db", "mes.db", "login", "add", "op1", "--password-env", "OP1_PW",
                       env={"OP1_PW": "pw-3"}).returncode == 0
    assert logins_exported(tmp_path, "--password-env", "LINE_PW") == {"op1": "OP1_PW", "station": "LINE_PW"}


def test_the_demo_scenario_is_the_demo_data(tmp_path):
    assert demo_server(tmp_path, "--db", "demo.db", "init", "--demo").returncode == 0
    out = demo_server(tmp_path, "--db", "file.db", "init", "--scenario", str(EXAMPLES / "demo-line.toml"))
    assert out.returncode == 0, out.stderr
    assert state(tmp_path, "file.db") == state(tmp_path, "demo.db")


# (what the file holds, the line reported, words of the message)
BAD = [
    ("[[products]\ncode = 1", 1, "expected"),
    ('[[products]]\ncode = "P"\nsteps = ["A"]\nstpes = ["B"]', 4, 'unknown key "stpes"'),
    ('[[products]]\ncode = "P"\nsteps = "A"', 3, "steps must be an array of strings"),
    ('[[products]]\ncode = "P"\nsteps = []', 3, "steps is empty"),
    ('[[products]]\nname = "x"\nsteps = ["A"]', 1, "code is missing"),
    ('[[products]]\ncode = "P"\nsteps = ["A", "a"]', 1, "process step listed twice"),
    ('[[products]]\ncode = "P"\nsteps = ["A"]\n\n[[products]]\ncode = "p"\nsteps = ["B"]', 5,
     "product already exists"),
    ('products = "P"', 1, "products must be an array of tables"),
    ('[[units]]\nserial = "S"\nproduct = "NOPE"', 1, "no such product: NOPE"),
    ('[[products]]\ncode = "P"\nsteps = ["A"]\n[[units]]\nserial = "S"\nproduct = "P"\nstep = "B"', 4,
     "has no step B (its route: A)"),
    ('[[products]]\ncode = "P"\nsteps = ["A"]\n[[units]]\nserial = "S"\nproduct = "P"\nstate = "held"', 7,
     'state is "active", "on hold" or "finished"'),
    ('[[products]]\ncode = "P"\nsteps = ["A"]\n[[units]]\nserial = "S"\nproduct = "P"\nstep = "A"\n'
     'state = "finished"', 7, "a finished unit has no step"),
    ('[[products]]\ncode = "P"\nsteps = ["A"]\n[[units]]\nserials = ["S", "s"]\nproduct = "P"', 4,
     "unit already exists"),
    ('[[units]]\nproduct = "P"', 1, "either serial or serials"),
    ('[[logins]]\nuser = "u"\npassword = "secret"', 3, "a password is never written in a scenario file"),
    ('[[logins]]\nuser = "u"\npassword_env = "NOT_SET_ANYWHERE_42"', 1,
     "the environment variable NOT_SET_ANYWHERE_42 that holds its password is not set"),
    ('[[logins]]\nuser = "u"\npassword_env = "SCENARIO_EMPTY_PW"', 1,
     "the environment variable SCENARIO_EMPTY_PW that holds its password is empty"),
    ('[[logins]]\nuser = "u"\npassword_env = "SCENARIO_PW"\n[[logins]]\nuser = "U"\npassword_env = "SCENARIO_PW"',
     4, "listed twice"),
    ('[[faults]]\nprocedure = "uspGetUnitInfo"\nkind = "delay"', 1, "a delay needs its milliseconds"),
    ('[[faults]]\nprocedure = "uspGetUnitInfo"\nkind = "delay"\ndelay_ms = "5"', 4, "delay_ms must be an integer"),
    ('[[faults]]\nprocedure = "uspNothing"\nkind = "missing"', 1, "no such procedure"),
    ('[[faults]]\nprocedure = "uspSaveResult"\nkind = "explode"', 1, "no such fault kind"),
    ('[[faults]]\nprocedure = "uspSaveResult"\nkind = "missing"\n[[faults]]\nprocedure = "dbo.USPSAVERESULT"\n'
     'kind = "missing"', 4, "two missing faults"),
    ('[settings]\nport = 1', 1, 'unknown key "settings"'),
]


@pytest.mark.parametrize("text, line, words", BAD, ids=[words for _, _, words in BAD])
def test_a_bad_file_is_refused_and_creates_nothing(tmp_path, text, line, words):
    # A good start, so that a late fault must undo the work before it.
    good = '[[products]]\ncode = "OK"\nsteps = ["X"]\n[[units]]\nserial = "OK1"\nproduct = "OK"\n'
    if text.startswith("[[products]\n"):  # a syntax error: nothing else is read
        content, shift = text, 0
    elif text.startswith("["):
        content, shift = good + text, good.count("\n")
    else:  # a key of the file's own
        content, shift = text, 0
    out = init(tmp_path, content)
    assert out.returncode == 2, out.stdout + out.stderr
    assert out.stderr.startswith(f"messim: s.toml:{line + shift}:"), out.stderr
    assert words in out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.toml"]


def test_an_existing_database_is_left_alone(tmp_path):
    assert init(tmp_path, GOOD).returncode == 0
    before = (tmp_path / "mes.db").read_bytes()
    out = init(tmp_path, '[[products]]\ncode = "Q"\nsteps = ["A"]')
    assert out.returncode == 2
    assert "exists already" in out.stderr
    assert (tmp_path / "mes.db").read_bytes() == before


def test_a_missing_file_is_named(tmp_path):
    out = demo_server(tmp_path, "init", "--scenario", "nowhere.toml")
    assert out.returncode == 2
    assert "nowhere.toml" in out.stderr
    assert list(tmp_path.iterdir()) == []
