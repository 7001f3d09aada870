"""A client's open transaction against other stations, with real pymssql
clients and a real messim: it holds up only the saves of the units it has
saved (each waits as SQL Server's LOCK_TIMEOUT says, error 1222 past it),
never another unit's save nor any read; its end, by COMMIT, ROLLBACK, a
closed or killed client, lets the waiting save go on, and a waiting client
that gives up ends its wait. A request that waits (for a unit, or for a
delay fault) holds up no other connection's reads on the same event loop."""

import subprocess
import sys
import threading
import time

import pytest

from conftest import SAVE_RESULT, UNIT_INFO

pymssql = pytest.importorskip("pymssql")
from pymssql import _mssql  # noqa: E402

STATION = ("装配".encode("gbk"), "张三".encode("gbk"), "L1".encode("gbk"))


def connect(m):
    return _mssql.connect(server=m.host, port=m.port, user=m.user, password=m.password, database=m.database,
                          tds_version="7.0")


def save(conn, serial):
    """The station's SaveResult batch on `conn`: (text, code)."""
    row = conn.execute_row(SAVE_RESULT, (serial, *STATION, "PASS", "0"))
    return row[0], row[1]


def unit_info(conn, serial):
    row = conn.execute_row(UNIT_INFO, (serial, *STATION))
    return row[0], row[1]


class Waiting(threading.Thread):
    """A station's save on a connection of its own, run beside the test."""

    def __init__(self, m, serial):
        super().__init__(daemon=True)
        self.conn = connect(m)
        self.serial = serial
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = save(self.conn, self.serial)
        except Exception as e:  # reported by the test that reads it
            self.error = e
        finally:
            self.conn.close()

    def waits(self):
        """Starts it; true when it is still waiting a moment later (a save
        that doesn't wait would be done by then)."""
        self.start()
        time.sleep(0.3)
        return self.is_alive()


def holding(m, serial):
    """A client that has saved `serial` inside a transaction it keeps open."""
    conn = connect(m)
    conn.execute_non_query("BEGIN TRAN")
    assert save(conn, serial)[1] == 0
    return conn


def test_an_open_transaction_holds_up_only_the_saves_of_its_own_units(demo_server):
    holder = holding(demo_server, "DEMO0001")
    try:
        # Another unit's save, and reads, go on.
        other = connect(demo_server)
        try:
            assert save(other, "DEMO0002")[1] == 0
            assert unit_info(other, "DEMO0001")[1] == 0  # as committed: still due at 装配
            # The same unit's save waits for SET LOCK_TIMEOUT, then error 1222;
            # the connection goes on.
            other.execute_non_query("SET LOCK_TIMEOUT 200")
            with pytest.raises(_mssql.MSSQLDatabaseException) as caught:
                save(other, "DEMO0001")
            assert caught.value.number == 1222
            assert "Lock request time out period exceeded." in str(caught.value)
            assert other.execute_scalar("SELECT @@LOCK_TIMEOUT") == 200
        finally:
            other.close()
        # With the default, as long as it takes: until the holder commits,
        # and then it finds the unit moved on.
        waiting = Waiting(demo_server, "DEMO0001")
        assert waiting.waits()
        holder.execute_non_query("COMMIT")
        waiting.join(30)
        assert waiting.error is None and waiting.result[1] == 2
    finally:
        holder.close()


@pytest.mark.parametrize("end", ["ROLLBACK", "close"])
def test_a_waiting_save_goes_on_when_the_holder_rolls_back_or_goes(demo_server, end):
    holder = holding(demo_server, "DEMO0001")
    waiting = Waiting(demo_server, "DEMO0001")
    assert waiting.waits()
    if end == "ROLLBACK":
        holder.execute_non_query("ROLLBACK")
    holder.close()
    waiting.join(30)
    # The holder's save was undone: the waiting one is the unit's first.
    assert waiting.error is None and waiting.result[1] == 0
    conn = connect(demo_server)
    try:
        assert unit_info(conn, "DEMO0001")[1] == 2  # moved on once, by the waiting save
    finally:
        conn.close()


@pytest.mark.parametrize("serve_args", [("--workers", "1")], ids=["one loop"])
def test_on_one_loop_waiting_saves_hold_up_no_read(demo_server):
    holder = holding(demo_server, "DEMO0001")
    try:
        # One save waits for the holder's unit, another for its delay fault;
        # every connection shares the one loop.
        waiting = Waiting(demo_server, "DEMO0001")
        assert waiting.waits()
        out = demo_server.run("fault", "set", "uspSaveResult", "delay", "--delay-ms", "60000")
        assert out.returncode == 0, out.stderr
        delayed = Waiting(demo_server, "DEMO0002")
        assert delayed.waits()
        reader = connect(demo_server)
        try:
            for serial in ("DEMO0001", "DEMO0003"):
                assert unit_info(reader, serial)[1] == 0
            assert reader.execute_scalar("SELECT @@SPID") > 0
        finally:
            reader.close()
        assert waiting.is_alive() and delayed.is_alive()
        # The fault came after the waiting save read its faults: it has none.
        holder.execute_non_query("ROLLBACK")
        waiting.join(30)
        assert waiting.error is None and waiting.result[1] == 0
    finally:
        holder.close()


def test_a_killed_client_lets_go_of_its_units(demo_server):
    script = (
        "import sys, time\n"
        "from pymssql import _mssql\n"
        f"c = _mssql.connect(server={demo_server.host!r}, port={demo_server.port}, user={demo_server.user!r}, "
        f"password={demo_server.password!r}, database={demo_server.database!r}, tds_version='7.0')\n"
        "c.execute_non_query('BEGIN TRAN')\n"
        f"c.execute_row({SAVE_RESULT!r}, ('DEMO0001', {STATION[0]!r}, {STATION[1]!r}, {STATION[2]!r}, 'PASS', '0'))\n"
        "print('held', flush=True)\n"
        "time.sleep(300)\n")
    client = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert client.stdout.readline().strip() == "held"
        waiting = Waiting(demo_server, "DEMO0001")
        assert waiting.waits()
        client.kill()
        client.wait()
        waiting.join(30)
        assert waiting.error is None and waiting.result[1] == 0
    finally:
        client.kill()
        client.wait()
        client.stdout.close()


def test_a_client_that_gives_up_ends_its_wait(demo_server):
    holder = holding(demo_server, "DEMO0001")
    try:
        # At its query timeout pymssql gives up the connection. DB-Library's
        # timeout is the process's, not the connection's: it is put back
        # for the tests that follow in this process.
        conn = connect(demo_server)
        conn.query_timeout = 1
        try:
            with pytest.raises(_mssql.MSSQLException):
                save(conn, "DEMO0001")
        finally:
            conn.query_timeout = 0
            conn.close()
        for _ in range(100):
            if "dropped: the connection closed while it ran" in demo_server.log_text():
                break
            time.sleep(0.1)
        assert "dropped: the connection closed while it ran" in demo_server.log_text()
        holder.execute_non_query("ROLLBACK")
        # Nothing of the abandoned save was kept.
        check = connect(demo_server)
        try:
            assert unit_info(check, "DEMO0001")[1] == 0
        finally:
            check.close()
    finally:
        holder.close()
