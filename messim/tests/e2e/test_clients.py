"""Real clients against a real messim: pymssql (TDS 7.0, as the station module
connects, and the library's default), python-tds (pytds) and FreeTDS's tsql.
Each logs in, runs the station's two batches and reads the row back, and gets
SQL Server's errors for what goes wrong."""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import SAVE_RESULT, UNIT_INFO
from raw_tds import literal


def station(serial, step="装配", employee="张三", line="L1"):
    """The values the station module sends: the serial as it is, the station texts in GBK."""
    return (serial, step.encode("gbk"), employee.encode("gbk"), line.encode("gbk"))


def fill(sql, params):
    return sql % tuple(literal(p) for p in params)


class Pymssql:
    def __init__(self, tds_version):
        self.tds_version = tds_version
        self.name = f"pymssql-{tds_version or 'default'}"

    def _kwargs(self, m, user=None, password=None, database=None):
        kw = dict(server=m.host, port=m.port, user=user or m.user,
                  password=password or m.password, database=database or m.database)
        if self.tds_version:
            kw["tds_version"] = self.tds_version
        return kw

    def connect(self, m):
        from pymssql import _mssql
        return _mssql.connect(**self._kwargs(m))

    def call(self, m, sql, params):
        conn = self.connect(m)
        try:
            row = conn.execute_row(sql, params)
        finally:
            conn.close()
        return row[0], row[1]

    def batch_error(self, m, sql):
        from pymssql import _mssql
        conn = self.connect(m)
        try:
            with pytest.raises(_mssql.MSSQLDatabaseException) as caught:
                conn.execute_row(sql)
            # The connection stays usable after a failing batch.
            row = conn.execute_row(UNIT_INFO, station("DEMO0001"))
            assert row[1] == 0
        finally:
            conn.close()
        number, text = caught.value.args[0]
        return number, text.decode("utf-8", "replace")

    def login_error(self, m, user, password, database):
        # pymssql keeps the last connect error in module-wide state, and a
        # second failed connect in the same process reports the first one's
        # number without its text; so each failing connect gets a process.
        script = (
            "import json, sys\n"
            "from pymssql import _mssql\n"
            "kw = json.loads(sys.argv[1])\n"
            "try:\n"
            "    _mssql.connect(**kw)\n"
            "except _mssql.MSSQLDatabaseException as e:\n"
            "    n, t = e.args[0]\n"
            "    print(json.dumps([n, t.decode('utf-8', 'replace')]))\n")
        kw = self._kwargs(m, user, password, database)
        out = subprocess.run([sys.executable, "-c", script, json.dumps(kw)],
                             capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        number, text = json.loads(out.stdout)
        return number, text


class Pytds:
    def __init__(self, tds_version=None):
        self.tds_version = tds_version
        self.name = "pytds-" + ("default" if tds_version is None else hex(tds_version))

    def connect(self, m, user=None, password=None, database=None, login_timeout=20):
        import pytds
        kw = dict(dsn=m.host, port=m.port, user=user or m.user, password=password or m.password,
                  database=database or m.database, autocommit=True, login_timeout=login_timeout, timeout=60)
        if self.tds_version is not None:
            kw["tds_version"] = self.tds_version
        return pytds.connect(**kw)

    def call(self, m, sql, params):
        with self.connect(m) as conn:
            cur = conn.cursor()
            cur.execute(fill(sql, params))
            # Row counts from inside the procedure come first.
            while cur.description is None and cur.nextset():
                pass
            row = cur.fetchone()
        return row[0], row[1]

    def batch_error(self, m, sql):
        import pytds
        with self.connect(m) as conn:
            cur = conn.cursor()
            with pytest.raises(pytds.Error) as caught:
                cur.execute(sql)
        return caught.value.msg_no, caught.value.text

    def login_error(self, m, user, password, database):
        import pytds
        # pytds retries a login that fails for any reason but the login's own
        # (an unknown database included) until its login timeout, then raises
        # TimeoutError from the last server error.
        with pytest.raises((pytds.Error, TimeoutError)) as caught:
            self.connect(m, user, password, database, login_timeout=2)
        error = caught.value
        if isinstance(error, TimeoutError):
            error = error.__cause__
            assert isinstance(error, pytds.Error)
        return error.msg_no, error.text


class Tsql:
    name = "tsql"

    def run(self, m, sql, user=None, password=None, database=None):
        tsql = shutil.which("tsql")
        if tsql is None:
            pytest.skip("tsql (freetds-bin) is not installed")
        # tsql takes the password only on its command line; this one is a
        # throwaway made for the test database.
        args = [tsql, "-H", m.host, "-p", str(m.port), "-U", user or m.user,
                "-P", password or m.password, "-D", database or m.database, "-o", "q"]
        return subprocess.run(args, input=sql + "\ngo\nexit\n", capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))

    def call(self, m, sql, params):
        out = self.run(m, fill(sql, params))
        assert out.returncode == 0, out.stderr
        rows = [line for line in out.stdout.splitlines() if "\t" in line and line.strip()]
        assert rows, out.stdout
        text, code = rows[-1].rsplit("\t", 1)
        return text, int(code)

    @staticmethod
    def _message(stderr):
        found = re.search(r"Msg (\d+) \(severity \d+, state \d+\) from \S+.*\n\t\"(.*)\"", stderr)
        assert found, stderr
        return int(found.group(1)), found.group(2)

    def batch_error(self, m, sql):
        return self._message(self.run(m, sql).stderr)

    def login_error(self, m, user, password, database):
        out = self.run(m, "select 1", user, password, database)
        assert out.returncode != 0
        return self._message(out.stderr)


