"""The line board (`messim serve --board`) in a real browser: Debian's
Chromium, headless, driven by Selenium through Debian's chromedriver, against
a real messim serving the demo line, with pymssql as the station and
`messim fault set` as another process."""

import json
import os
import re
import secrets
import subprocess
import urllib.error
import urllib.request

import pytest
from pymssql import _mssql

from messim.server import next_line

from conftest import MESSIM_BIN, SAVE_RESULT, UNIT_INFO, check_log, make_database, serve, stop
from test_clients import Pymssql, station

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
BOARD_LINE = re.compile(r"^messim board on (http://127\.0\.0\.1:\d+/)(?: control \S+#control=([0-9a-f]{32}))?$")

# How long a test waits for a change to show on the page. The board shows
# one within a few hundred milliseconds (it looks at the database ten times
# a second; bench/messim_board_load.py measures the delay); the bound here is
# generous so that a sanitizer build on a loaded two-core machine still
# passes, while a change that never shows still fails.
SHOWN_WITHIN_S = 20.0

try:
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # the browser tests skip (the `browser` fixture says why); the others run
    webdriver = None


class Board:
    def __init__(self, server, url, token):
        self.server = server
        self.url = url
        self.token = token

    def show(self):
        out = self.server.run("show", "--format", "json", "--limit", "0")
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)


def start_board(tmp_path, *board_args):
    if not os.access(MESSIM_BIN, os.X_OK):
        pytest.skip(f"messim binary not built at {MESSIM_BIN} (set MESSIM_BIN)")
    password = secrets.token_urlsafe(12)
    make_database(tmp_path, password)
    server = serve(tmp_path, password, "--board", "127.0.0.1:0", *board_args)
    line = next_line(server.process, 60)
    match = BOARD_LINE.match(line)
    if not match:
        stop(server)
        raise AssertionError(f"serve's second line was {line!r}; log: {server.log_text()}")
    return Board(server, match.group(1), match.group(2))


def finish(board):
    returncode = stop(board.server)
    assert returncode == 0, f"messim exited with {returncode}; log: {board.server.log_text()}"
    check_log(board.server)


@pytest.fixture
def board(tmp_path):
    b = start_board(tmp_path)
    yield b
    finish(b)


@pytest.fixture
def control_board(tmp_path):
    b = start_board(tmp_path, "--board-control")
    yield b
    finish(b)


@pytest.fixture(scope="module")
def browser():
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    if webdriver is None:
        pytest.skip("selenium is not installed (messim/tests/e2e/requirements.txt)")
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            pytest.skip(f"{path} is missing (Debian's chromium and chromium-driver)")
    options = Options()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1366,768", "--lang=zh-CN", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Both paths given, and Selenium Manager told to stay offline: nothing is downloaded.
    with pytest.MonkeyPatch.context() as env:
        env.setenv("SE_OFFLINE", "true")
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    try:
        yield driver
    finally:
        driver.quit()


def open_page(browser, board, fragment=""):
    browser.get_log("browser")  # what earlier pages logged
    browser.get(board.url + fragment)
    WebDriverWait(browser, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#routes .product"))
    WebDriverWait(browser, 30).until(lambda d: d.find_element(By.ID, "link").text == "live")


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


def shown_counts(browser):
    """{(product, step): count} as the page shows the routes; step "hold" and "finished" too."""
    # Read in one go: the page redraws its parts as events come.
    boxes = browser.execute_script("""
        return [...document.querySelectorAll('#routes .product [data-step]')].map(b => [
            b.closest('.product').dataset.product, b.dataset.step, b.querySelector('.count').textContent]);""")
    return {(product, step): int(count) for product, step, count in boxes}


def rows(browser, selector):
    """The cells' texts of the rows `selector` picks, read in one go."""
    return browser.execute_script(
        "return [...document.querySelectorAll(arguments[0])].map(r => [...r.cells].map(c => c.textContent))",
        selector)


def expected_counts(document):
    counts = {}
    for p in document["products"]:
        for i in range(len(p["steps"])):
            counts[(p["code"], str(i + 1))] = 0
        counts[(p["code"], "hold")] = counts[(p["code"], "finished")] = 0
    for u in document["units"]:
        key = {"finished": "finished", "on hold": "hold"}.get(u["state"], str(u["step_number"]))
        counts[(u["product"], key)] += 1
    return counts


def save_result(board, serial, verdict="PASS", error_no=None, **texts):
    row = Pymssql("7.0").call(board.server, SAVE_RESULT, station(serial, **texts) + (verdict, error_no))
    assert row[1] == 0, row


def test_the_page_loads_clean_and_shows_the_routes_as_show_does(board, browser):
    save_result(board, "DEMO0001")  # one unit on at the second step
    open_page(browser, board)
    WebDriverWait(browser, 10).until(lambda d: shown_counts(d) == expected_counts(board.show()))
    assert console_errors(browser) == []
    page_text = browser.find_element(By.ID, "routes").text
    assert "演示产品" in page_text and "功能测试" in page_text
    # The page's own script and style only: no request left the board.
    origins = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin)")
    assert set(origins) <= {board.url.rstrip("/")}


