"""Hostile and pooled clients against a real messim, through real drivers: a
batch nested too deep gets SQL Server's error 191 and the connection goes on;
a request over the size limit is answered with its error, which the driver
shows, before the close; a connection that mssql-python's pool hands on is
reset (its first packet marked RESETCONNECTION), so that a write made on it
is not lost."""

import json

import pytest

import raw_tds
from conftest import SAVE_RESULT, UNIT_INFO

# limits::kMaxNestingDepth in messim/src/messim_limits.h.
NESTING = 256
DEEP = 60000
STATION = ("DEMO0001", "装配".encode("gbk"), "张三".encode("gbk"), "L1".encode("gbk"))


def nested(levels):
    return "select " + "f(" * (levels - 1) + "1" + ")" * (levels - 1)


def pymssql_connect(m, tds_version=None):
    from pymssql import _mssql
    kw = dict(server=m.host, port=m.port, user=m.user, password=m.password, database=m.database)
    if tds_version:
        kw["tds_version"] = tds_version
    return _mssql.connect(**kw)


def pytds_connect(m):
    import pytds
    return pytds.connect(dsn=m.host, port=m.port, user=m.user, password=m.password, database=m.database,
                         autocommit=True, timeout=60)


def pymssql_error(m, sql, tds_version=None):
    """(number, message) of the error a batch gets, and whether the same
    connection then runs the station's batch."""
    from pymssql import _mssql
    conn = pymssql_connect(m, tds_version)
    try:
        with pytest.raises(_mssql.MssqlDatabaseException) as caught:
            conn.execute_non_query(sql)
        try:
            row = conn.execute_row(UNIT_INFO, STATION)
            still = row[1] == 0
        except _mssql.MSSQLException:
            still = False
    finally:
        conn.close()
    return caught.value.number, str(caught.value), still


def pytds_error(m, sql):
    import pytds
    with pytds_connect(m) as conn:
        cursor = conn.cursor()
        with pytest.raises(pytds.Error) as caught:
            cursor.execute(sql)
        try:
            cursor.execute(UNIT_INFO % ("N'DEMO0001'", "0x" + STATION[1].hex(), "0x" + STATION[2].hex(),
                                        "0x" + STATION[3].hex()))
            while cursor.description is None and cursor.nextset():
                pass
            still = cursor.fetchone()[1] == 0
        except pytds.Error:
            still = False
    return getattr(caught.value, "msg_no", None), str(caught.value), still


CLIENTS = {
    "pymssql-7.0": lambda m, sql: pymssql_error(m, sql, "7.0"),
    "pymssql-default": lambda m, sql: pymssql_error(m, sql),
    "pytds": pytds_error,
}


@pytest.mark.parametrize("client", sorted(CLIENTS))
@pytest.mark.parametrize("levels", [NESTING + 1, DEEP])
def test_a_batch_nested_too_deep_gets_191_and_the_connection_stays(demo_server, client, levels):
    number, text, still = CLIENTS[client](demo_server, nested(levels))
    assert number == 191
    assert "nested too deeply" in text
    assert still, "the connection did not run the next batch"
    assert demo_server.process.poll() is None


def test_a_batch_at_the_nesting_limit_is_not_too_deep(demo_server):
    from pymssql import _mssql
    conn = pymssql_connect(demo_server)
    try:
        with pytest.raises(_mssql.MssqlDatabaseException) as caught:
            conn.execute_non_query(nested(NESTING))
    finally:
        conn.close()
    # Calls of calls are not in the subset; the depth alone refuses nothing.
    assert caught.value.number != 191


OVERSIZED = "select '" + "x" * (1024 * 1024) + "'"  # 2 MB as UTF-16


@pytest.mark.parametrize("client", ["pymssql-default", "pytds"])
def test_an_oversized_request_is_answered_with_its_error(demo_server, client):
    """pytds and FreeTDS write the whole request before they read: the server
    reads it to its end, then answers, so the driver shows the message."""
    if client == "pytds":
        import pytds
        with pytds_connect(demo_server) as conn:
            with pytest.raises(pytds.Error) as caught:
                conn.cursor().execute(OVERSIZED)
        text = str(caught.value)
    else:
        from pymssql import _mssql
        conn = pymssql_connect(demo_server)
        try:
            with pytest.raises(_mssql.MSSQLException) as caught:
                conn.execute_non_query(OVERSIZED)
        finally:
            conn.close()
        text = str(caught.value)
    assert "larger than this server accepts (1048576 bytes)" in text
    # Others are served as before.
    number, _, still = pymssql_error(demo_server, nested(NESTING + 1))
    assert number == 191 and still


@pytest.mark.parametrize("serve_args", [("--max-request-size", "4194304")], ids=["4 MiB"])
def test_max_request_size_raises_the_limit(demo_server):
    import pytds
    with pytds_connect(demo_server) as conn:
        cursor = conn.cursor()
        cursor.execute(OVERSIZED)  # 2 MB: served now
        assert len(cursor.fetchone()[0]) == 1024 * 1024
        with pytest.raises(pytds.Error) as caught:
            cursor.execute("select '" + "x" * (2 * 1024 * 1024) + "'")  # 4 MB and a little
    assert "larger than this server accepts (4194304 bytes)" in str(caught.value)


