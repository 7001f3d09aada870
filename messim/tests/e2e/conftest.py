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


@pytest.fixture
def messim(tmp_path):
    if not os.access(MESSIM_BIN, os.X_OK):
        pytest.skip(f"messim binary not built at {MESSIM_BIN} (set MESSIM_BIN)")
    password = secrets.token_urlsafe(12)
    env = dict(os.environ, MESSIM_PASSWORD=password)
    db = tmp_path / "mes.db"
    init = subprocess.run([MESSIM_BIN, "--db", str(db), "init", "--demo", "--login", "station"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert init.returncode == 0, init.stderr
    log = tmp_path / "messim.log"
    with open(log, "wb") as err:
        process = subprocess.Popen([MESSIM_BIN, "--db", str(db), "--port", "0", "serve"],
                                   stdout=subprocess.PIPE, stderr=err, env=env)
    try:
        line = _first_line(process, 30)
        prefix = "messim listening on 127.0.0.1:"
        assert line.startswith(prefix), f"first line was {line!r}; log: {log.read_text()}"
        server = Messim(tmp_path, process, int(line[len(prefix):]), password, log)
        yield server
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()
    assert process.returncode == 0, f"messim exited with {process.returncode}; log: {log.read_text()}"
    assert password not in log.read_text(encoding="utf-8", errors="replace"), "the password reached the log"
