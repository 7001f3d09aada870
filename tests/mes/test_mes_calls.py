"""GetUnitInfo and SaveResult seen call by call: a recording stand-in for the
database library is bound to the module attribute `_sql`, so every platform
call the MES call pattern makes, its arguments and its order are visible."""

import contextlib
import sys
import weakref

import pytest

GET_UNIT_INFO_BATCH = (
    "\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
    "exec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, @RETURN OUT ;\n"
    "SELECT @OutPutxmls, @RETURN;\n"
)
SAVE_RESULT_BATCH = (
    "\nDECLARE @Msg nvarchar(500), @RETURN int ;\n"
    "exec dbo.uspSaveResult %s, %s, %s, %s, %s, %s, @Msg OUT, @RETURN OUT ;\n"
    "SELECT @Msg, @RETURN;\n"
)

CONNECTION = {"server": "mes.example:1433", "user": "station7", "password": "pw-不要显示",
              "database": "MESDB"}
STATION = {"serial_number": "SN0001", "procedure": "功能测试", "employee": "张三",
           "line_name": "L2 线"}
GBK = {k: v.encode("gbk") for k, v in STATION.items() if k != "serial_number"}


class Recorder:
    """Stands for pymssql's _mssql: records every call in `events` and fails
    where a test asks it to."""

    def __init__(self):
        self.events = []
        self.row = ("OK", 0)
        self.connect_error = None
        self.execute_error = None
        self.close_error = None
        self.connections = []

    def connect(self, *args, **kwargs):
        self.events.append(("connect", args, list(kwargs.items())))
        if self.connect_error is not None:
            raise self.connect_error
        conn = Connection(self)
        self.connections.append(weakref.ref(conn))
        return conn

    def names(self):
        return [event[0] for event in self.events]


class Connection:
    def __init__(self, recorder):
        self.recorder = recorder

    def execute_row(self, *args, **kwargs):
        self.recorder.events.append(("execute_row", args, kwargs))
        if self.recorder.execute_error is not None:
            raise self.recorder.execute_error
        return self.recorder.row

    def close(self, *args, **kwargs):
        # What is being handled while close runs tells whether it runs in the
        # closing clause of a failure, and after which exception was made.
        self.recorder.events.append(("close", args, kwargs, sys.exc_info()[1]))
        if self.recorder.close_error is not None:
            raise self.recorder.close_error
        return "ignored"


