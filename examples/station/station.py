"""The functional-test station's program, as far as the MES is concerned:
a unit is scanned, the MES is asked whether it is due here, it is tested,
and the verdict is saved. The MES calls go through p7r_quillorn; every call
waits at most `timeout` seconds for the MES."""

from dataclasses import dataclass

import p7r_quillorn


@dataclass
class Settings:
    server: str
    user: str
    password: str
    database: str
    step: str = "功能测试"
    employee: str = "李工"
    line: str = "二号线"
    timeout: int = 5  # seconds for an MES answer


@dataclass
class Outcome:
    serial: str
    tested: bool = False        # the unit went through the test
    verdict: str = ""           # "PASS" or "FAIL" when tested
    saved: bool = False         # the MES has the verdict
    mes_code: int | None = None
    message: str = ""           # what the MES said, or what went wrong


class _TimedSql:
    """pymssql's _mssql with a time limit on every answer. p7r_quillorn
    connects through its module attribute _sql, so this is bound there."""

    def __init__(self, sql, seconds):
        self._sql, self._seconds = sql, seconds

    def connect(self, **kwargs):
        conn = self._sql.connect(**kwargs)
        conn.query_timeout = self._seconds
        return conn


class Station:
    def __init__(self, settings, test):
        """`test(serial)` runs the unit's test: (passed, error number)."""
        self.settings = settings
        self.test = test
        sql = p7r_quillorn._sql
        p7r_quillorn._sql = _TimedSql(getattr(sql, "_sql", sql), settings.timeout)

    def _args(self, serial):
        s = self.settings
        return (s.server, s.user, s.password, s.database, serial, s.step, s.employee, s.line)

    def process(self, serial):
        outcome = Outcome(serial)
        try:
            code, message = p7r_quillorn.GetUnitInfo(*self._args(serial))
        except (IOError, p7r_quillorn.MESError) as e:
            outcome.message = f"MES unavailable: {e}"
            return outcome
        outcome.mes_code, outcome.message = code, message
        if code != 0:
            return outcome  # not due here: the operator is shown why
        passed, error_no = self.test(serial)
        outcome.tested, outcome.verdict = True, "PASS" if passed else "FAIL"
        try:
            outcome.mes_code, outcome.message = p7r_quillorn.SaveResult(*self._args(serial), passed, error_no)
            outcome.saved = outcome.mes_code == 0
        except (IOError, p7r_quillorn.MESError) as e:
            outcome.message = f"saving unconfirmed: {e}"
            outcome.saved = passed and self._moved_on(serial)
        return outcome

    def _moved_on(self, serial):
        """After a save whose answer was lost: a unit that passed is no longer
        due at this step once the MES has the result."""
        try:
            code, _ = p7r_quillorn.GetUnitInfo(*self._args(serial))
        except (IOError, p7r_quillorn.MESError):
            return False
        return code in (2, 3)  # at a later step, or finished