CLIENTS = [Pymssql("7.0"), Pymssql(None), Pytds(), Pytds(0x70000000), Tsql()]


@pytest.fixture(params=CLIENTS, ids=lambda c: c.name)
def client(request):
    return request.param


def one_pair_of_quotes(text):
    return text.count('"') == 2


def test_unit_info_then_save_result_then_the_next_step(demo_server, client):
    text, code = client.call(demo_server, UNIT_INFO, station("DEMO0001"))
    assert code == 0
    assert one_pair_of_quotes(text) and "DEMO0001" in text
    text, code = client.call(demo_server, SAVE_RESULT, station("DEMO0001") + ("PASS", 0))
    assert code == 0 and one_pair_of_quotes(text)
    # Passed, the unit is now due at the route's next step.
    _, code = client.call(demo_server, UNIT_INFO, station("DEMO0001"))
    assert code == 2
    _, code = client.call(demo_server, UNIT_INFO, station("DEMO0001", step="功能测试"))
    assert code == 0


@pytest.mark.parametrize("case", [
    ("wrong password", dict(password="not-the-password"), 18456, "Login failed for user 'station'."),
    ("unknown user", dict(user="nobody"), 18456, "Login failed for user 'nobody'."),
    ("unknown database", dict(database="NoSuchDb"), 4060,
     'Cannot open database "NoSuchDb" requested by the login. The login failed.'),
], ids=lambda c: c[0])
def test_login_errors(demo_server, client, case):
    _, change, number, text = case
    args = dict(user=None, password=None, database=None) | change
    got_number, got_text = client.login_error(demo_server, args["user"], args["password"], args["database"])
    assert got_number == number
    assert text in got_text


@pytest.mark.parametrize("case", [
    ("unknown procedure", "exec dbo.uspNoSuch N'x'", 2812, "Could not find stored procedure 'dbo.uspNoSuch'."),
    ("syntax error", "exec dbo.uspGetUnitInfo N'x' N'y'", 102, "Incorrect syntax near"),
], ids=lambda c: c[0])
def test_batch_errors(demo_server, client, case):
    _, sql, number, text = case
    got_number, got_text = client.batch_error(demo_server, sql)
    assert got_number == number
    assert text in got_text


def test_fifty_clients_at_once(demo_server):
    client = Pymssql("7.0")
    start = threading.Barrier(50, timeout=60)
    serials = [f"DEMO000{1 + i % 4}" for i in range(50)]

    def one(serial):
        conn = client.connect(demo_server)
        try:
            start.wait()
            row = conn.execute_row(UNIT_INFO, station(serial))
        finally:
            conn.close()
        return row[1]

    with ThreadPoolExecutor(max_workers=50) as pool:
        codes = list(pool.map(one, serials))
    assert codes == [0] * 50
    log = demo_server.log_text().splitlines()
    calls = [line for line in log if "proc=dbo.uspGetUnitInfo" in line]
    assert len(calls) == 50
    # The loops' threads write the log at once; every line stays whole.
    stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")
    for line in log:
        if "127.0.0.1:" in line:
            assert stamp.match(line) and len(stamp.findall(line)) == 1, line


