"""A production line's worth of stations against one real messim: the limit
on logged-in connections as pymssql sees it, stopping while stations keep
connecting, and results that survive messim being killed at random moments."""

import os
import random
import secrets
import signal
import sqlite3
import threading
import time

import pytest

from conftest import MESSIM_BIN, SAVE_RESULT, UNIT_INFO, check_log, make_database, serve, stop

STATION = ("DEMO0001", "装配".encode("gbk"), "张三".encode("gbk"), "L1".encode("gbk"))


@pytest.fixture
def folder(tmp_path):
    if not os.access(MESSIM_BIN, os.X_OK):
        pytest.skip(f"messim binary not built at {MESSIM_BIN} (set MESSIM_BIN)")
    password = secrets.token_urlsafe(12)
    make_database(tmp_path, password)
    return tmp_path, password


def connect(server, port=None):
    from pymssql import _mssql
    return _mssql.connect(server="127.0.0.1", port=port or server.port, user="station", password=server.password,
                          database="MES", tds_version="7.0")


def test_a_login_beyond_the_limit_gets_17809_and_idle_stations_stay(folder):
    from pymssql import _mssql
    server = serve(*folder, "--max-connections", "2")
    try:
        held = [connect(server), connect(server)]
        with pytest.raises(_mssql.MSSQLDatabaseException) as refused:
            connect(server)
        assert refused.value.number == 17809
        assert ("Could not connect because the maximum number of '2' user connections has already been "
                "reached.") in str(refused.value)
        # The idle ones were kept, and still work.
        for conn in held:
            assert conn.execute_row(UNIT_INFO, STATION)[1] == 0
        held.pop().close()
        deadline = time.monotonic() + 10
        while True:
            try:
                conn = connect(server)
                break
            except _mssql.MSSQLDatabaseException:
                assert time.monotonic() < deadline, "the closed connection's place was not given back"
                time.sleep(0.05)
        assert conn.execute_row(UNIT_INFO, STATION)[1] == 0
        conn.close()
        held[0].close()
    finally:
        assert stop(server) == 0
    check_log(server)


def test_a_second_messim_on_the_same_port_is_refused(folder):
    """Every serving thread accepts, but the port stays this process's own."""
    server = serve(*folder)
    try:
        second = server.run("serve", "--port", str(server.port))
        assert second.returncode == 1, second.stderr
        assert f"cannot listen on 127.0.0.1:{server.port}" in second.stderr
        assert "in use" in second.stderr, second.stderr
        conn = connect(server)
        conn.execute_row(UNIT_INFO, STATION)
        conn.close()
    finally:
        assert stop(server) == 0
    check_log(server)


def test_every_call_is_in_the_log_once_the_server_has_stopped(folder):
    """The log is written a turn of the loop at a time; SIGTERM loses none of it."""
    server = serve(*folder)
    calls = 0
    try:
        for _ in range(50):
            conn = connect(server)
            conn.execute_row(UNIT_INFO, STATION)
            conn.close()
            calls += 1
    finally:
        assert stop(server) == 0
    lines = [line for line in server.log_text().splitlines() if "proc=dbo.uspGetUnitInfo" in line]
    assert len(lines) == calls
    assert sum(" logged in" in line for line in server.log_text().splitlines()) == calls
    check_log(server)


def test_stopping_while_stations_keep_connecting(folder):
    """Stations call from several threads; SIGTERM arrives in the middle."""
    server = serve(*folder)
    done = threading.Event()
    calls = [0] * 8

    def station(i):
        while not done.is_set():
            try:
                conn = connect(server)
                conn.execute_row(UNIT_INFO, STATION)
                conn.close()
                calls[i] += 1
            except Exception:
                time.sleep(0.01)  # refused or cut off by the stop

    threads = [threading.Thread(target=station, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 30
        while sum(calls) < 40 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sum(calls) >= 40
        started = time.monotonic()
        returncode = stop(server, seconds=20)
        took = time.monotonic() - started
    finally:
        done.set()
        for t in threads:
            t.join()
    assert returncode == 0, server.log_text()[-5000:]
    # Nothing waits out a grace period: every session is closed at once.
    assert took < 4, f"stopping took {took:.1f} s"
    check_log(server)


def test_every_acknowledged_result_survives_kill_9_exactly_once(folder):
    """Several stations save results (FAIL: the unit stays, each call adds an
    attempt with its own error number) while messim is killed with SIGKILL
    at random moments and started again."""
    path, password = folder
    rng = random.Random(os.environ.get("MESSIM_KILL_SEED", secrets.randbits(32)))
    server = serve(path, password)
    port = server.port
    current = {"server": server}
    lock = threading.Lock()
    acknowledged = []
    done = threading.Event()

    def station(i):
        n = 0
        while not done.is_set():
            with lock:
                s = current["server"]
            tag = f"S{i}-{n}"
            n += 1
            try:
                conn = connect(s, port)
                try:
                    code = conn.execute_row(SAVE_RESULT, STATION + ("FAIL", tag))[1]
                finally:
                    conn.close()
                if code == 0:
                    with lock:
                        acknowledged.append(tag)
            except Exception:
                time.sleep(0.02)  # messim is down: the next call tries again, under a new number

    threads = [threading.Thread(target=station, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    try:
        for _ in range(5):
            time.sleep(rng.uniform(0.2, 1.0))
            with lock:
                victim = current["server"]
            victim.process.send_signal(signal.SIGKILL)
            victim.process.wait()
            victim.process.stdout.close()
            check_log(victim)
            with lock:
                current["server"] = serve(path, password, port=port)
        time.sleep(0.5)
    finally:
        done.set()
        for t in threads:
            t.join()
        with lock:
            last = current["server"]
        assert stop(last) == 0
    check_log(last)
    assert len(acknowledged) > 20, "too few calls got through to test anything"
    db = sqlite3.connect(path / "mes.db")
    try:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        counts = dict(db.execute("SELECT error_no, count(*) FROM results GROUP BY error_no").fetchall())
    finally:
        db.close()
    missing = [tag for tag in acknowledged if tag not in counts]
    assert not missing, f"acknowledged but lost: {missing[:10]}"
    assert all(c == 1 for c in counts.values()), {k: c for k, c in counts.items() if c != 1}
