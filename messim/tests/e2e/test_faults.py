"""Faults set with `messim fault set` while messim serves, seen from pymssql:
a delayed answer holds up no other station, a dropped connection reaches the
client as a failed batch, and the server goes on serving."""

import threading

import pytest
from pymssql import _mssql

from test_clients import SAVE_RESULT, UNIT_INFO, Pymssql, station


def set_fault(demo_server, *args):
    out = demo_server.run("fault", "set", *args)
    assert out.returncode == 0, out.stderr


def test_a_delayed_answer_holds_up_no_other_station(demo_server):
    set_fault(demo_server, "uspGetUnitInfo", "delay", "--delay-ms", "5000")
    client = Pymssql("7.0")
    slow = {}

    def delayed():
        slow["row"] = client.call(demo_server, UNIT_INFO, station("DEMO0001"))

    thread = threading.Thread(target=delayed)
    thread.start()
    try:
        # SaveResult has no fault; its calls finish while the other waits.
        for _ in range(3):
            _, code = client.call(demo_server, SAVE_RESULT, station("DEMO0002") + ("FAIL", 1))
            assert code == 0
        assert thread.is_alive(), "the delayed answer came before the other station's calls"
    finally:
        thread.join(timeout=60)
    assert slow["row"][1] == 0


def test_a_dropped_connection_fails_the_batch_and_serving_goes_on(demo_server):
    set_fault(demo_server, "uspGetUnitInfo", "disconnect")
    client = Pymssql("7.0")
    conn = client.connect(demo_server)
    try:
        with pytest.raises(_mssql.MSSQLException):
            conn.execute_row(UNIT_INFO, station("DEMO0001"))
    finally:
        conn.close()
    assert "disconnected" in demo_server.log_text()
    out = demo_server.run("fault", "clear", "uspGetUnitInfo")
    assert out.returncode == 0, out.stderr
    _, code = client.call(demo_server, UNIT_INFO, station("DEMO0001"))
    assert code == 0
