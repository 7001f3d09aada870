"""A messim server of a test's own: a fresh database (from a scenario file
or a copy of a database) in a folder, served on a free loopback port, read
and changed through the messim command, and stopped without leaving a
process or a port behind."""

import atexit
import json
import os
import secrets
import select
import shutil
import sqlite3
import subprocess
import tempfile
import time
import tomllib
from pathlib import Path

DEFAULT_USER = "station"
START_TIMEOUT = 60  # seconds for the server to print its address (a sanitizer build is slow)
STOP_TIMEOUT = 30   # seconds for it to finish the batches it is running
_LISTENING = "messim listening on "


def next_line(process, seconds):
    """The next line a messim process writes to its standard output, without
    its line end; what arrived of it when `seconds` pass or the output ends
    first. Read a byte at a time, so that nothing after the line is taken
    from the pipe: serve's later lines (such as "messim board on ...") stay
    for the next call."""
    deadline = time.monotonic() + seconds
    line = b""
    out = process.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([out], [], [], left)[0]:
            break
        chunk = os.read(out, 1)
        if not chunk:
            break
        line += chunk
    return line.decode("utf-8", "replace").strip()


class MessimError(RuntimeError):
    """A messim command or server that failed; the message holds what it
    said, `returncode` the command's exit status (3: no such unit, product or
    fault)."""

    def __init__(self, message, returncode=None):
        super().__init__(message)
        self.returncode = returncode


def binary():
    """The messim binary: $MESSIM_BIN when set, else the one in this package."""
    given = os.environ.get("MESSIM_BIN")
    path = Path(given) if given else Path(__file__).resolve().parent / "bin" / "messim"
    if not os.access(path, os.X_OK):
        raise MessimError(f"no messim binary at {path}" + ("" if given else " (set MESSIM_BIN to one)"))
    return path


def _command(db, *args, env=None, program=None):
    """Runs `messim --db DB ARGS...`; its standard output. Raises MessimError
    when it fails: its message is what messim said (a scenario's error as
    FILE:LINE:COLUMN: ...), then the command that said it."""
    full_env = {k: v for k, v in os.environ.items() if k != "MESSIM_PASSWORD"}
    full_env.update(env or {})
    proc = subprocess.run([str(program or binary()), "--db", str(db), *args], capture_output=True,
                          stdin=subprocess.DEVNULL, env=full_env, timeout=60)
    if proc.returncode != 0:
        said = proc.stderr.decode("utf-8", "replace").strip() or "(messim said nothing)"
        raise MessimError(f"{said}\n(from messim {' '.join(args)}, exit status {proc.returncode})",
                          proc.returncode)
    return proc.stdout.decode("utf-8")


def _as_given(path):
    """`path` for messim's command line: relative to the current folder when
    it is inside it, so that messim's messages name the file as the user
    does (and pytest's one-line summary keeps the line number), else
    absolute."""
    full = Path(path).resolve()
    try:
        return str(full.relative_to(Path.cwd().resolve()))
    except ValueError:
        return str(full)


def listening_address(line):
    """(host, port) from messim serve's first line, "messim listening on
    HOST:PORT"; None for any other line."""
    if not line.startswith(_LISTENING):
        return None
    host, _, port = line[len(_LISTENING):].strip().rpartition(":")
    return (host, int(port)) if host and port.isdigit() else None


_shared_certificate = None


def _certificate(program=None):
    """The TLS certificate and key that every server of this process serves:
    made once, by `messim init` in a folder of its own that goes at exit (a
    new RSA key takes messim a good part of a second, too long to wait for at
    every test)."""
    global _shared_certificate
    if _shared_certificate is None:
        folder = Path(tempfile.mkdtemp(prefix="messim-tls-"))
        atexit.register(shutil.rmtree, folder, True)
        _command(folder / "tls.db", "init", program=program)
        _shared_certificate = (folder / "tls.db.crt", folder / "tls.db.key")
    return _shared_certificate