def results_of(messim, serial):
    shown = messim.run("show", "--format", "json", "--limit", "0", "results")
    assert shown.returncode == 0, shown.stderr
    return [r for r in json.loads(shown.stdout)["results"] if r["serial"] == serial]


def test_a_pooled_connection_is_reset_and_its_write_kept(demo_server):
    mssql_python = pytest.importorskip("mssql_python")
    dsn = (f"SERVER={demo_server.host},{demo_server.port};UID={demo_server.user};PWD={demo_server.password};"
           f"DATABASE={demo_server.database};Encrypt=no")
    save = SAVE_RESULT % ("N'DEMO0004'", "0x" + STATION[1].hex(), "0x" + STATION[2].hex(),
                          "0x" + STATION[3].hex(), "N'FAIL'", "1")
    before = len(results_of(demo_server, "DEMO0004"))
    rounds = 3
    for _ in range(rounds):
        first = mssql_python.connect(dsn, autocommit=True)
        first.cursor().execute("SET IMPLICIT_TRANSACTIONS ON")
        first.close()  # back to the pool, with a transaction pending on its next statement
        second = mssql_python.connect(dsn, autocommit=True)
        cursor = second.cursor()
        cursor.execute("select @@TRANCOUNT")
        assert cursor.fetchone()[0] == 0
        cursor.execute(save)
        while cursor.nextset():
            pass
        second.close()
    assert len(results_of(demo_server, "DEMO0004")) == before + rounds


@pytest.mark.parametrize("bits, then, kept", [
    (raw_tds.RESET_CONNECTION, "select 1", False),
    (raw_tds.RESET_CONNECTION_SKIP_TRAN, "COMMIT", True),
])
def test_a_reset_rolls_back_the_open_transaction_unless_told_to_keep_it(demo_server, bits, then, kept):
    save = SAVE_RESULT % ("N'DEMO0004'", "0x" + STATION[1].hex(), "0x" + STATION[2].hex(),
                          "0x" + STATION[3].hex(), "N'FAIL'", "1")
    before = len(results_of(demo_server, "DEMO0004"))
    conn = raw_tds.Connection(demo_server.port, demo_server.user, demo_server.password)
    try:
        assert raw_tds.error_numbers(conn.call(raw_tds.sql_batch("BEGIN TRAN"))) == []
        assert raw_tds.error_numbers(conn.call(raw_tds.sql_batch(save))) == []
        reply = conn.call(raw_tds.sql_batch(then, status=bits))
        envchanges = [value for token, value in raw_tds.tokens(reply) if token == 0xE3]
        # The acknowledgement first; then the rollback (10), or the COMMIT's (9).
        assert envchanges[:2] == [18, 9 if kept else 10]
        assert raw_tds.error_numbers(reply) == []
    finally:
        conn.close()
    assert len(results_of(demo_server, "DEMO0004")) == before + (1 if kept else 0)


def p_typed(name, type_info_and_value):
    """A parameter of the given TYPE_INFO and value bytes, as hex."""
    return bytes([len(name)]) + raw_tds.ucs2(name) + b"\x00" + bytes.fromhex(type_info_and_value)


# Date, time and GUID parameters whose lengths or values no SQL Server type
# has: each is refused with 8009, naming the parameter, and the connection
# goes on. The last is well formed: 2024-03-01 as a date.
@pytest.mark.parametrize("wire, refused", [
    ("2907" "04" "00000000", "parameter 3 (\"@d\"): time of 4 bytes"),
    ("2a09" "00", "parameter 3 (\"@d\"): datetime2 of scale 9"),
    ("6f08" "08" "00000000" "00bc8b01", "parameter 3 (\"@d\"): datetime time of day past midnight"),
    ("28" "03" "ffffff", "parameter 3 (\"@d\"): date past 9999-12-31"),
    ("2410" "08" "0000000000000000", "parameter 3 (\"@d\"): uniqueidentifier of 8 bytes"),
    ("28" "03" "81460b", None),
], ids=["time-length", "scale", "datetime-ticks", "date-range", "guid-length", "a-good-date"])
def test_malformed_date_parameters_are_refused_and_the_connection_kept(demo_server, wire, refused):
    conn = raw_tds.Connection(demo_server.port, demo_server.user, demo_server.password)
    try:
        reply = conn.call(raw_tds.rpc(10, raw_tds.p_nvarchar("", "SELECT CONVERT(varchar(10), @d, 23)"),
                                      raw_tds.p_nvarchar("", "@d date"), p_typed("@d", wire)))
        if refused:
            assert raw_tds.error_numbers(reply) == [8009]
            assert ("protocol stream is incorrect: " + refused).encode("utf-16-le") in reply
        else:
            assert raw_tds.error_numbers(reply) == []
            assert "2024-03-01".encode("utf-16-le") not in reply  # varchar travels in the code page
            assert b"2024-03-01" in reply
        assert raw_tds.error_numbers(conn.call(raw_tds.sql_batch("SELECT 1"))) == []
    finally:
        conn.close()