@pytest.fixture
def sql(qln, monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(qln, "_sql", recorder)
    original = qln.process_mes_result

    def recording_process_mes_result(res):
        recorder.events.append(("process_mes_result", res))
        return original(res)

    monkeypatch.setattr(qln, "process_mes_result", recording_process_mes_result)
    return recorder


@contextlib.contextmanager
def deleted(module, name):
    """The module without one of its names for a while. The namespace comes
    back in its old order too, which a plain delete and re-add would not keep
    (the module's own tests look at that order)."""
    namespace = vars(module)
    saved = list(namespace.items())
    del namespace[name]
    try:
        yield
    finally:
        namespace.clear()
        namespace.update(saved)


class Mes:
    """One of the two MES calls, with what sets it apart."""

    def __init__(self, name, procedure, batch, extra):
        self.name = name
        self.procedure = procedure
        self.batch = batch
        self.extra = extra  # the arguments after the eight shared ones

    def kwargs(self, **overrides):
        return {**CONNECTION, **STATION, **self.extra, **overrides}

    def __call__(self, qln, **overrides):
        return getattr(qln, self.name)(**self.kwargs(**overrides))

    def failed(self, text):
        return ("SQLError: %s Failed: " % self.procedure) + "%s" % text


GET_UNIT_INFO = Mes("GetUnitInfo", "uspGetUnitInfo", GET_UNIT_INFO_BATCH, {})
SAVE_RESULT = Mes("SaveResult", "uspSaveResult", SAVE_RESULT_BATCH, {"result": True, "error_no": 0})
BOTH = pytest.mark.parametrize("mes", [GET_UNIT_INFO, SAVE_RESULT], ids=lambda m: m.name)


def connect_message(text):
    return "SQLError: Connect to Database Server Failed: %s" % text


def executed(sql):
    [(_, args, kwargs)] = [e for e in sql.events if e[0] == "execute_row"]
    assert kwargs == {}
    return args


def closes(sql):
    return [e for e in sql.events if e[0] == "close"]


# --- the success path ---------------------------------------------------------


@BOTH
def test_connects_with_exactly_five_keywords_in_order(qln, sql, mes):
    mes(qln)
    assert sql.events[0] == ("connect", (), [
        ("server", CONNECTION["server"]), ("user", CONNECTION["user"]),
        ("password", CONNECTION["password"]), ("database", CONNECTION["database"]),
        ("tds_version", "7.0"),
    ])
    assert type(sql.events[0][2][-1][1]) is str


@BOTH
def test_connection_values_pass_unchanged(qln, sql, mes):
    values = {k: object() for k in CONNECTION}
    mes(qln, **values)
    kwargs = dict(sql.events[0][2])
    assert all(kwargs[k] is values[k] for k in CONNECTION)


@pytest.mark.parametrize("mes, length, placeholders", [
    (GET_UNIT_INFO, 151, 4), (SAVE_RESULT, 136, 6)], ids=["GetUnitInfo", "SaveResult"])
def test_batch_text(qln, sql, mes, length, placeholders):
    mes(qln)
    sql_stmt, params = executed(sql)
    assert type(sql_stmt) is str
    assert sql_stmt == mes.batch
    assert len(sql_stmt) == length
    assert sql_stmt.count("%s") == placeholders == len(params)


def test_get_unit_info_parameters(qln, sql):
    serial_number = "SN-'; --"
    GET_UNIT_INFO(qln, serial_number=serial_number)
    _, params = executed(sql)
    assert type(params) is tuple
    assert params == (serial_number, GBK["procedure"], GBK["employee"], GBK["line_name"])
    assert params[0] is serial_number
    assert all(type(p) is bytes for p in params[1:])


@pytest.mark.parametrize("error_no", [0, 17, "E042", None, object(), 3.5], ids=repr)
def test_save_result_parameters(qln, sql, error_no):
    serial_number = "SN0002"
    SAVE_RESULT(qln, serial_number=serial_number, error_no=error_no)
    _, params = executed(sql)
    assert type(params) is tuple and len(params) == 6
    assert params[:5] == (serial_number, GBK["procedure"], GBK["employee"], GBK["line_name"], "PASS")
    assert params[0] is serial_number
    assert params[5] is error_no


@pytest.mark.parametrize("result, verdict", [
    (True, "PASS"), (1, "PASS"), ("x", "PASS"), ("FAIL", "PASS"), ([0], "PASS"),
    (False, "FAIL"), (None, "FAIL"), (0, "FAIL"), ("", "FAIL"), ([], "FAIL"),
], ids=repr)
def test_verdict_is_the_truth_value_of_result(qln, sql, result, verdict):
    SAVE_RESULT(qln, result=result)
    assert executed(sql)[1][4] == verdict
    assert type(executed(sql)[1][4]) is str


def test_truth_value_of_result_is_taken_once(qln, sql):
    asked = []

    class Verdict:
        def __bool__(self):
            asked.append(1)
            return True

    SAVE_RESULT(qln, result=Verdict())
    assert asked == [1]


def test_serial_number_is_not_encoded(qln, sql):
    class SerialNumber:
        def encode(self, *args):  # pragma: no cover - must not be called
            raise AssertionError("serial number encoded")

    serial_number = SerialNumber()
    GET_UNIT_INFO(qln, serial_number=serial_number)
    assert executed(sql)[1][0] is serial_number


def test_station_texts_are_encoded_in_order_with_one_positional_argument(qln, sql):
    calls = []

    class Text:
        def __init__(self, label):
            self.label = label

        def encode(self, *args, **kwargs):
            calls.append((self.label, args, kwargs))
            return self.label.encode()

    GET_UNIT_INFO(qln, procedure=Text("p"), employee=Text("e"), line_name=Text("l"))
    assert calls == [("p", ("gbk",), {}), ("e", ("gbk",), {}), ("l", ("gbk",), {})]
    assert executed(sql)[1][1:] == (b"p", b"e", b"l")


@BOTH
def test_order_connect_execute_close_then_result(qln, sql, mes):
    assert mes(qln) == (0, "OK")
    assert sql.names() == ["connect", "execute_row", "close", "process_mes_result"]
    [(_, args, kwargs, handled)] = closes(sql)
    assert args == () and kwargs == {} and handled is None


@BOTH
def test_row_reaches_process_mes_result_unchanged_and_its_value_is_returned(qln, sql, monkeypatch, mes):
    row = ["any", "row"]
    answer = object()
    seen = []
    sql.row = row
    monkeypatch.setattr(qln, "process_mes_result", lambda res: seen.append(res) or answer)
    assert mes(qln) is answer
    assert seen == [row] and seen[0] is row


@BOTH
def test_prints_the_log_line_of_the_row(qln, sql, capsys, mes):
    sql.row = ('"已到站"', 0)
    assert mes(qln) == (0, "已到站")
    assert capsys.readouterr().out == "QLN MES GetUnitInfo: ('\"已到站\"', 0)\n"


@BOTH
def test_keywords_in_any_order_act_like_positions(qln, sql, mes):
    kwargs = mes.kwargs()
    getattr(qln, mes.name)(*kwargs.values())
    positional = list(sql.events)
    sql.events.clear()
    getattr(qln, mes.name)(**dict(reversed(list(kwargs.items()))))
    assert sql.events == positional


# --- connecting -------------------------------------------------------------------


class LibraryError(Exception):
    pass


@BOTH
@pytest.mark.parametrize("error", [
    LibraryError("Unable to connect: Adaptive Server is unavailable or does not exist"),
    ValueError("100% wrong %s %d"),
    LibraryError(),
], ids=["library", "percent", "empty"])
def test_connect_failure_is_io_error_with_the_failure_as_context(qln, sql, mes, error):
    sql.connect_error = error
    with pytest.raises(IOError) as info:
        mes(qln)
    assert type(info.value) is OSError
    assert info.value.args == (connect_message(str(error)),)
    assert info.value.__context__ is error
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert sql.names() == ["connect"]


@BOTH
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)], ids=repr)
def test_connect_non_exception_passes_unchanged(qln, sql, mes, error):
    sql.connect_error = error
    with pytest.raises(BaseException) as info:
        mes(qln)
    assert info.value is error
    assert sql.names() == ["connect"]