def test_one_log_line_per_request_without_the_password(demo_server):
    Pymssql("7.0").call(demo_server, UNIT_INFO, station("DEMO0002"))
    lines = [line for line in demo_server.log_text().splitlines() if "proc=dbo.uspGetUnitInfo" in line]
    assert len(lines) == 1
    line = lines[0]
    assert re.search(r" 127\.0\.0\.1:\d+ ", line)
    assert 'login="station"' in line
    assert "DEMO0002" in line and "装配" in line
    assert "return=0" in line
    assert re.search(r"duration=\d+\.\d{3}ms", line)
    assert demo_server.password not in demo_server.log_text()


def test_gbk_binary_texts_read_back_by_show(demo_server):
    text, code = Pymssql("7.0").call(demo_server, SAVE_RESULT, station("DEMO0003", employee="李四", line="一线") + ("FAIL", 7))
    assert code == 0
    shown = demo_server.run("show", "--format", "json", "results")
    assert shown.returncode == 0, shown.stderr
    [result] = json.loads(shown.stdout)["results"]
    assert (result["serial"], result["employee"], result["line"], result["error_no"]) == ("DEMO0003", "李四", "一线", "7")


def test_client_insisting_on_encryption_gets_it(demo_server, tmp_path):
    # FreeTDS's tsql (Debian's, on GnuTLS) with encryption required: the
    # whole session over TLS, with the certificate that init made.
    tsql = shutil.which("tsql")
    if tsql is None:
        pytest.skip("tsql (freetds-bin) is not installed")
    conf = tmp_path / "freetds.conf"
    conf.write_text(f"[messim]\n\thost = {demo_server.host}\n\tport = {demo_server.port}\n"
                    "\ttds version = 7.4\n\tencryption = require\n")
    out = subprocess.run([tsql, "-S", "messim", "-U", demo_server.user, "-P", demo_server.password, "-o", "q"],
                         input=fill(UNIT_INFO, station("DEMO0001")) + "\ngo\n", capture_output=True, text=True,
                         timeout=60, env=dict(os.environ, FREETDSCONF=str(conf), LANG="C.UTF-8", LC_ALL="C.UTF-8"))
    assert out.returncode == 0, out.stderr
    assert "DEMO0001" in out.stdout
    tls = [line for line in demo_server.log_text().splitlines() if " TLS TLSv1.2 " in line]
    assert tls and "(login only)" not in tls[0], demo_server.log_text()


@pytest.mark.parametrize("tds_version", ["7.1", "7.2", "7.3", "7.4"])
def test_every_later_version_gets_the_same_row(demo_server, tds_version):
    text, code = Pymssql(tds_version).call(demo_server, UNIT_INFO, station("DEMO0004"))
    assert code == 0 and one_pair_of_quotes(text) and "DEMO0004" in text
    assert f"tds={tds_version}" in demo_server.log_text()


def _server_side_socket(pid, client_address):
    """messim's socket of the connection whose client end is `client_address`,
    taken out of the running process with pidfd_getfd (Linux 5.6)."""
    import ctypes
    import socket
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd_getfd = 438  # the same number on every Linux architecture
    pidfd = os.pidfd_open(pid)
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            if not os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                continue
            fd = libc.syscall(pidfd_getfd, pidfd, int(name), 0)
            if fd < 0:
                pytest.skip(f"pidfd_getfd: {os.strerror(ctypes.get_errno())}")
            s = socket.socket(fileno=fd)
            try:
                if s.type == socket.SOCK_STREAM and s.getpeername() == client_address:
                    return s
            except OSError:
                pass
            s.close()
    finally:
        os.close(pidfd)
    return None


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads messim's socket through pidfd_getfd")
def test_connections_have_nodelay_and_keepalive(demo_server):
    # An answer must not wait for Nagle's delay, and a station that vanished
    # is found out by keep-alive.
    import socket
    import time
    with socket.create_connection((demo_server.host, demo_server.port)) as client:
        deadline = time.monotonic() + 10
        server_side = None
        while server_side is None and time.monotonic() < deadline:
            server_side = _server_side_socket(demo_server.process.pid, client.getsockname())
        assert server_side is not None, "messim's end of the connection was not found"
        with server_side:
            assert server_side.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
            assert server_side.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0
