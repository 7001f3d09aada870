"""A real messim process for the end-to-end tests: a fresh demo database in a
temporary folder, served on a free loopback port."""

import os
import secrets
import signal
import subprocess
import sys
from pathlib import Path

import pytest

CHECKOUT = Path(__file__).resolve().parents[3]
sys.path[:0] = [str(CHECKOUT / "scripts"), str(CHECKOUT / "messim" / "python")]
import layout  # noqa: E402
from messim.server import Messim  # noqa: E402

# This checkout's build, unless MESSIM_BIN names another binary.
MESSIM_BIN = str(layout.messim_binary())

# The station's two batches, as a client sends them (pymssql fills the %s).
UNIT_INFO = ("\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
             "exec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, @RETURN OUT ;\n"
             "SELECT @OutPutxmls, @RETURN;\n")
SAVE_RESULT = ("\nDECLARE @Msg nvarchar(500), @RETURN int ;\n"
               "exec dbo.uspSaveResult %s, %s, %s, %s, %s, %s, @Msg OUT, @RETURN OUT ;\n"
               "SELECT @Msg, @RETURN;\n")


class DemoServer:
    """A messim serving the demo database in its folder (messim.Messim, in
    place), with the certificate that `messim init` made beside it."""

    def __init__(self, folder: Path, password: str, options, port: int, log: Path):
        self.folder = folder
        self.log = log
        # Made by `messim init` beside the database.
        self.certificate = folder / "mes.db.crt"
        self.server = Messim(database=folder / "mes.db", in_place=True, user="station", password=password,
                             port=port, serve_args=options, log_path=log,
                             certificate=(self.certificate, folder / "mes.db.key"), program=MESSIM_BIN)
        self.server.start()
        self.process = self.server.process
        self.host, self.port = self.server.host, self.server.port
        self.user, self.password, self.database = self.server.user, password, self.server.database

    def log_text(self) -> str:
        return self.log.read_text(encoding="utf-8", errors="replace")

    def run(self, *args: str) -> subprocess.CompletedProcess:
        """Runs another messim command on the same database file."""
        return subprocess.run([MESSIM_BIN, "--db", str(self.folder / "mes.db"), *args],
                              capture_output=True, text=True, timeout=60)


# What a sanitizer prints when it finds a fault (the sanitizer builds of the
# test command run these tests against their binaries).
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "runtime error:", "ERROR: ThreadSanitizer")


def sanitizer_report(text: str):
    return next((marker for marker in SANITIZER_REPORTS if marker in text), None)


def make_database(folder: Path, password: str) -> Path:
    db = folder / "mes.db"
    init = subprocess.run([MESSIM_BIN, "--db", str(db), "init", "--demo", "--login", "station"],
                          env=dict(os.environ, MESSIM_PASSWORD=password), capture_output=True, text=True,
                          timeout=60)
    assert init.returncode == 0, init.stderr
    return db


def serve(folder: Path, password: str, *options: str, port: int = 0, log_name: str = "messim.log") -> DemoServer:
    """Starts `messim serve` on the demo database in `folder`; `options` go before "serve"."""
    return DemoServer(folder, password, options, port, folder / log_name)


def stop(server: DemoServer, seconds: float = 20) -> int:
    """SIGTERM, then the exit status (killed after `seconds`)."""
    process = server.process
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    server.server.stop()
    return process.returncode


def check_log(server: Messim):
    text = server.log_text()
    report = sanitizer_report(text)
    assert report is None, f"{report} in messim's log:\n{text[-20000:]}"
    assert server.password not in text, "the password reached the log"


@pytest.fixture
def serve_args():
    """Settings for `messim serve`; a test parametrizes this name to change them."""
    return ()


@pytest.fixture
def demo_server(tmp_path, serve_args):
    """A messim of the test's own (DemoServer) on a fresh demo database."""
    if not os.access(MESSIM_BIN, os.X_OK):
        pytest.skip(f"messim binary not built at {MESSIM_BIN} (set MESSIM_BIN)")
    password = secrets.token_urlsafe(12)
    make_database(tmp_path, password)
    server = serve(tmp_path, password, *serve_args)
    try:
        yield server
    finally:
        returncode = stop(server)
    assert returncode == 0, f"messim exited with {returncode}; log: {server.log_text()}"
    check_log(server)