@BOTH
def test_deleted_sql_is_a_connect_failure(qln, sql, mes):
    with deleted(qln, "_sql"), pytest.raises(IOError) as info:
        mes(qln)
    assert info.value.args == (connect_message("name '_sql' is not defined"),)
    assert type(info.value.__context__) is NameError


@BOTH
def test_sql_without_connect_is_a_connect_failure(qln, monkeypatch, mes):
    monkeypatch.setattr(qln, "_sql", object())
    with pytest.raises(IOError) as info:
        mes(qln)
    context = info.value.__context__
    assert type(context) is AttributeError
    assert info.value.args == (connect_message(str(context)),)


@BOTH
def test_rebound_sql_is_used_at_the_next_call(qln, sql, monkeypatch, mes):
    other = Recorder()
    mes(qln)
    monkeypatch.setattr(qln, "_sql", other)
    mes(qln)
    assert sql.names()[:3] == ["connect", "execute_row", "close"]
    assert other.names() == ["connect", "execute_row", "close"]


# --- encoding and the verdict: before anything is sent, then a close ----------------
# The MES call Parts release the connection here without close(); pymssql then
# keeps the login open until the process ends, so the module closes it, while
# the failure is being handled, and the same failure leaves.


def closed_while_handling(sql, error):
    [(_, args, kwargs, handled)] = closes(sql)
    return args == () and kwargs == {} and handled is error


@BOTH
@pytest.mark.parametrize("field, value, error", [
    ("procedure", "测试😀", UnicodeEncodeError),
    ("employee", "\udc80", UnicodeEncodeError),
    ("line_name", "线\u20ac\U00010000", UnicodeEncodeError),
    ("procedure", "测试".encode("gbk"), AttributeError),
    ("line_name", 7, AttributeError),
], ids=["emoji", "surrogate", "astral", "bytes", "int"])
def test_encoding_failure_passes_unchanged_without_sql_after_a_close(qln, sql, mes, field, value, error):
    with pytest.raises(error) as info:
        mes(qln, **{field: value})
    assert not isinstance(info.value, OSError)
    assert info.value.__context__ is None
    assert sql.names() == ["connect", "close"]
    assert closed_while_handling(sql, info.value)
    # The call lets go of its connection object when it leaves.
    assert [ref() for ref in sql.connections] == [None]


def test_encoding_failure_leaves_result_unexamined(qln, sql):
    class Verdict:
        def __bool__(self):  # pragma: no cover - must not be called
            raise AssertionError("result examined")

    with pytest.raises(UnicodeEncodeError):
        SAVE_RESULT(qln, line_name="😀", result=Verdict())
    assert sql.names() == ["connect", "close"]


def test_failing_truth_value_passes_unchanged_without_sql_after_a_close(qln, sql):
    error = ZeroDivisionError("no truth")

    class Verdict:
        def __bool__(self):
            raise error

    with pytest.raises(ZeroDivisionError) as info:
        SAVE_RESULT(qln, result=Verdict())
    assert info.value is error and info.value.__context__ is None
    assert sql.names() == ["connect", "close"]
    assert closed_while_handling(sql, error)


@BOTH
def test_close_failing_after_encoding_failure_carries_it(qln, sql, mes):
    sql.close_error = LibraryError("close broke")
    with pytest.raises(LibraryError) as info:
        mes(qln, employee="😀")
    assert info.value is sql.close_error
    assert type(info.value.__context__) is UnicodeEncodeError
    assert sql.names() == ["connect", "close"]


# --- running the batch, and the closing clause ----------------------------------------


