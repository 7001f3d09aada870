"""How long one full station call takes against messim on loopback, and how
much of messim's own CPU it costs.

A call is what the station module does for GetUnitInfo and SaveResult: a
fresh pymssql connection with tds_version "7.0" (login), one batch with the
GBK-encoded station texts, the row read back, close (logout). messim's CPU is
read from /proc/<pid>/stat (utime + stime) before and after the calls.

    .venvs/py312/bin/python bench/messim_call.py [--calls N] [--messim PATH]

It serves the demo line (examples/demo-line.toml) on a free port itself
(messim.Messim), its database and request log in a temporary folder.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from pymssql import _mssql

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "scripts"), str(ROOT / "messim" / "python")]
import layout  # noqa: E402
from messim import Messim  # noqa: E402

DEMO_LINE = ROOT / "examples" / "demo-line.toml"

UNIT_INFO = ("\nDECLARE @OutPutxmls nvarchar(4000), @RETURN int ;\n"
             "exec dbo.uspGetUnitInfo %s, %s, %s, %s, @OutPutxmls OUT, @RETURN OUT ;\n"
             "SELECT @OutPutxmls, @RETURN;\n")
SAVE_RESULT = ("\nDECLARE @Msg nvarchar(500), @RETURN int ;\n"
               "exec dbo.uspSaveResult %s, %s, %s, %s, %s, %s, @Msg OUT, @RETURN OUT ;\n"
               "SELECT @Msg, @RETURN;\n")


def cpu_split(pid):
    """The process's (user, system) CPU seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the whole line (utime, stime), in clock ticks.
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    return sum(cpu_split(pid))


def release_messim():
    """The messim program the benches measure by default: MESSIM_BIN, or the
    Release build the demo uses (configured here when it isn't yet, and
    brought up to date at every run). The test build is a Debug build and
    costs several times the CPU per call."""
    if os.environ.get("MESSIM_BIN"):
        return os.environ["MESSIM_BIN"]
    build = layout.optimised_build()
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT / "messim"), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DMESSIM_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--parallel", str(os.cpu_count() or 1), "--target", "messim"],
                   check=True, stdout=subprocess.DEVNULL)
    return str(build / layout.LAYOUT["MESSIM_PROGRAM"])


def demo_line(program, serve_args=()):
    """The demo line's messim (not started yet), the login "station"."""
    return Messim(DEMO_LINE, user="station", program=program, serve_args=serve_args)


def call(port, password, sql, params):
    conn = _mssql.connect(server="127.0.0.1", port=port, user="station", password=password,
                          database="MES", tds_version="7.0")
    try:
        return conn.execute_row(sql, params)
    finally:
        conn.close()


def measure(name, n, port, password, pid, sql, params_for):
    call(port, password, sql, params_for(0))  # warm up
    durations = []
    cpu_before = cpu_seconds(pid)
    wall_before = time.perf_counter()
    for i in range(n):
        t = time.perf_counter()
        call(port, password, sql, params_for(i))
        durations.append(time.perf_counter() - t)
    wall = time.perf_counter() - wall_before
    cpu = cpu_seconds(pid) - cpu_before
    durations.sort()
    ms = [d * 1000 for d in durations]
    print(f"{name}: {n} calls in {wall:.2f} s; per call: median {statistics.median(ms):.2f} ms, "
          f"p90 {ms[int(0.9 * (n - 1))]:.2f} ms, max {ms[-1]:.2f} ms; "
          f"messim CPU {cpu / n * 1000:.3f} ms per call")


def measure_batches(n, port, password, pid, params):
    """Batches on one open connection: the TDS and SQL work without the login."""
    conn = _mssql.connect(server="127.0.0.1", port=port, user="station", password=password,
                          database="MES", tds_version="7.0")
    try:
        conn.execute_row(UNIT_INFO, params)
        cpu_before = cpu_seconds(pid)
        t = time.perf_counter()
        for _ in range(n):
            conn.execute_row(UNIT_INFO, params)
        wall = time.perf_counter() - t
        cpu = cpu_seconds(pid) - cpu_before
    finally:
        conn.close()
    print(f"GetUnitInfo batch on an open connection: {wall / n * 1000:.3f} ms per batch; "
          f"messim CPU {cpu / n * 1000:.3f} ms per batch")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--messim", help="a messim program (default: the Release build, see release_messim)")
    args = parser.parse_args()
    args.messim = args.messim or release_messim()
    station = ("装配".encode("gbk"), "张三".encode("gbk"), "L1".encode("gbk"))
    with demo_line(args.messim) as m:
        port, password, pid = m.port, m.password, m.process.pid
        measure("GetUnitInfo", args.calls, port, password, pid, UNIT_INFO,
                lambda i: ("DEMO0001",) + station)
        # FAIL keeps the unit at its step, so every call records an attempt.
        measure("SaveResult (FAIL, recorded)", args.calls, port, password, pid, SAVE_RESULT,
                lambda i: ("DEMO0002",) + station + ("FAIL", i))
        measure_batches(args.calls * 4, port, password, pid, ("DEMO0001",) + station)
    return 0


if __name__ == "__main__":
    sys.exit(main())