def test_a_save_result_reaches_the_feed_and_moves_the_unit(board, browser):
    open_page(browser, board)
    before = shown_counts(browser)
    save_result(board, "DEMO0002", "FAIL", 17, employee="李四")
    WebDriverWait(browser, SHOWN_WITHIN_S, poll_frequency=0.05).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#feed tbody tr.fail[data-serial='DEMO0002']"))
    assert rows(browser, "#feed tbody tr[data-serial='DEMO0002']")[0][1:] == ["DEMO0002", "装配", "FAIL", "17", "李四", "L1"]
    # A FAIL keeps the unit where it is; a PASS moves it on.
    save_result(board, "DEMO0002")
    moved = dict(before)
    moved[("DEMO-A", "1")] -= 1
    moved[("DEMO-A", "2")] += 1
    WebDriverWait(browser, SHOWN_WITHIN_S, poll_frequency=0.05).until(lambda d: shown_counts(d) == moved)
    assert moved == expected_counts(board.show())
    assert console_errors(browser) == []


def test_a_station_shows_with_its_driver_and_last_call(board, browser):
    open_page(browser, board)
    conn = Pymssql("7.0").connect(board.server)
    try:
        conn.execute_row(UNIT_INFO, station("DEMO0001"))
        WebDriverWait(browser, 5, poll_frequency=0.1).until(
            lambda d: [r[3] for r in rows(d, "#stations tbody tr")] == ["uspGetUnitInfo"], rows(browser, "#stations tbody tr"))
        login, where, driver, last_call, code = rows(browser, "#stations tbody tr")[0][:5]
        assert (login, last_call, code) == ("station", "uspGetUnitInfo", "0")
        assert where.endswith(f" · {os.getpid()}") and driver.endswith(" 7.0")
    finally:
        conn.close()


def test_a_fault_set_by_another_process_appears(board, browser):
    open_page(browser, board)
    out = board.server.run("fault", "set", "uspSaveResult", "error", "--number", "50001", "--text", "产线停止")
    assert out.returncode == 0, out.stderr
    WebDriverWait(browser, SHOWN_WITHIN_S, poll_frequency=0.05).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#fault-list .fault-row[data-kind='error']"))
    assert "产线停止" in browser.find_element(By.ID, "fault-list").text
    # No control without --board-control: no buttons.
    assert not browser.find_element(By.ID, "control").is_displayed()
    assert browser.find_elements(By.CSS_SELECTOR, "#fault-list button") == []


def test_a_result_saved_through_another_messim_appears(board, browser, tmp_path):
    open_page(browser, board)
    other = serve(tmp_path, board.server.password, log_name="other.log")  # the same database file
    try:
        row = Pymssql("7.0").call(other, SAVE_RESULT, station("DEMO0004") + ("FAIL", 5))
        assert row[1] == 0, row
        WebDriverWait(browser, SHOWN_WITHIN_S, poll_frequency=0.05).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#feed tbody tr.fail[data-serial='DEMO0004']"))
    finally:
        assert stop(other) == 0
    check_log(other)


def test_client_texts_are_shown_as_text(board, browser):
    open_page(browser, board)
    hostile = "<img src=x onerror=window.owned=1>张"
    save_result(board, "DEMO0003", "FAIL", 9, employee=hostile)
    WebDriverWait(browser, 5, poll_frequency=0.05).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#feed tbody tr[data-serial='DEMO0003']"))
    assert rows(browser, "#feed tbody tr[data-serial='DEMO0003']")[0][5] == hostile
    assert browser.find_elements(By.CSS_SELECTOR, "#feed img") == []
    assert browser.execute_script("return window.owned === undefined")


def test_a_unit_is_found_with_its_results_in_order(board, browser):
    save_result(board, "DEMO0004", "FAIL", 3)
    save_result(board, "DEMO0004")
    save_result(board, "DEMO0004", step="功能测试")
    open_page(browser, board)
    field = browser.find_element(By.ID, "serial")
    field.clear()
    field.send_keys("DEMO0004\n")
    WebDriverWait(browser, 10).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#unit-results tbody tr")) == 3)
    history = [(step, verdict) for _, step, verdict, *_ in rows(browser, "#unit-results tbody tr")]
    assert history == [("装配", "FAIL"), ("装配", "PASS"), ("功能测试", "PASS")]
    assert "包装" in browser.find_element(By.ID, "unit-state").text


