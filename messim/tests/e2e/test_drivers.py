"""The mainstream SQL Server drivers against a real messim, each as a new user
would connect it: pyodbc over FreeTDS's ODBC driver and over Microsoft's ODBC
Driver 18, mssql-python, pymssql's DB-API, SQLAlchemy 2 over pymssql, ctds and
pytds. Each logs in, runs the station's two batches with bound parameters
(which every driver but pymssql sends as RPC requests), calls both procedures
by RPC, rolls back a write, and gets SQL Server's error numbers (or, where a
driver reports none, its texts)."""

import datetime
import glob
import importlib
import json
import os
import re
import subprocess
import sys
import uuid
from decimal import Decimal
from pathlib import Path

import pytest

UNIT_INFO = ("DECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
             "exec dbo.uspGetUnitInfo {}, {}, {}, {}, @OutPutxmls OUT, @RETURN OUT ;\n"
             "SELECT @OutPutxmls, @RETURN;")
SAVE_RESULT = ("DECLARE @Msg nvarchar(500), @RETURN int ;\n"
               "exec dbo.uspSaveResult {}, {}, {}, {}, {}, {}, @Msg OUT, @RETURN OUT ;\n"
               "SELECT @Msg, @RETURN;")
STATION = ("装配", "张三", "L1")


def placeholders(sql, style):
    count = sql.count("{}")
    marks = {"qmark": ["?"] * count, "format": ["%s"] * count,
             "numeric": [f":{i}" for i in range(count)]}[style]
    return sql.format(*marks)


def first_row(cursor):
    """The first row of the first result set, past the procedure's row counts."""
    while cursor.description is None:
        if not cursor.nextset():
            return None
    return tuple(cursor.fetchone())


def odbc18_library():
    try:
        package = importlib.import_module("mssql_python_odbc")
    except ImportError:
        return None
    found = sorted(glob.glob(str(Path(package.__file__).parent / "libs/linux/debian_ubuntu/*/lib/libmsodbcsql-18*.so*")))
    return found[-1] if found else None


def freetds_odbc_library():
    found = glob.glob("/usr/lib/*/odbc/libtdsodbc.so") + glob.glob("/usr/lib/odbc/libtdsodbc.so")
    return found[0] if found else None


