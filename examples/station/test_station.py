"""The station program against an MES of its own: the `messim` fixture
starts one from line.toml (see pytest.ini) for each test."""

import time

from station import Settings, Station


def passes(serial):
    return True, 0


def station(messim, test=passes, timeout=5):
    server, user, password, database = messim.connection()
    return Station(Settings(server, user, password, database, timeout=timeout), test)


def test_a_unit_passes_its_step(messim):
    outcome = station(messim).process("PWR0001")
    assert (outcome.tested, outcome.verdict, outcome.saved) == (True, "PASS", True)
    assert messim.unit("PWR0001")["step"] == "包装"
    [result] = messim.results("PWR0001")
    assert (result["step"], result["verdict"], result["employee"], result["line"]) == ("功能测试", "PASS", "李工", "二号线")


def test_a_fail_keeps_the_unit_here_and_its_retest_passes(messim):
    verdicts = iter([(False, 42), (True, 0)])
    st = station(messim, test=lambda serial: next(verdicts))
    first = st.process("PWR0002")
    assert (first.verdict, first.saved) == ("FAIL", True)
    assert messim.unit("PWR0002")["step"] == "功能测试"
    retest = st.process("PWR0002")
    assert (retest.verdict, retest.saved) == ("PASS", True)
    assert messim.unit("PWR0002")["step"] == "包装"
    assert [(r["verdict"], r["error_no"]) for r in messim.results("PWR0002")] == [("PASS", "0"), ("FAIL", "42")]


def test_a_unit_on_hold_is_not_tested(messim):
    tested = []
    outcome = station(messim, test=lambda serial: tested.append(serial) or (True, 0)).process("PWR0009")
    assert (outcome.tested, outcome.mes_code) == (False, 4)
    assert outcome.message  # the MES's reason, for the operator
    assert tested == [] and messim.results("PWR0009") == []


def test_a_unit_due_at_another_step_is_not_tested(messim):
    outcome = station(messim).process("PWR0010")
    assert (outcome.tested, outcome.mes_code) == (False, 2)
    assert "装配" in outcome.message


def test_a_mes_that_stops_answering_is_given_up_on(messim):
    messim.set_fault("uspGetUnitInfo", "delay", delay_ms=10_000)
    started = time.monotonic()
    outcome = station(messim, timeout=1).process("PWR0003")
    assert time.monotonic() - started < 5, "the station waited past its timeout"
    assert not outcome.tested and outcome.message.startswith("MES unavailable: ")
    messim.clear_faults()
    assert messim.results("PWR0003") == [] and messim.unit("PWR0003")["step"] == "功能测试"


def test_a_mes_that_drops_the_connection_after_saving(messim):
    messim.set_fault("uspSaveResult", "disconnect")
    outcome = station(messim).process("PWR0001")
    assert outcome.message.startswith("saving unconfirmed: ")
    assert outcome.saved, "the unit moved on, so the MES has the result"
    assert [r["verdict"] for r in messim.results("PWR0001")] == ["PASS"]  # saved once, not twice
