"""What the tools built on the drivers ask a server for, against a real
messim: FreeTDS's bulk copy out, the SET options that run nothing, and
SQLAlchemy's pool and reflection over three drivers."""

import os
import shutil
import subprocess

import pytest

from test_drivers import DRIVERS, STATION, due_code, freetds_odbc_library, odbc18_library

pymssql = pytest.importorskip("pymssql")


def connect(demo_server):
    return pymssql.connect(server=demo_server.host, port=demo_server.port, user=demo_server.user, password=demo_server.password,
                           database=demo_server.database, login_timeout=20, autocommit=True)


def freetds_conf(demo_server, folder, version="7.4"):
    conf = folder / "freetds.conf"
    conf.write_text(f"[messim]\n\thost = {demo_server.host}\n\tport = {demo_server.port}\n\ttds version = {version}\n")
    return dict(os.environ, FREETDSCONF=str(conf), LANG="C.UTF-8", LC_ALL="C.UTF-8")


def test_freebcp_queryout_completes(demo_server, tmp_path):
    """freebcp asks for the query's columns under SET FMTONLY ON first; a
    row there would make it loop for ever (bounded here by the timeout)."""
    freebcp = shutil.which("freebcp")
    if freebcp is None:
        pytest.skip("freebcp (freetds-bin) is not installed")
    out_file = tmp_path / "f.txt"
    done = subprocess.run([freebcp, "SELECT 1 AS n, N'条码😀' AS code", "queryout", str(out_file), "-c",
                           "-S", "messim", "-U", demo_server.user, "-P", demo_server.password],
                          capture_output=True, text=True, timeout=60, env=freetds_conf(demo_server, tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 rows copied" in done.stdout
    assert out_file.read_text(encoding="utf-8") == "1\t条码😀\n"


DATED = ("SELECT CAST('2024-03-01 13:45:30.997' AS datetime) AS d, CAST('2024-03-01 13:45' AS smalldatetime) AS s, "
         "CAST('2024-03-01' AS date) AS day, CAST('13:45:30.5' AS time(3)) AS t, "
         "CAST('2024-03-01 13:45:30.1234567' AS datetime2) AS d2, "
         "CAST('2024-03-01 07:00 +08:00' AS datetimeoffset(0)) AS o, "
         "CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier) AS id")


@pytest.mark.parametrize("version, row", [
    # FreeTDS writes each date and time type in its own text at TDS 7.4
    # (the offset dropped, datetime2 to the millisecond) ...
    ("7.4", "2024-03-01 13:45:30.997\t2024-03-01 13:45:00.000\t2024-03-01 00:00:00.000\t1900-01-01 13:45:30.500\t"
            "2024-03-01 13:45:30.123\t2024-03-01 07:00:00.000\t6F9619FF-8B86-D011-B42D-00C04FC964FF\n"),
    # ... and before 7.3 date, time, datetime2 and datetimeoffset arrive as the server's text.
    ("7.0", "2024-03-01 13:45:30.997\t2024-03-01 13:45:00.000\t2024-03-01\t13:45:30.500\t"
            "2024-03-01 13:45:30.1234567\t2024-03-01 07:00:00 +08:00\t6F9619FF-8B86-D011-B42D-00C04FC964FF\n"),
])
def test_freebcp_queryout_of_dates_times_and_guids(demo_server, tmp_path, version, row):
    freebcp = shutil.which("freebcp")
    if freebcp is None:
        pytest.skip("freebcp (freetds-bin) is not installed")
    out_file = tmp_path / "f.txt"
    done = subprocess.run([freebcp, DATED, "queryout", str(out_file), "-c",
                           "-S", "messim", "-U", demo_server.user, "-P", demo_server.password],
                          capture_output=True, text=True, timeout=60, env=freetds_conf(demo_server, tmp_path, version))
    assert done.returncode == 0, done.stdout + done.stderr
    assert out_file.read_text(encoding="utf-8") == row


SAVE = ("DECLARE @Msg nvarchar(500), @RETURN int ;"
        "exec dbo.uspSaveResult %s, %s, %s, %s, %s, %s, @Msg OUT, @RETURN OUT ;"
        "SELECT @Msg, @RETURN;")


@pytest.mark.parametrize("option", ["NOEXEC", "PARSEONLY", "FMTONLY"])
def test_a_save_under_an_option_that_runs_nothing_saves_nothing(demo_server, option):
    conn = connect(demo_server)
    try:
        cur = conn.cursor()
        cur.execute(f"SET {option} ON")
        cur.execute(SAVE, ("DEMO0001", *STATION, "PASS", "0"))
        if option == "FMTONLY":  # the columns of the SELECT, no row
            assert cur.description is not None and len(cur.description) == 2
            assert cur.fetchall() == []
        cur.execute(f"SET {option} OFF")
        cur.execute("SELECT 1")
        assert cur.fetchall() == [(1,)]
    finally:
        conn.close()
    # The unit is still due at its first step: nothing was saved.
    assert due_code(demo_server, "DEMO0001") == 0
    assert "proc=dbo.uspSaveResult" not in demo_server.log_text()


def test_parseonly_checks_syntax_only(demo_server):
    conn = connect(demo_server)
    try:
        cur = conn.cursor()
        cur.execute("SET PARSEONLY ON")
        cur.execute("EXEC dbo.uspNoSuchProcedure 1")  # no name is resolved
        with pytest.raises(pymssql.DatabaseError) as caught:
            cur.execute("SELECT FROM")
        assert caught.value.args[0] == 156
        cur.execute("SET PARSEONLY OFF")
    finally:
        conn.close()


# ---- SQLAlchemy 2 over the drivers ---------------------------------------

def sqlalchemy_url(demo_server, driver):
    """The URL of `driver` (a name of test_drivers.DRIVERS), or a reason to skip."""
    from sqlalchemy.engine import URL
    reason = DRIVERS[driver].skip_reason()
    if reason:
        return None, reason
    if driver == "pymssql":
        return URL.create("mssql+pymssql", username=demo_server.user, password=demo_server.password, host=demo_server.host,
                          port=demo_server.port, database=demo_server.database), None
    if driver == "mssql-python":
        return URL.create("mssql+mssqlpython", username=demo_server.user, password=demo_server.password, host=demo_server.host,
                          port=demo_server.port, database=demo_server.database, query={"Encrypt": "no"}), None
    if driver == "pyodbc-odbc18":
        odbc = (f"DRIVER={odbc18_library()};SERVER={demo_server.host},{demo_server.port};UID={demo_server.user};"
                f"PWD={demo_server.password};DATABASE={demo_server.database};Encrypt=no")
    else:
        odbc = (f"DRIVER={freetds_odbc_library()};SERVER={demo_server.host};PORT={demo_server.port};UID={demo_server.user};"
                f"PWD={demo_server.password};DATABASE={demo_server.database};TDS_Version=7.4;ClientCharset=UTF-8")
    return URL.create("mssql+pyodbc", query={"odbc_connect": odbc}), None


SQLALCHEMY_DRIVERS = ["pymssql", "pyodbc-odbc18", "pyodbc-freetds", "mssql-python"]


@pytest.fixture(params=SQLALCHEMY_DRIVERS)
def engine(request, demo_server):
    sqlalchemy = pytest.importorskip("sqlalchemy")
    url, reason = sqlalchemy_url(demo_server, request.param)
    if reason:
        pytest.skip(reason)
    engine = sqlalchemy.create_engine(url, pool_size=1, max_overflow=0, pool_timeout=10)
    yield engine
    engine.dispose()


@pytest.mark.parametrize("level", ["AUTOCOMMIT", "SERIALIZABLE"])
def test_sqlalchemy_pool_gets_each_connection_back(engine, level):
    """SQLAlchemy reads the session's isolation level from
    sys.dm_exec_sessions at connect and sets it back when the connection
    returns to the pool; with one connection in the pool, the second checkout
    only succeeds when the first came back."""
    from sqlalchemy import text
    for _ in range(2):
        with engine.connect().execution_options(isolation_level=level) as conn:
            assert conn.execute(text("SELECT 1")).scalar() == 1
            if level != "AUTOCOMMIT":
                assert conn.get_isolation_level() == level
    assert engine.pool.checkedout() == 0
    with engine.connect() as conn:  # back at the level the connection began with
        assert conn.get_isolation_level() == "READ COMMITTED"
        assert conn.execute(text("SELECT session_id FROM sys.dm_exec_sessions WHERE session_id = @@SPID")).scalar() > 0


def test_sqlalchemy_reflection_sees_the_catalog(engine):
    """inspect() reads INFORMATION_SCHEMA and sys: the three schemas, no
    tables, and the procedures' names through sys.objects."""
    from sqlalchemy import inspect, text
    seen = inspect(engine)
    assert seen.get_schema_names() == ["dbo", "INFORMATION_SCHEMA", "sys"]
    assert seen.get_table_names() == []
    assert seen.get_view_names() == []
    assert not seen.has_table("alembic_version")
    with engine.connect() as conn:
        names = conn.execute(text("SELECT name FROM sys.procedures ORDER BY name")).scalars().all()
        assert names == ["uspGetUnitInfo", "uspSaveResult"]
        assert conn.execute(text("SELECT OBJECT_ID('dbo.uspSaveResult')")).scalar() == \
            conn.execute(text("SELECT object_id FROM sys.objects WHERE name = 'uspSaveResult'")).scalar()


def test_alembic_reads_no_revision(demo_server):
    """Alembic's current revision: no alembic_version table, so none."""
    pytest.importorskip("alembic")
    from alembic.migration import MigrationContext
    url, reason = sqlalchemy_url(demo_server, "pymssql")
    if reason:
        pytest.skip(reason)
    import sqlalchemy
    engine = sqlalchemy.create_engine(url)
    try:
        with engine.connect() as conn:
            assert MigrationContext.configure(conn).get_current_revision() is None
    finally:
        engine.dispose()


def test_pandas_to_sql_is_refused_and_read_sql_reads_the_catalog(demo_server):
    """messim's tables are its own: to_sql's CREATE TABLE gets SQL Server's
    262, and the connection goes on."""
    pandas = pytest.importorskip("pandas")
    import sqlalchemy
    url, reason = sqlalchemy_url(demo_server, "pymssql")
    if reason:
        pytest.skip(reason)
    engine = sqlalchemy.create_engine(url)
    try:
        with pytest.raises(sqlalchemy.exc.DBAPIError) as caught:
            pandas.DataFrame({"a": [1, 2]}).to_sql("df", engine)
        assert caught.value.orig.args[0] == 262
        assert b"CREATE TABLE permission denied in database 'MES'." in caught.value.orig.args[1]
        frame = pandas.read_sql("SELECT PARAMETER_NAME, PARAMETER_MODE FROM INFORMATION_SCHEMA.PARAMETERS "
                                "WHERE SPECIFIC_NAME = 'uspGetUnitInfo' ORDER BY ORDINAL_POSITION", engine)
        assert list(frame.PARAMETER_NAME) == ["@SN", "@Procedure", "@Employee", "@LineName", "@OutPutxmls", "@RETURN"]
        assert list(frame.PARAMETER_MODE)[-2:] == ["INOUT", "INOUT"]
    finally:
        engine.dispose()


@pytest.mark.parametrize("driver", ["pyodbc-odbc18", "pyodbc-freetds"])
def test_odbc_catalog_functions(demo_server, driver):
    """SQLTables, SQLProcedures and SQLProcedureColumns, as the ODBC drivers
    ask for them (sp_tables, sp_stored_procedures, sp_sproc_columns)."""
    reason = DRIVERS[driver].skip_reason()
    if reason:
        pytest.skip(reason)
    conn = DRIVERS[driver].connect(demo_server)
    try:
        cur = conn.cursor()
        assert cur.tables().fetchall() == []
        assert [row.procedure_name for row in cur.procedures()] == ["uspGetUnitInfo;1", "uspSaveResult;1"]
        columns = cur.procedureColumns(procedure="uspSaveResult").fetchall()
        assert [(c.column_name, c.column_type) for c in columns][-3:] == [("@ErrorNo", 1), ("@Msg", 2), ("@RETURN", 2)]
        assert columns[0].column_name == "@RETURN_VALUE" and columns[0].column_type == 5
        assert cur.columns(table="units").fetchall() == []
    finally:
        conn.close()