class Driver:
    """How one driver connects, binds, calls a procedure and reports errors."""
    name = ""
    module = ""
    paramstyle = "qmark"
    reports_numbers = True

    def skip_reason(self):
        try:
            importlib.import_module(self.module)
        except ImportError as e:
            return f"{self.module} is not installed: {e}"
        return None

    def connect(self, m, user=None, password=None, database=None):
        raise NotImplementedError

    def binary(self, value):
        """Bytes as the driver's DB-API Binary() binds them (pytds takes
        plain bytes for text)."""
        return getattr(importlib.import_module(self.module), "Binary", bytes)(value)

    def callproc(self, conn, procedure, inputs, outputs):
        """Calls `procedure` by RPC; returns its output values, or None when
        the driver hands none back (ODBC binds every parameter as input)."""
        raise NotImplementedError

    def error(self, exc):
        """(number or None, text) of a driver error."""
        raise NotImplementedError

    def login_error(self, m, **change):
        """(number, text) of a failed connect, in a process of its own: some
        drivers keep a failed login's error for the next connect."""
        script = ("import json, sys\n"
                  "sys.path.insert(0, sys.argv[1])\n"
                  "import test_drivers as t\n"
                  "d = t.DRIVERS[sys.argv[2]]\n"
                  "m = t.Target(**json.loads(sys.argv[3]))\n"
                  "try:\n"
                  "    d.connect(m, **json.loads(sys.argv[4]))\n"
                  "except Exception as e:\n"
                  "    print(json.dumps(d.error(e)))\n"
                  "else:\n"
                  "    print('null')\n")
        target = dict(host=m.host, port=m.port, user=m.user, password=m.password, database=m.database)
        out = subprocess.run([sys.executable, "-c", script, str(Path(__file__).parent), self.name,
                              json.dumps(target), json.dumps(change)],
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        result = json.loads(out.stdout.strip().splitlines()[-1])
        assert result is not None, "the connect succeeded"
        return tuple(result)


class Target:
    """A messim to connect to, as the login-error child process sees it."""

    def __init__(self, host, port, user, password, database):
        self.host, self.port, self.user, self.password, self.database = host, port, user, password, database


def odbc_error(exc):
    text = " ".join(str(a) for a in exc.args)
    found = re.search(r"\((\d+)\) \(SQL\w+\)", text)
    return (int(found.group(1)) if found else None, text)


def odbc_call(conn, procedure, inputs, outputs):
    """ODBC's {call ...}: every parameter goes as an input, so the outputs
    are not read back (None)."""
    cur = conn.cursor()
    marks = ", ".join("?" * (len(inputs) + len(outputs)))
    cur.execute(f"{{call {procedure}({marks})}}", (*inputs, *[None] * len(outputs)))
    return None


class PyodbcFreeTds(Driver):
    name = "pyodbc-freetds"
    module = "pyodbc"
    # At 7.4 the driver prepares with sp_prepexec and uses transaction-
    # manager requests; at 7.0 it sends sp_prepare then sp_execute, and
    # transactions as BEGIN TRANSACTION batches.
    tds_version = "7.4"

    def skip_reason(self):
        if freetds_odbc_library() is None:
            return "FreeTDS's ODBC driver (Debian's tdsodbc) is not installed"
        return super().skip_reason()

    def connect(self, m, user=None, password=None, database=None):
        import pyodbc
        return pyodbc.connect(f"DRIVER={freetds_odbc_library()};SERVER={m.host};PORT={m.port};"
                              f"UID={user or m.user};PWD={password or m.password};"
                              f"DATABASE={database or m.database};TDS_Version={self.tds_version};ClientCharset=UTF-8",
                              timeout=20)

    callproc = staticmethod(odbc_call)

    def error(self, exc):
        return odbc_error(exc)


class PyodbcFreeTds70(PyodbcFreeTds):
    name = "pyodbc-freetds-7.0"
    tds_version = "7.0"


class PyodbcDriver18(PyodbcFreeTds):
    name = "pyodbc-odbc18"

    def skip_reason(self):
        if odbc18_library() is None:
            return "Microsoft's ODBC Driver 18 (as mssql-python bundles it) is not installed"
        return Driver.skip_reason(self)

    def connect(self, m, user=None, password=None, database=None):
        import pyodbc
        # The library by its path: no odbcinst.ini entry is needed.
        return pyodbc.connect(f"DRIVER={odbc18_library()};SERVER={m.host},{m.port};"
                              f"UID={user or m.user};PWD={password or m.password};"
                              f"DATABASE={database or m.database};Encrypt=no", timeout=20)


class MssqlPython(Driver):
    name = "mssql-python"
    module = "mssql_python"
    reports_numbers = False  # it reports SQLSTATE and text

    def connect(self, m, user=None, password=None, database=None):
        import mssql_python
        return mssql_python.connect(f"SERVER={m.host},{m.port};UID={user or m.user};"
                                    f"PWD={password or m.password};DATABASE={database or m.database};"
                                    "Encrypt=no")

    callproc = staticmethod(odbc_call)

    def error(self, exc):
        return (None, str(exc))


class Pymssql(Driver):
    name = "pymssql"
    module = "pymssql"
    paramstyle = "format"

    def connect(self, m, user=None, password=None, database=None):
        import pymssql
        return pymssql.connect(server=m.host, port=m.port, user=user or m.user,
                               password=password or m.password, database=database or m.database,
                               login_timeout=20)

    def callproc(self, conn, procedure, inputs, outputs):
        import pymssql
        types = [pymssql.output(str) if t is str else pymssql.output(int) for t in outputs]
        result = conn.cursor().callproc(procedure, (*inputs, *types))
        return tuple(result[len(inputs):])

    def error(self, exc):
        exc = getattr(exc, "orig", exc)
        # A failed connect carries its (number, text) as one argument.
        args = exc.args[0] if len(exc.args) == 1 and isinstance(exc.args[0], tuple) else exc.args
        number, text = args[0], args[1]
        return (number, text.decode("utf-8", "replace") if isinstance(text, bytes) else str(text))


class SqlAlchemyPymssql(Pymssql):
    name = "sqlalchemy-pymssql"
    module = "sqlalchemy"

    def binary(self, value):
        return Pymssql.binary(Pymssql(), value)

    def skip_reason(self):
        return Pymssql.skip_reason(self) or super().skip_reason()

    def connect(self, m, user=None, password=None, database=None):
        import sqlalchemy
        from sqlalchemy.engine import URL
        url = URL.create("mssql+pymssql", username=user or m.user, password=password or m.password,
                         host=m.host, port=m.port, database=database or m.database)
        engine = sqlalchemy.create_engine(url, poolclass=sqlalchemy.pool.NullPool)
        return SqlAlchemyConnection(engine.connect())

    def callproc(self, conn, procedure, inputs, outputs):
        # SQLAlchemy has no callproc of its own: the DB-API cursor's, inside
        # the transaction SQLAlchemy keeps.
        if not conn.connection.in_transaction():
            conn.connection.begin()
        return super().callproc(conn.connection.connection, procedure, inputs, outputs)


class SqlAlchemyConnection:
    """SQLAlchemy's Connection, with the DB-API calls the tests make:
    statements go through exec_driver_sql, so that SQLAlchemy begins and ends
    the transactions."""

    def __init__(self, connection):
        self.connection = connection

    def cursor(self):
        return SqlAlchemyCursor(self.connection)

    def commit(self):
        self.connection.commit()

    def rollback(self):
        self.connection.rollback()

    def close(self):
        self.connection.close()


class SqlAlchemyCursor:
    def __init__(self, connection):
        self.connection = connection
        self.result = None

    def execute(self, sql, params=()):
        self.result = self.connection.exec_driver_sql(sql, tuple(params))

    @property
    def description(self):
        return self.result.cursor.description if self.result.returns_rows else None

    def nextset(self):
        return False

    def fetchone(self):
        return self.result.fetchone()


class Ctds(Driver):
    name = "ctds"
    module = "ctds"
    paramstyle = "numeric"

    def connect(self, m, user=None, password=None, database=None):
        import ctds
        return ctds.connect(m.host, port=m.port, user=user or m.user, password=password or m.password,
                            database=database or m.database, login_timeout=20, timeout=60)

    def callproc(self, conn, procedure, inputs, outputs):
        import ctds
        outs = [ctds.Parameter(ctds.SqlNVarChar("", size=4000) if t is str else 0, output=True) for t in outputs]
        result = conn.cursor().callproc(procedure, (*inputs, *outs))
        return tuple(result[len(inputs):])

    def error(self, exc):
        # db_error is DB-Library's own (20018 "General SQL Server error");
        # the server's message is the last one.
        message = getattr(exc, "last_message", None) or {}
        return (message.get("number"), str(exc))


class Pytds(Driver):
    name = "pytds"
    module = "pytds"
    paramstyle = "format"

    def connect(self, m, user=None, password=None, database=None):
        import pytds
        # pytds retries a login refused for the database until its login
        # timeout; a short one keeps the failing case quick.
        return pytds.connect(dsn=m.host, port=m.port, user=user or m.user, password=password or m.password,
                             database=database or m.database, login_timeout=3, timeout=60)

    def callproc(self, conn, procedure, inputs, outputs):
        import pytds
        outs = [pytds.output(param_type=t) for t in outputs]
        result = conn.cursor().callproc(procedure, (*inputs, *outs))
        return tuple(result[len(inputs):])

    def error(self, exc):
        import pytds
        if isinstance(exc, TimeoutError) and isinstance(exc.__cause__, pytds.Error):
            exc = exc.__cause__
        return (getattr(exc, "msg_no", None), getattr(exc, "text", str(exc)))


DRIVERS = {d.name: d for d in [PyodbcFreeTds(), PyodbcFreeTds70(), PyodbcDriver18(), MssqlPython(), Pymssql(),
                               SqlAlchemyPymssql(), Ctds(), Pytds()]}


@pytest.fixture(params=list(DRIVERS), ids=list(DRIVERS))
def driver(request):
    d = DRIVERS[request.param]
    reason = d.skip_reason()
    if reason:
        pytest.skip(reason)
    return d


def run(driver, conn, sql, params):
    cur = conn.cursor()
    cur.execute(placeholders(sql, driver.paramstyle), params)
    return first_row(cur)


def unit_info(driver, conn, serial, step="装配"):
    return run(driver, conn, UNIT_INFO, (serial, step, *STATION[1:]))


def save_result(driver, conn, serial, verdict="PASS", error_no="0"):
    return run(driver, conn, SAVE_RESULT, (serial, *STATION, verdict, error_no))


def due_code(demo_server, serial, step="装配"):
    """What another connection (the station module's own way) sees."""
    from pymssql import _mssql
    conn = _mssql.connect(server=demo_server.host, port=demo_server.port, user=demo_server.user,
                          password=demo_server.password, database=demo_server.database, tds_version="7.0")
    try:
        sql = ("DECLARE @OutPutxmls nvarchar(4000), @RETURN int ;"
               "exec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, @RETURN OUT ;"
               "SELECT @OutPutxmls, @RETURN;")
        return conn.execute_row(sql, (serial, step, "张三", "L1"))[1]
    finally:
        conn.close()


def test_station_batches_with_bound_parameters(demo_server, driver):
    conn = driver.connect(demo_server)
    try:
        text, code = unit_info(driver, conn, "DEMO0001")
        assert code == 0 and text.count('"') == 2 and "DEMO0001" in text
        text, code = save_result(driver, conn, "DEMO0001")
        assert code == 0 and "PASS" in text
        conn.commit()
        assert unit_info(driver, conn, "DEMO0001")[1] == 2  # due at the next step now
    finally:
        conn.close()
    assert due_code(demo_server, "DEMO0001", "功能测试") == 0


def test_both_procedures_called_by_rpc(demo_server, driver):
    conn = driver.connect(demo_server)
    try:
        out = driver.callproc(conn, "dbo.uspGetUnitInfo", ("DEMO0002", *STATION), (str, int))
        if out is not None:
            assert out[1] == 0 and "DEMO0002" in out[0]
        out = driver.callproc(conn, "dbo.uspSaveResult", ("DEMO0002", *STATION, "PASS", "0"), (str, int))
        if out is not None:
            assert out[1] == 0 and "PASS" in out[0]
        conn.commit()
    finally:
        conn.close()
    # The call reached the procedure with its values: the unit moved on.
    assert due_code(demo_server, "DEMO0002", "功能测试") == 0
    assert "proc=dbo.uspSaveResult args=('DEMO0002', '装配', '张三', 'L1', 'PASS', '0'" in demo_server.log_text()


def test_typed_values_come_back_as_they_went(demo_server, driver):
    """Every type the drivers bind, through the server's decoding of the
    parameters and its encoding of the row: nvarchar, nvarchar(max) past
    4000 characters, integers, a bit, a float, a decimal, bytes and NULL."""
    values = ("测试", "长" * 5000, 7, 2**40, True, 1.5, Decimal("-123.45"), b"\x00\xff", None)
    bound = tuple(driver.binary(v) if isinstance(v, bytes) else v for v in values)
    conn = driver.connect(demo_server)
    try:
        row = run(driver, conn, "SELECT " + ", ".join(["{}"] * len(values)), bound)
    finally:
        conn.close()
    assert row == values


# Characters past U+FFFF (an emoji, a CJK Extension B surname character,
# the last code point), beside the Basic Multilingual Plane's.
PLANES = ("a😀b", "𠮷田", "\U0010FFFF", "条码 ok")


def test_every_plane_comes_back_whole(demo_server, driver):
    """Bound (pymssql writes them as N'' literals) and as literals, each
    character past U+FFFF counts two UTF-16 units and comes back whole."""
    conn = driver.connect(demo_server)
    try:
        assert run(driver, conn, "SELECT " + ", ".join(["{}"] * len(PLANES)), PLANES) == PLANES
        literals = ", ".join("N'" + text + "'" for text in PLANES)
        assert run(driver, conn, f"SELECT {literals}, LEN(N'a😀b'), DATALENGTH(N'𠮷田')", ()) == (*PLANES, 4, 6)
        # A variable of the pair's length keeps it; one unit keeps no whole character.
        sql = "DECLARE @x nvarchar(3) = {} SELECT @x"
        assert run(driver, conn, sql, ("a😀b",)) == ("a😀",)
    finally:
        conn.close()


def test_operators_on_bound_values(demo_server, driver):
    """Arithmetic and concatenation on what the driver bound, and SQL
    Server's 8134 for a division by zero, after which the connection goes on."""
    conn = driver.connect(demo_server)
    try:
        assert run(driver, conn, "SELECT {} + 1, {} + N'-' + {}, -{} * 2", (41, "L1", "装配", 3)) == (42, "L1-装配", -6)
        with pytest.raises(Exception) as caught:
            run(driver, conn, "SELECT {} / 0", (1,))
        number, text = driver.error(caught.value)
        assert number in (8134, None) and "Divide by zero error encountered." in text
        if hasattr(conn, "rollback"):
            conn.rollback()
        modulo = "%%" if driver.name == "pytds" else "%"  # pytds formats with Python's %; pymssql keeps a lone %
        assert run(driver, conn, "SELECT {} " + modulo + " 5", (12,)) == (2,)
    finally:
        conn.close()


# A date and time to the millisecond (pyodbc binds a datetime at the
# precision of the first timestamp type sp_datatype_info names, datetime's,
# as it does against SQL Server), a date, a time in whole seconds (pyodbc
# binds a time without its fraction) and a GUID.
MOMENT = datetime.datetime(2024, 3, 1, 13, 45, 30, 123000)
DAY = datetime.date(2024, 3, 1)
CLOCK = datetime.time(13, 45, 30)
GUID = uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF")
MIDNIGHT = datetime.datetime(2024, 3, 1)

# What each driver hands back for MOMENT, DAY, CLOCK and GUID bound and
# selected: each binds them as datetime2 (or datetime), date, time and
# uniqueidentifier but for pymssql, which writes them into the batch as
# strings; FreeTDS at TDS 7.0 and ctds bind a date as a datetime, and
# FreeTDS at 7.0 a time as a datetime of today; pyodbc reads a GUID as text.
BOUND_DATES = {
    "pyodbc-freetds": (MOMENT, DAY, CLOCK, str(GUID).upper()),
    "pyodbc-freetds-7.0": (MOMENT, MIDNIGHT, CLOCK, str(GUID).upper()),
    "pyodbc-odbc18": (MOMENT, DAY, CLOCK, str(GUID).upper()),
    "mssql-python": (MOMENT, DAY, CLOCK, GUID),
    "pymssql": ("2024-03-01 13:45:30.123", "2024-03-01", "13:45:30.000000", str(GUID)),
    "sqlalchemy-pymssql": ("2024-03-01 13:45:30.123", "2024-03-01", "13:45:30.000000", str(GUID)),
    "ctds": (MOMENT, MIDNIGHT, CLOCK, str(GUID)),
    "pytds": (MOMENT, DAY, CLOCK, GUID),
}


def test_dates_times_and_guids_come_back_as_they_went(demo_server, driver):
    """Bound dates, times and GUIDs through the server's decoding and its
    columns, then converted by the server itself (CAST, CONVERT's styles
    120, 23 and 108), which reads pymssql's strings the same way."""
    conn = driver.connect(demo_server)
    try:
        row = run(driver, conn, "SELECT {}, {}, {}, {}", (MOMENT, DAY, CLOCK, GUID))
        if driver.name == "pyodbc-freetds-7.0":
            row = (*row[:2], row[2].time(), row[3])
        assert row == BOUND_DATES[driver.name]
        sql = ("SELECT CONVERT(varchar(19), CAST({} AS datetime2), 120), CONVERT(varchar(10), CAST({} AS date), 23), "
               "CONVERT(varchar(8), CAST({} AS time), 108), CAST(CAST({} AS uniqueidentifier) AS char(36))")
        assert run(driver, conn, sql, (MOMENT, DAY, CLOCK, GUID)) == (
            "2024-03-01 13:45:30", "2024-03-01", "13:45:30", "6F9619FF-8B86-D011-B42D-00C04FC964FF")
        # Compared as dates, not as texts.
        sql = "SELECT CASE WHEN {} < CAST('2024-03-01 13:45:31' AS datetime2) AND CAST({} AS date) = '20240301' THEN 1 ELSE 0 END"
        assert run(driver, conn, sql, (MOMENT, DAY)) == (1,)
    finally:
        conn.close()


def test_the_clock_and_newid_come_typed(demo_server, driver):
    """GETDATE() is a datetime, SYSDATETIME() and SYSUTCDATETIME() datetime2,
    NEWID() a uniqueidentifier; before TDS 7.3 datetime2, date and time come
    as their text, as SQL Server sends them to older clients."""
    conn = driver.connect(demo_server)
    try:
        row = run(driver, conn, "SELECT GETDATE(), SYSDATETIME(), SYSUTCDATETIME(), NEWID(), "
                                "CAST('2024-03-01' AS date), CAST('10:00:00.5' AS time)", ())
    finally:
        conn.close()
    now, local, utc, guid, day, clock = row
    guid_type = str if driver.name.startswith("pyodbc") else uuid.UUID
    if driver.name == "pyodbc-freetds-7.0":
        assert [type(v) for v in row] == [datetime.datetime, str, str, str, str, str]
        assert (day, clock) == ("2024-03-01", "10:00:00.5000000")
        utc = datetime.datetime.fromisoformat(utc[:26])
    else:
        assert [type(v) for v in row] == [datetime.datetime, datetime.datetime, datetime.datetime, guid_type,
                                          datetime.date, datetime.time]
        assert (day, clock) == (DAY, datetime.time(10, 0, 0, 500000))
    assert uuid.UUID(str(guid)).version == 4
    # The server's clock is this machine's.
    assert abs(utc - datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)) < datetime.timedelta(minutes=5)


