"""messim servers for a test run whose interpreter can't start messim: a
Windows CPython under Wine can't start a Linux program. This helper runs on
the Linux host, beside that test run, and starts and serves messim servers
(the messim package's Messim) on its behalf; the tests' mes_line fixture asks
it through HostMessim when QLN_MESSIM_HOST is set.

    python tests/mes/messim_host.py --address-file FILE [--seconds S] [--requests N]

It listens on a free loopback port and writes HOST:PORT:KEY to FILE (the
value of QLN_MESSIM_HOST); a request without the key is refused. Each
request is one JSON line on a connection of its own, answered by one JSON
line:
    {"key": K, "op": "start", "scenario": PATH}  -> {"id", "server", "user",
                                                    "password", "database"}
    {"key": K, "op": "run", "id": ID, "args": [...]}  -> {"stdout"}
    {"key": K, "op": "log", "id": ID}    -> {"log"}
    {"key": K, "op": "stop", "id": ID}   -> {}
and any failure -> {"error", "returncode"}. A scenario is a file of this
repository. The helper ends after S seconds or N requests, whichever comes
first, or when its standard input ends, and stops every server it started.
"""

import json
import os
import secrets
import socket
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
REQUEST_TIMEOUT = 120  # seconds a request may take on either side
LARGEST_REQUEST = 1 << 20


class MessimHostError(RuntimeError):
    """What the helper answered instead of doing a request; `returncode` is
    messim's exit status where messim failed."""

    def __init__(self, message, returncode=None):
        super().__init__(message)
        self.returncode = returncode


def _exchange(sock, message):
    sock.sendall(json.dumps(message).encode("utf-8") + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = sock.recv(65536)
        if not chunk:
            raise MessimHostError("the messim host closed the connection without an answer")
        answer += chunk
        if len(answer) > LARGEST_REQUEST:
            raise MessimHostError("the messim host's answer is too long")
    return json.loads(answer)


class HostMessim:
    """A messim server started by the helper on the host, with the messim
    package's Messim's ways: start(), run(*args), log(), stop(), and
    server, user, password, database, connection()."""

    def __init__(self, address, scenario):
        host, port, self._key = address.rsplit(":", 2)
        self._address = (host, int(port))
        self._scenario = str(Path(scenario).resolve().relative_to(ROOT)).replace(os.sep, "/")
        self._id = None
        self._running = False
        self.server = self.user = self.password = self.database = None

    def _ask(self, op, **fields):
        with socket.create_connection(self._address, timeout=REQUEST_TIMEOUT) as sock:
            answer = _exchange(sock, {"key": self._key, "op": op, **fields})
        if "error" in answer:
            raise MessimHostError(answer["error"], answer.get("returncode"))
        return answer

    def start(self):
        answer = self._ask("start", scenario=self._scenario)
        self._id = answer["id"]
        self._running = True
        self.server, self.user = answer["server"], answer["user"]
        self.password, self.database = answer["password"], answer["database"]
        return self

    def connection(self):
        return self.server, self.user, self.password, self.database

    def run(self, *args):
        return self._ask("run", id=self._id, args=[str(a) for a in args])["stdout"]

    def log(self):
        return self._ask("log", id=self._id)["log"]

    def stop(self):
        if self._running:
            self._running = False
            self._ask("stop", id=self._id)


# --- the helper, on the host ----------------------------------------------------------


class _Servers:
    """The servers started so far, each in a folder of its own under
    `folder`; a stopped one keeps its folder (and log) until the end."""

    def __init__(self, folder):
        from messim import Messim, MessimError

        self._messim, self._error = Messim, MessimError
        self._folder = folder
        self._servers = {}
        self._next = 1

    def start(self, scenario):
        path = (ROOT / scenario).resolve()
        if ROOT not in path.parents or not path.is_file():
            raise ValueError(f"no scenario {scenario} in the repository")
        number, self._next = self._next, self._next + 1
        server = self._messim(path, folder=self._folder / str(number)).start()
        self._servers[number] = server
        return {"id": number, "server": server.server, "user": server.user, "password": server.password,
                "database": server.database}

    def handle(self, request):
        op = request.get("op")
        if op == "start":
            return self.start(str(request.get("scenario")))
        server = self._servers.get(request.get("id"))
        if server is None:
            raise ValueError(f"no server {request.get('id')!r}")
        if op == "run":
            args = request.get("args")
            if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
                raise ValueError("run takes a list of texts")
            return {"stdout": server.run(*args)}
        if op == "log":
            return {"log": server.log()}
        if op == "stop":
            server.stop()
            return {}
        raise ValueError(f"no such request {op!r}")

    def answer(self, line, key):
        try:
            request = json.loads(line)
            if not isinstance(request, dict) or not secrets.compare_digest(str(request.get("key")), key):
                return {"error": "refused: not this helper's key"}
            return self.handle(request)
        except self._error as e:
            return {"error": str(e), "returncode": e.returncode}
        except (ValueError, KeyError, TypeError) as e:
            return {"error": f"{type(e).__name__}: {e}"}

    def stop_all(self):
        for server in self._servers.values():
            server.stop()


def _read_line(conn):
    line = b""
    while not line.endswith(b"\n") and len(line) <= LARGEST_REQUEST:
        chunk = conn.recv(65536)
        if not chunk:
            break
        line += chunk
    return line


def serve(address_file, seconds, requests):
    import selectors
    import shutil
    import signal
    import tempfile
    import time

    sys.path.insert(0, str(ROOT / "messim" / "python"))
    folder = Path(tempfile.mkdtemp(prefix="messim-host-"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the servers are stopped on the way out
    servers = _Servers(folder)
    key = secrets.token_urlsafe(24)
    deadline = time.monotonic() + seconds
    with socket.create_server(("127.0.0.1", 0)) as listener, selectors.DefaultSelector() as selector:
        selector.register(listener, selectors.EVENT_READ)
        selector.register(sys.stdin, selectors.EVENT_READ)
        host, port = listener.getsockname()[:2]
        Path(address_file).write_text(f"{host}:{port}:{key}\n", encoding="utf-8")
        try:
            answered = 0
            while answered < requests:
                left = deadline - time.monotonic()
                if left <= 0:
                    print("messim host: out of time, stopping", file=sys.stderr)
                    break
                ready = [k.fileobj for k, _ in selector.select(left)]
                if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
                    break
                if listener not in ready:
                    continue
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(REQUEST_TIMEOUT)
                    try:
                        line = _read_line(conn)
                        if line:
                            conn.sendall(json.dumps(servers.answer(line, key)).encode("utf-8") + b"\n")
                    except OSError as e:
                        print(f"messim host: a request failed: {e}", file=sys.stderr)
                answered += 1
            else:
                print(f"messim host: {requests} requests answered, stopping", file=sys.stderr)
        finally:
            servers.stop_all()
            shutil.rmtree(folder, ignore_errors=True)


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--address-file", required=True, help="where HOST:PORT:KEY is written")
    parser.add_argument("--seconds", type=float, default=1800, help="the helper's life at most")
    parser.add_argument("--requests", type=int, default=5000, help="the requests it answers at most")
    args = parser.parse_args(argv)
    serve(args.address_file, args.seconds, args.requests)


if __name__ == "__main__":
    main()
