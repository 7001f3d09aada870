"""A real messim process for the end-to-end tests: a fresh demo database in a
temporary folder, served on a free loopback port."""

import os
import secrets
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

# This checkout's build, unless MESSIM_BIN names another binary.
CHECKOUT = Path(__file__).resolve().parents[3]
MESSIM_BIN = os.environ.get("MESSIM_BIN", str(CHECKOUT / "build" / "messim" / "src" / "cli" / "messim"))

# The station's two batches, as a client sends them (pymssql fills the %s).
UNIT_INFO = ("\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
             "exec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, @RETURN OUT ;\n"
             "SELECT @OutPutxmls, @RETURN;\n")
SAVE_RESULT = ("\nDECLARE @Msg nvarchar(500), @RETURN int ;\n"
               "exec dbo.uspSaveResult %s, %s, %s, %s, %s, %s, @Msg OUT, @RETURN OUT ;\n"
               "SELECT @Msg, @RETURN;\n")


class Messim:
    def __init__(self, folder: Path, process: subprocess.Popen, port: int, password: str, log: Path):
        self.folder = folder
        self.process = process
        self.host = "127.0.0.1"
        self.port = port
        self.user = "station"
        self.password = password
        self.database = "MES"
        self.log = log
        # Made by `messim init` beside the database.
        self.certificate = folder / "mes.db.crt"

    def log_text(self) -> str:
        return self.log.read_text(encoding="utf-8", errors="replace")

    def run(self, *args: str) -> subprocess.CompletedProcess:
        """Runs another messim command on the same database file."""
        return subprocess.run([MESSIM_BIN, "--db", str(self.folder / "mes.db"), *args],
                              capture_output=True, text=True, timeout=60)


def _first_line(process: subprocess.Popen, seconds: float) -> str:
    deadline = time.monotonic() + seconds
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or process.poll() is not None:
            break
        ready, _, _ = select.select([process.stdout], [], [], left)
        if ready:
            chunk = os.read(process.stdout.fileno(), 1)
            if not chunk:
                break
            line += chunk
    return line.decode("utf-8", "replace").strip()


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


def serve(folder: Path, password: str, *options: str, port: int = 0, log_name: str = "messim.log") -> Messim:
    """Starts `messim serve` on the demo database in `folder`; `options` go before "serve"."""
    log = folder / log_name
    with open(log, "ab") as err:
        process = subprocess.Popen([MESSIM_BIN, "--db", str(folder / "mes.db"), "--port", str(port), *options,
                                    "serve"], stdout=subprocess.PIPE, stderr=err,
                                   env=dict(os.environ, MESSIM_PASSWORD=password))
    line = _first_line(process, 60)
    prefix = "messim listening on 127.0.0.1:"
    if not line.startswith(prefix):
        process.kill()
        process.wait()
        process.stdout.close()
        raise AssertionError(f"first line was {line!r}; log: {log.read_text()}")
    return Messim(folder, process, int(line[len(prefix):]), password, log)


def stop(server: Messim, seconds: float = 20) -> int:
    """SIGTERM, then the exit status (killed after `seconds`)."""
    process = server.process
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()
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
def messim(tmp_path, serve_args):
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