def test_a_rollback_leaves_nothing_behind(demo_server, driver):
    conn = driver.connect(demo_server)
    try:
        assert save_result(driver, conn, "DEMO0003")[1] == 0
        # Not yet committed: other connections still see the unit where it was.
        assert due_code(demo_server, "DEMO0003") == 0
        conn.rollback()
    finally:
        conn.close()
    assert due_code(demo_server, "DEMO0003") == 0
    shown = demo_server.run("show")
    assert shown.returncode == 0 and "DEMO0003" not in "".join(
        line for line in shown.stdout.splitlines() if "PASS" in line)


def test_a_dropped_connection_undoes_its_open_transaction(demo_server, driver):
    conn = driver.connect(demo_server)
    assert save_result(driver, conn, "DEMO0004")[1] == 0
    conn.close()  # DB-API: closing without commit rolls back
    assert due_code(demo_server, "DEMO0004") == 0


def test_unknown_procedure_is_2812(demo_server, driver):
    conn = driver.connect(demo_server)
    try:
        with pytest.raises(Exception) as caught:
            run(driver, conn, "exec dbo.uspNoSuch {}", ("x",))
    finally:
        conn.close()
    number, text = driver.error(caught.value)
    assert "Could not find stored procedure 'dbo.uspNoSuch'." in text
    if driver.reports_numbers:
        assert number == 2812


@pytest.mark.parametrize("case", [
    ("wrong password", dict(password="not-the-password"), 18456, "Login failed for user 'station'."),
    ("unknown database", dict(database="NoSuchDb"), 4060, 'Cannot open database "NoSuchDb" requested by the login.'),
], ids=lambda c: c[0])
def test_login_errors(demo_server, driver, case):
    _, change, number, text = case
    got_number, got_text = driver.login_error(demo_server, **change)
    assert text in got_text
    if driver.reports_numbers:
        assert got_number == number