class Messim:
    """A messim server started from `scenario` (a scenario file) or from a copy
    of `database` (a messim database file), or from an empty database when
    neither is given.

    With `in_place=True`, `database` is served where it is, as it is (no
    copy, no login added: `user` and `password` say who the clients log in
    as), and `folder` defaults to the database's folder.

    The login is `user` (default: the scenario's first login, else
    "station"). A scenario login's password comes from the environment
    variable that the scenario names; when that variable is unset, a random
    password is made for this server alone. A login that the scenario or the
    database doesn't have is added with `password` or a random one. The
    database and the server's log live in `folder` (default: a temporary
    folder, removed at stop).

    Serving: `port` to listen on (0: a free one); `serve_args`, more options
    for messim before its serve command (e.g. ("--force-encryption",),
    ("--workers", "4")); `log_path`, the file its log (standard error) is
    appended to (default: messim.log in the folder); `certificate`, the
    (certificate, key) files it serves (default: one made once for every
    server of this process); `program`, the messim binary (default: binary()).

    start() starts it; stop() stops it, and runs at interpreter exit for a
    server that is still running. Used as a context manager, it is started
    and stopped around the block.
    """

    def __init__(self, scenario=None, *, database=None, folder=None, user=None, password=None,
                 database_name="MES", in_place=False, port=0, serve_args=(), log_path=None,
                 certificate=None, program=None):
        if scenario is not None and database is not None:
            raise ValueError("start from a scenario or from a database, not both")
        if in_place and database is None:
            raise ValueError("in_place serves a database: name it")
        self.scenario = Path(scenario) if scenario is not None else None
        self.source_database = Path(database) if database is not None else None
        self.in_place = in_place
        if in_place and folder is None:
            folder = self.source_database.parent
        self._own_folder = folder is None
        self.folder = Path(folder) if folder is not None else None
        self.database = database_name
        self.host = "127.0.0.1"
        self.port = None
        self._listen_port = port
        self.serve_args = tuple(str(arg) for arg in serve_args)
        self._log_path = Path(log_path) if log_path is not None else None
        self._certificate = (Path(certificate[0]), Path(certificate[1])) if certificate else None
        self._program = program
        self._given = (user, password)
        self.user = user
        self.password = password
        self.passwords = {}  # every login's password, by the user's name casefolded
        self.returncode = None
        self._process = None
        self._log_file = None

    # --- where and who ---------------------------------------------------------

    @property
    def server(self):
        """HOST:PORT, as a SQL Server client takes it."""
        return f"{self.host}:{self.port}"

    @property
    def db_path(self):
        """The database file it serves."""
        return self.source_database if self.in_place else self.folder / "mes.db"

    @property
    def log_path(self):
        return self._log_path or self.folder / "messim.log"

    @property
    def process(self):
        """The running `messim serve` (a subprocess.Popen), None when stopped."""
        return self._process

    @property
    def certificate(self):
        """The TLS certificate it serves (PEM), for a client that encrypts to
        trust; unless one was given, the same file for every server of this
        process."""
        return (self._certificate or _certificate(self._program))[0]

    def _tls_args(self):
        cert, key = self._certificate or _certificate(self._program)
        return ["--tls-cert", str(cert), "--tls-key", str(key)]

    def connection(self):
        """(server, user, password, database): the first four arguments of the
        station module's GetUnitInfo and SaveResult."""
        return self.server, self.user, self.password, self.database

    # --- starting and stopping ---------------------------------------------------

    def start(self):
        if self._process is not None:
            raise MessimError("this messim is running already")
        program = Path(self._program) if self._program is not None else binary()
        if not os.access(program, os.X_OK):
            raise MessimError(f"no messim binary at {program}")
        if self.folder is None:
            self.folder = Path(tempfile.mkdtemp(prefix="messim-"))
        self.folder.mkdir(parents=True, exist_ok=True)
        try:
            self._make_database()
            self._serve(program)
        except BaseException:
            self.stop()
            raise
        atexit.register(self.stop)
        return self

    def _make_database(self):
        env = {}
        self.user, self.password = self._given
        self.passwords = {}
        if self.in_place:
            self.user = self.user or DEFAULT_USER
            if self.password is not None:
                self.passwords[self.user.casefold()] = self.password
            return
        if self.scenario is not None:
            # Each scenario login's password for this server: from the variable
            # the scenario names, else a random one, given to messim alone.
            try:
                with open(self.scenario, "rb") as f:
                    logins = tomllib.load(f).get("logins", [])
            except tomllib.TOMLDecodeError:
                logins = []  # messim names the file's line and fault below
            for login in logins:
                user, variable = login.get("user"), login.get("password_env")
                if isinstance(user, str) and isinstance(variable, str):
                    env[variable] = os.environ.get(variable) or secrets.token_urlsafe(18)
                    self.passwords[user.casefold()] = env[variable]
                    self.user = self.user or user
        self.user = self.user or DEFAULT_USER
        known = self.passwords.get(self.user.casefold())
        if known is not None and self.password not in (None, known):
            raise ValueError(f"the scenario's login {self.user} takes its password from its environment variable")
        new_login = known is None
        self.password = known or self.password or secrets.token_urlsafe(18)
        self.passwords[self.user.casefold()] = self.password
        if new_login:
            env["MESSIM_PASSWORD"] = self.password
        if self.source_database is not None:
            # SQLite's own copy: consistent even while another process writes.
            source, copy = sqlite3.connect(self.source_database), sqlite3.connect(self.db_path)
            try:
                source.backup(copy)
            finally:
                source.close()
                copy.close()
            if new_login:
                self.run("login", "add", "--", self.user, env=env)
        else:
            init = [*self._tls_args(), "init"]
            if self.scenario is not None:
                init += ["--scenario", _as_given(self.scenario)]
            if new_login:
                init += ["--login", self.user]
            self.run(*init, env=env)

    def _serve(self, program):
        self._log_file = open(self.log_path, "ab")
        # Standard input is a pipe that only this process holds: when it
        # ends, however it ends, the kernel closes the pipe and messim stops.
        # A session of its own keeps a terminal's Ctrl-C for the test
        # runner, which then stops messim in its own time.
        self._process = subprocess.Popen(
            [str(program), "--db", str(self.db_path), "--host", self.host, "--port", str(self._listen_port),
             "--database", self.database, *self._tls_args(), *self.serve_args, "serve", "--stop-on-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log_file, start_new_session=True)
        line = self._first_line()
        address = listening_address(line)
        if address is None:
            raise MessimError(f"messim did not start (it said {line!r}); its log:\n{self.log()}")
        self.host, self.port = address

    def _first_line(self):
        return next_line(self._process, START_TIMEOUT)

    def stop(self):
        """Stops the server and waits for it: the batches it is running finish
        first (their results are on disk). Safe to call more than once."""
        atexit.unregister(self.stop)
        process, self._process = self._process, None
        if process is not None:
            process.stdin.close()  # messim stops when its input ends
            try:
                process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            process.stdout.close()
            self.returncode = process.returncode
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None
        if self._own_folder and self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- the messim command on this database --------------------------------------

    def run(self, *args, env=None):
        """Runs `messim --db THIS-DATABASE ARGS...`; its standard output.
        Raises MessimError when it fails."""
        return _command(self.db_path, *args, env=env, program=self._program)

    def state(self, *sections, limit=0):
        """What the database holds now, as `messim show --format json` gives it:
        {"products": [...], "units": [...], "results": [...], "faults": [...]}
        (only the sections named, when any are). Results are newest first, all
        of them unless `limit` says otherwise."""
        return json.loads(self.run("show", "--format", "json", "--limit", str(limit), *sections))

    def units(self):
        return self.state("units")["units"]

    def unit(self, serial):
        """One unit's record; KeyError when there is none."""
        for unit in self.units():
            if unit["serial"].casefold() == serial.casefold():
                return unit
        raise KeyError(serial)

    def results(self, serial=None):
        """The recorded results, newest first; only one unit's when `serial` is given."""
        results = self.state("results")["results"]
        return [r for r in results if serial is None or r["serial"].casefold() == serial.casefold()]

    def faults(self):
        return self.state("faults")["faults"]

    def set_fault(self, procedure, kind, *, delay_ms=None, number=None, code=None, text=None):
        """Sets a fault on "uspGetUnitInfo" or "uspSaveResult": kind "delay"
        (delay_ms), "disconnect", "error" (number, text), "return" (code,
        text), "malformed" (text) or "missing". It takes effect at the next call."""
        args = ["fault", "set", procedure, kind]
        for flag, value in (("--ms", delay_ms), ("--number", number), ("--code", code), ("--text", text)):
            if value is not None:
                args += [flag, str(value)]
        self.run(*args)

    def clear_faults(self, procedure=None, kind=None):
        """Clears the faults of one procedure (only `kind` when given), or of both."""
        for name in [procedure] if procedure else ["uspGetUnitInfo", "uspSaveResult"]:
            try:
                self.run("fault", "clear", name, *([kind] if kind else []))
            except MessimError as e:
                if e.returncode != 3:  # 3: none was set
                    raise

    def log(self):
        """The server's log so far (one line per request)."""
        if self.folder is None or not self.log_path.exists():
            return ""
        return self.log_path.read_bytes().decode("utf-8", "replace")