def test_the_control_button_sets_a_fault_the_next_call_sees(control_board, browser):
    open_page(browser, control_board, "#control=" + control_board.token)
    form = browser.find_element(By.ID, "control")
    assert form.is_displayed()
    form.find_element(By.CSS_SELECTOR, "select[name=procedure] option[value=uspGetUnitInfo]").click()
    form.find_element(By.CSS_SELECTOR, "select[name=kind] option[value=error]").click()
    form.find_element(By.NAME, "number").send_keys("50002")
    form.find_element(By.NAME, "text").send_keys("看板设置")
    browser.find_element(By.ID, "set-fault").click()
    WebDriverWait(browser, 5, poll_frequency=0.05).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#fault-list .fault-row[data-kind='error']"))
    with pytest.raises(_mssql.MSSQLDatabaseException) as raised:
        Pymssql("7.0").call(control_board.server, UNIT_INFO, station("DEMO0001"))
    assert raised.value.number == 50002
    # Its Clear button takes it away again, for the station too.
    browser.find_element(By.CSS_SELECTOR, "#fault-list .fault-row[data-kind='error'] button").click()
    WebDriverWait(browser, 5, poll_frequency=0.05).until(
        lambda d: not d.find_elements(By.CSS_SELECTOR, "#fault-list .fault-row"))
    assert Pymssql("7.0").call(control_board.server, UNIT_INFO, station("DEMO0001"))[1] == 0
    assert console_errors(browser) == []


def post(url, token=None, origin="own", host=None):
    origin_header = url.split("/control")[0] if origin == "own" else origin
    request = urllib.request.Request(url, data=b"procedure=uspSaveResult&kind=missing", method="POST")
    if token is not None:
        request.add_header("X-Board-Token", token)
    if origin_header:
        request.add_header("Origin", origin_header)
    if host:
        request.add_header("Host", host)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def test_a_post_without_the_control_is_refused(board):
    assert post(board.url + "control/fault", token="0" * 32) == 403
    assert board.show()["faults"] == []


@pytest.mark.parametrize("token, origin, host", [
    (None, "own", None),                                       # no token
    ("wrong", "own", None),                                    # a token of another length
    ("0" * 32, "own", None),                                   # a token of the same length
    ("right", "http://evil.example", None),                    # another site's page
    ("right", None, None),                                     # no Origin at all
    ("right", "own", "rebound.example:{port}"),                # a DNS name rebound to loopback
], ids=["no-token", "short-token", "wrong-token", "other-origin", "no-origin", "other-host"])
def test_a_post_without_the_token_from_the_page_is_refused(control_board, token, origin, host):
    port = control_board.url.rsplit(":", 1)[1].rstrip("/")
    presented = control_board.token if token == "right" else token
    status = post(control_board.url + "control/fault", presented, origin, host and host.format(port=port))
    assert status == 403
    assert control_board.show()["faults"] == []
    # The same request with the token, from the page's origin, is served.
    assert post(control_board.url + "control/fault", control_board.token) == 200
    assert [f["kind"] for f in control_board.show()["faults"]] == ["missing"]


def test_the_board_answers_only_reads_and_its_own_name(board):
    def status(path, method="GET", host=None):
        request = urllib.request.Request(board.url + path, method=method)
        if host:
            request.add_header("Host", host)
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, response.headers
        except urllib.error.HTTPError as e:
            return e.code, e.headers

    code, headers = status("state.json")
    assert code == 200 and headers["Access-Control-Allow-Origin"] is None
    assert status("state.json", host="attacker.example:80")[0] == 403
    assert status("", method="PUT")[0] == 405
    assert status("", method="DELETE")[0] == 405
    assert status("no-such-page")[0] == 404
    with urllib.request.urlopen(board.url + "state.json", timeout=30) as response:
        document = json.loads(response.read())
    shown = board.show()
    assert document["version"] == shown["version"]
    for section in ("products", "units", "results", "faults"):
        assert document[section] == shown[section]
    assert isinstance(document["stations"], list) and len(document["rates"]["seconds"]) == 60


def test_board_control_without_a_board_is_a_usage_error(tmp_path):
    if not os.access(MESSIM_BIN, os.X_OK):
        pytest.skip(f"messim binary not built at {MESSIM_BIN} (set MESSIM_BIN)")
    make_database(tmp_path, "pw")
    out = subprocess.run([MESSIM_BIN, "--db", str(tmp_path / "mes.db"), "--port", "0", "serve", "--board-control"],
                         capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert out.returncode == 2 and "--board" in out.stderr