@BOTH
@pytest.mark.parametrize("error", [
    LibraryError("Could not find stored procedure 'dbo.uspX'. DB-Lib error message 20018"),
    RuntimeError("50% done"),
], ids=["library", "percent"])
def test_batch_failure_is_io_error_made_before_close(qln, sql, mes, error):
    sql.execute_error = error
    with pytest.raises(IOError) as info:
        mes(qln)
    assert info.value.args == (mes.failed(str(error)),)
    assert info.value.__context__ is error
    assert info.value.__cause__ is None and not info.value.__suppress_context__
    assert sql.names() == ["connect", "execute_row", "close"]
    [(_, _, _, handled)] = closes(sql)
    assert handled is info.value


@BOTH
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(1)], ids=repr)
def test_batch_non_exception_passes_unchanged_after_close(qln, sql, mes, error):
    sql.execute_error = error
    with pytest.raises(BaseException) as info:
        mes(qln)
    assert info.value is error
    assert info.value.__context__ is None
    assert sql.names() == ["connect", "execute_row", "close"]
    assert closes(sql)[0][3] is error


@BOTH
def test_close_failing_after_success_leaves_instead_of_the_result(qln, sql, mes):
    sql.close_error = LibraryError("connection reset")
    with pytest.raises(LibraryError) as info:
        mes(qln)
    assert info.value is sql.close_error
    assert info.value.__context__ is None
    assert sql.names() == ["connect", "execute_row", "close"]


@BOTH
def test_close_failing_after_batch_failure_carries_the_io_error(qln, sql, mes):
    sql.execute_error = LibraryError("batch broke")
    sql.close_error = LibraryError("close broke")
    with pytest.raises(LibraryError) as info:
        mes(qln)
    assert info.value is sql.close_error
    pending = info.value.__context__
    assert type(pending) is OSError and pending.args == (mes.failed("batch broke"),)
    assert pending.__context__ is sql.execute_error
    assert len(closes(sql)) == 1


@BOTH
def test_close_failing_after_interrupt_carries_the_interrupt(qln, sql, mes):
    interrupt = KeyboardInterrupt()
    sql.execute_error = interrupt
    sql.close_error = LibraryError("close broke")
    with pytest.raises(LibraryError) as info:
        mes(qln)
    assert info.value.__context__ is interrupt
    assert len(closes(sql)) == 1


@BOTH
def test_failing_message_text_replaces_the_io_error_and_still_closes(qln, sql, mes):
    class Unprintable(Exception):
        def __str__(self):
            raise LookupError("no text")

    sql.execute_error = Unprintable()
    with pytest.raises(LookupError) as info:
        mes(qln)
    assert info.value.__context__ is sql.execute_error
    assert sql.names() == ["connect", "execute_row", "close"]


# --- the row -------------------------------------------------------------------------


@BOTH
def test_mes_error_passes_through_after_close(qln, sql, capsys, mes):
    sql.row = ('a"b"c"d', 3)
    with pytest.raises(qln.MESError) as info:
        mes(qln)
    assert info.value.result is sql.row
    assert sql.names() == ["connect", "execute_row", "close", "process_mes_result"]
    assert capsys.readouterr().err == ""


@BOTH
def test_whatever_process_mes_result_raises_leaves_unchanged(qln, sql, monkeypatch, mes):
    error = qln.MESError(("x", 1))

    def failing(res):
        sql.events.append(("process_mes_result", res))
        raise error

    monkeypatch.setattr(qln, "process_mes_result", failing)
    with pytest.raises(qln.MESError) as info:
        mes(qln)
    assert info.value is error
    assert info.value.__context__ is None
    assert sql.names() == ["connect", "execute_row", "close", "process_mes_result"]


@BOTH
def test_process_mes_result_is_looked_up_at_the_call(qln, sql, mes):
    with deleted(qln, "process_mes_result"):
        with pytest.raises(NameError):
            mes(qln)
        assert sql.names() == ["connect", "execute_row", "close"]
        qln.process_mes_result = lambda res: ("rebound", res)
        assert mes(qln) == ("rebound", ("OK", 0))


@BOTH
def test_exception_carries_an_entry_named_after_the_call(qln, sql, mes):
    sql.execute_error = LibraryError("x")
    with pytest.raises(IOError) as info:
        mes(qln)
    names = [entry.name for entry in info.traceback]
    assert names.count("p7r_quillorn." + mes.name) == 1


@BOTH
def test_nothing_is_printed_on_failure_paths(qln, sql, capsys, mes):
    for attr in ("connect_error", "execute_error"):
        setattr(sql, attr, LibraryError("boom"))
        with pytest.raises(IOError):
            mes(qln)
        setattr(sql, attr, None)
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err == ""
    assert CONNECTION["password"] not in captured.out + captured.err
