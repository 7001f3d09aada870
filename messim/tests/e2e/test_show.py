"""`messim show` for programs: the JSON's fields and types, TSV's escapes,
one section alone, with values that a table or a naive writer would break."""

import json
import re
import sqlite3

import pytest

from test_clients import SAVE_RESULT, Pymssql, station

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def show(demo_server, *args):
    out = demo_server.run("show", *args)
    assert out.returncode == 0, out.stderr
    return out.stdout


def state(demo_server, *sections):
    return json.loads(show(demo_server, "--format", "json", "--limit", "0", *sections))


def test_json_fields_and_types(demo_server):
    client = Pymssql("7.0")
    assert client.call(demo_server, SAVE_RESULT, station("DEMO0001") + ("PASS", 0))[1] == 0
    assert client.call(demo_server, SAVE_RESULT, station("DEMO0002", employee="王五") + ("FAIL", 17))[1] == 0
    assert demo_server.run("fault", "set", "uspSaveResult", "return", "--code", "9", "--text", "忙").returncode == 0
    s = state(demo_server)
    assert s["version"] == 1
    assert s["products"] == [{"code": "DEMO-A", "name": "演示产品", "steps": ["装配", "功能测试", "包装"]}]
    units = {u["serial"]: u for u in s["units"]}
    assert [u["serial"] for u in s["units"]] == sorted(units)
    first = units["DEMO0001"]
    assert {k: first[k] for k in first if k != "updated"} == {
        "serial": "DEMO0001", "product": "DEMO-A", "work_order": "MR-DEMO-01", "state": "active",
        "step": "功能测试", "step_number": 2, "steps": 3}
    assert ISO_UTC.match(first["updated"])
    assert units["DEMO0005"]["state"] == "on hold"
    newest, oldest = s["results"]
    assert (newest["serial"], newest["verdict"], newest["error_no"], newest["employee"]) == ("DEMO0002", "FAIL", "17", "王五")
    assert (oldest["serial"], oldest["verdict"], oldest["step"]) == ("DEMO0001", "PASS", "装配")
    assert isinstance(newest["id"], int) and newest["id"] > oldest["id"]
    assert ISO_UTC.match(newest["at"])
    assert s["faults"] == [{"procedure": "uspSaveResult", "kind": "return", "delay_ms": None, "number": None,
                            "code": 9, "text": "忙"}]


def test_a_finished_unit_has_no_step(demo_server):
    client = Pymssql("7.0")
    for step in ("装配", "功能测试", "包装"):
        assert client.call(demo_server, SAVE_RESULT, station("DEMO0003", step=step) + ("PASS", 0))[1] == 0
    [unit] = [u for u in state(demo_server, "units")["units"] if u["serial"] == "DEMO0003"]
    assert (unit["state"], unit["step"], unit["step_number"], unit["steps"]) == ("finished", None, None, 3)


@pytest.mark.parametrize("sections", [["units"], ["faults"], ["results", "products"]])
def test_only_the_sections_asked_for(demo_server, sections):
    assert set(state(demo_server, *sections)) == {"version", *sections}


def test_values_that_break_naive_writers_stay_valid(demo_server):
    # A serial with a tab, a newline, quotes, a backslash and a byte that
    # isn't UTF-8, written past messim's own checks.
    serial = 'Q"1\t\\\n'
    with sqlite3.connect(demo_server.folder / "mes.db") as db:
        db.execute("INSERT INTO units(serial, product_id, updated) "
                   "SELECT ?, id, '2026-01-01T00:00:00.000Z' FROM products", (serial,))
        db.execute("INSERT INTO units(serial, product_id, updated) "
                   "SELECT CAST(x'41ff42' AS TEXT), id, '2026-01-01T00:00:00.000Z' FROM products")
    serials = [u["serial"] for u in state(demo_server, "units")["units"]]
    assert serial in serials and "A\ufffdB" in serials
    tsv = show(demo_server, "units", "--format", "tsv").split("\n")
    assert tsv[0].split("\t")[:4] == ["serial", "product", "work_order", "state"]
    assert 'Q"1\\t\\\\\\n' in [line.split("\t")[0] for line in tsv]
    assert all(len(line.split("\t")) == 8 for line in tsv if line)


def test_tsv_takes_one_section(demo_server):
    out = demo_server.run("show", "--format", "tsv")
    assert out.returncode == 2
    assert "one section" in out.stderr
    lines = show(demo_server, "products", "--format", "tsv").splitlines()
    assert lines == ["code\tname\tsteps", "DEMO-A\t演示产品\t装配 > 功能测试 > 包装"]


def test_limit_zero_is_every_result(demo_server):
    client = Pymssql("7.0")
    for i in range(25):
        client.call(demo_server, SAVE_RESULT, station("DEMO0004") + ("FAIL", i))
    assert len(state(demo_server, "results")["results"]) == 25
    assert len(json.loads(show(demo_server, "--format", "json", "results"))["results"]) == 20
