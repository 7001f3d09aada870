"""A messim process of the test's own: a fresh demo database in the test's
temporary folder, served on a free loopback port, stopped at the end, with
its standard error kept as its log."""

import os
import secrets
import subprocess
from pathlib import Path

import pytest

from support import ROOT

MESSIM_BIN = Path(os.environ.get("MESSIM_BIN") or ROOT / "build" / "messim" / "src" / "cli" / "messim")
LOGIN = "station"
PASSWORD_ENV = "MESSIM_PASSWORD"
START_TIMEOUT = 30  # seconds for messim to print its listening line
STOP_TIMEOUT = 30


class Messim:
    """One messim database and, once started, the server serving it."""

    def __init__(self, folder):
        self.folder = folder
        self.database_file = folder / "mes.sqlite3"
        self.password = secrets.token_urlsafe(18)
        self.user = LOGIN
        self.database = "MES"
        self.process = None
        self.server = None
        self.log_path = folder / "messim.log"
        self.steps = []
        self.demo_units = []

    # --- the messim command --------------------------------------------------

    def base_args(self):
        return [str(MESSIM_BIN), "--db", str(self.database_file)]

    def cli(self, *args, input=None, password=False):
        env = dict(os.environ)
        env.pop(PASSWORD_ENV, None)
        if password:
            env[PASSWORD_ENV] = self.password
        proc = subprocess.run(self.base_args() + list(args), capture_output=True, text=True,
                              encoding="utf-8", input=input, env=env, timeout=60)
        assert proc.returncode == 0, f"messim {' '.join(args)} failed ({proc.returncode}):\n{proc.stderr}"
        return proc.stdout

    def init_demo(self):
        self.cli("init", "--demo", "--login", self.user, password=True)

    def start(self):
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(self.base_args() + ["serve", "--host", "127.0.0.1", "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=self.log_file, stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode("utf-8", "replace").strip()
        prefix = "messim listening on "
        if not line.startswith(prefix):
            self.stop()
            raise AssertionError(f"messim did not start: {line!r}\n{self.log()}")
        self.server = line[len(prefix):]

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

    # --- what the tests use ----------------------------------------------------

    def connection(self, **overrides):
        values = {"server": self.server, "user": self.user, "password": self.password,
                  "database": self.database}
        values.update(overrides)
        return values["server"], values["user"], values["password"], values["database"]


@pytest.fixture
def messim(tmp_path):
    if not MESSIM_BIN.is_file():
        pytest.skip(f"the messim binary is missing at {MESSIM_BIN}: build it with "
                    "`cmake -S messim -B build/messim && cmake --build build/messim`, or set MESSIM_BIN")
    server = Messim(tmp_path)
    server.init_demo()
    server.start()
    try:
        yield server
    finally:
        server.stop()
