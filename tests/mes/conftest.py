"""A messim process of the test's own: a fresh demo database in the test's
temporary folder, served on a free loopback port, stopped at the end, with
its standard error kept as its log."""

import json
import os
import secrets
import select
import subprocess
from pathlib import Path

import pytest

from support import ROOT

MESSIM_BIN = Path(os.environ.get("MESSIM_BIN") or ROOT / "build" / "messim" / "src" / "cli" / "messim")
LOGIN = "station"
PASSWORD_ENV = "MESSIM_PASSWORD"
START_TIMEOUT = 30  # seconds for messim to print its listening line
STOP_TIMEOUT = 30


DEMO_PRODUCT = "DEMO-A"


class Messim:
    """One messim database, in a folder of its own with its own settings
    file, and, once started, the server serving it."""

    def __init__(self, folder):
        self.folder = folder
        self.config = folder / "messim.ini"
        self.config.write_text(
            f'db = "{folder / "mes.db"}"\nhost = "127.0.0.1"\nport = 0\ndatabase = "MES"\n',
            encoding="utf-8")
        self.password = secrets.token_urlsafe(18)
        self.user = LOGIN
        self.database = "MES"
        self.process = None
        self.server = None
        self.log_path = folder / "messim.log"
        self.steps = []
        self.demo_units = []

    # --- the messim command --------------------------------------------------

    def cli(self, *args, password=False):
        env = {k: v for k, v in os.environ.items() if k != PASSWORD_ENV}
        if password:
            env[PASSWORD_ENV] = self.password
        proc = subprocess.run([str(MESSIM_BIN), "--config", str(self.config), *args],
                              capture_output=True, text=True, encoding="utf-8",
                              stdin=subprocess.DEVNULL, env=env, timeout=60)
        assert proc.returncode == 0, f"messim {' '.join(args)} failed ({proc.returncode}):\n{proc.stderr}"
        return proc.stdout

    def init_demo(self):
        out = self.cli("init", "--demo", "--login", self.user, password=True)
        state = self.state()
        [product] = [p for p in state["products"] if p["code"] == DEMO_PRODUCT]
        self.steps = product["steps"]
        self.demo_units = [u["serial"] for u in state["units"] if u["state"] == "active"]
        assert len(self.steps) >= 2 and len(self.demo_units) >= 2, out

    def start(self):
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([str(MESSIM_BIN), "--config", str(self.config), "serve"],
                                        stdout=subprocess.PIPE, stderr=self.log_file,
                                        stdin=subprocess.DEVNULL)
        line = self._first_line()
        prefix = "messim listening on "
        if not line.startswith(prefix):
            self.stop()
            raise AssertionError(f"messim did not start: {line!r}\n{self.log()}")
        self.server = line[len(prefix):]

    def _first_line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT)
        if not ready:
            return ""
        return self.process.stdout.readline().decode("utf-8", "replace").strip()

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=STOP_TIMEOUT)
        self.process.stdout.close()
        self.log_file.close()
        self.process = None

    def log(self):
        return self.log_path.read_bytes().decode("utf-8", "replace") if self.log_path.exists() else ""

    # --- messim's data, from `messim show --format json` -----------------------------

    def state(self, *sections):
        return json.loads(self.cli("show", "--format", "json", "--limit", "0", *sections))

    def units(self):
        return self.state("units")["units"]

    def unit_state(self, serial):
        [unit] = [u for u in self.units() if u["serial"] == serial]
        return unit["state"]

    def attempts(self, serial):
        """The recorded results of one unit, newest first, with the station's texts."""
        return [{k: r[k] for k in ("step", "verdict", "error_no", "employee", "line")}
                for r in self.state("results")["results"] if r["serial"] == serial]

    # --- changing it ---------------------------------------------------------------

    def add_unit(self, serial):
        self.cli("unit", "add", "--product", DEMO_PRODUCT, "--", serial)

    def hold(self, serial):
        self.cli("unit", "hold", "--", serial)

    def make_missing(self, procedure):
        self.cli("fault", "set", procedure, "missing")

    def fault_return(self, procedure, code, text):
        self.cli("fault", "set", procedure, "return", "--code", str(code), "--text", text)

    def fault_malformed(self, procedure):
        self.cli("fault", "set", procedure, "malformed")

    # --- what the tests pass to the MES calls ------------------------------------------

    def connection(self, **overrides):
        values = {"server": self.server, "user": self.user, "password": self.password,
                  "database": self.database}
        values.update(overrides)
        return values["server"], values["user"], values["password"], values["database"]


@pytest.fixture
def messim_bin():
    """The messim binary; the test is skipped when it hasn't been built."""
    if not MESSIM_BIN.is_file():
        pytest.skip(f"the messim binary is missing at {MESSIM_BIN}: build it with "
                    "`cmake -S messim -B build/messim && cmake --build build/messim`, or set MESSIM_BIN")
    return MESSIM_BIN


@pytest.fixture
def messim(messim_bin, tmp_path):
    server = Messim(tmp_path)
    server.init_demo()
    server.start()
    try:
        yield server
    finally:
        server.stop()
