"""A production line against one messim: N stations as separate processes,
each making full station calls through the real pymssql for a bounded time,
and one logged-in probe connection sending a GetUnitInfo batch every 100 ms.

A full call is what the station module does: a fresh pymssql connection at
TDS 7.0 (the login), the GetUnitInfo batch with the GBK station texts, the
row read back, close. Every station makes one call before the clock starts
(its first login checks the password in full); the rows then count only what
happens inside the window.

    .venvs/py312/bin/python bench/messim_load.py [--rows 1,16,64,200,1000]
        [--seconds 10] [--addresses 1] [--messim PATH]

Per row it prints calls/s, p50/p99/max of a full call, errors, messim's CPU
per call, the clients' CPU per call and their ratio, messim's peak RSS and
the probe's batch p50/p99. A first line gives messim's CPU per batch on one
open connection. Rows larger than the process or file limits allow are cut
to what they allow, and say so. A row whose stations open new connections
nearly as fast as the kernel lets one address connect to one port (see
connection_ceiling) says so on a line of its own: its tail is then the
clients' own search for a local port, not the server's. On a line each
station calls from an address of its own; here they all call from 127.0.0.1,
and --addresses N has them call the server at 127.0.0.1 to 127.0.0.N in turn
(messim then listens on every address), which raises that ceiling N times.
Run by hand; it is not a test.
"""

import argparse
import multiprocessing as mp
import os
import resource
import sys
import threading
import time
from pathlib import Path

from pymssql import _mssql

from messim_call import UNIT_INFO, cpu_seconds, demo_line, release_messim

HERE = Path(__file__).resolve().parent
PARAMS = ("DEMO0001", "装配".encode("gbk"), "张三".encode("gbk"), "L1".encode("gbk"))


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def sysctl(name, default=None):
    try:
        with open(f"/proc/sys/{name.replace('.', '/')}") as f:
            return f.read().split()
    except OSError:
        return default


def connection_ceiling(call_seconds):
    """The new connections per second that one client address can open to
    one server port here before connect() must search for a free local
    port: the even half of the local port range (connect() takes those
    first, leaving the odd ones to bind()), each free again once its last
    connection has closed (`call_seconds` after it opened) and its
    TIME_WAIT may be reused: after net.ipv4.tcp_tw_reuse_delay, 1 s where
    the kernel has no such setting, and on loopback only when tcp_tw_reuse
    allows it (else after the whole TIME_WAIT, 60 s). Past about this rate
    each connect() walks the ports under the kernel's connection-table
    locks, and the stations' CPU grows with it. None off Linux."""
    ports = sysctl("net.ipv4.ip_local_port_range")
    if ports is None:
        return None
    even_ports = (int(ports[1]) - int(ports[0]) + 1) // 2
    reuse = int(sysctl("net.ipv4.tcp_tw_reuse", ["0"])[0])
    delay = int(sysctl("net.ipv4.tcp_tw_reuse_delay", ["1000"])[0]) / 1000 if reuse else 60.0
    return even_ports / (delay + call_seconds)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


class Server:
    """A server on loopback as the calls and rows use one: its process (for
    its CPU), its port and the station's password."""

    def __init__(self, pid, port, password):
        self.pid, self.port, self.password = pid, port, password

    def connect(self, address="127.0.0.1"):
        return _mssql.connect(server=address, port=self.port, user="station", password=self.password,
                              database="MES", tds_version="7.0")


class DemoLine(Server):
    """The demo line's messim (messim.Messim, started here), as the calls and
    rows use a server; `extra` are more options for messim before "serve"."""

    def __init__(self, binary, extra, host="127.0.0.1"):
        line = demo_line(binary, extra)
        line.host = host
        self.messim = line.start()
        super().__init__(self.messim.process.pid, self.messim.port, self.messim.password)

    def stop(self):
        self.messim.stop()


def full_call(m, address="127.0.0.1"):
    conn = m.connect(address)
    try:
        conn.execute_row(UNIT_INFO, PARAMS)
    finally:
        conn.close()


def station(m, address, ready, go, deadline, results):
    """One station process: a warm-up call, then calls until the deadline."""
    errors = 0
    try:
        full_call(m, address)
    except Exception:
        errors += 1
    ready.release()
    go.wait()
    end = deadline.value
    durations = []
    cpu_before = sum(os.times()[:2])
    while time.time() < end:
        t = time.perf_counter()
        try:
            full_call(m, address)
            durations.append(time.perf_counter() - t)
        except Exception:
            errors += 1
    results.put((durations, errors, sum(os.times()[:2]) - cpu_before))


def probe(m, stop, out):
    """One open connection, a batch every 100 ms."""
    conn = m.connect()
    try:
        while not stop.is_set():
            t = time.perf_counter()
            conn.execute_row(UNIT_INFO, PARAMS)
            out.append(time.perf_counter() - t)
            stop.wait(max(0.0, 0.1 - (time.perf_counter() - t)))
    finally:
        conn.close()


def batch_cost(m, n=4000):
    conn = m.connect()
    try:
        conn.execute_row(UNIT_INFO, PARAMS)
        before = cpu_seconds(m.pid)
        t = time.perf_counter()
        for _ in range(n):
            conn.execute_row(UNIT_INFO, PARAMS)
        wall = time.perf_counter() - t
        cpu = cpu_seconds(m.pid) - before
    finally:
        conn.close()
    print(f"GetUnitInfo batch on an open connection: {wall / n * 1000:.3f} ms wall, "
          f"messim CPU {cpu / n * 1000:.3f} ms per batch")


def station_addresses(count):
    """--addresses as the rows take it: the server's loopback addresses the
    stations call in turn, 127.0.0.1 to 127.0.0.count."""
    n = int(count)
    if not 1 <= n <= 254:
        raise argparse.ArgumentTypeError("1 to 254")
    return [f"127.0.0.{i}" for i in range(1, n + 1)]


def row(m, stations, seconds, name="messim", addresses=("127.0.0.1",)):
    """One row against `m`, its CPU labelled with `name` (the server it is),
    station i calling it at addresses[i % len(addresses)]."""
    ctx = mp.get_context("fork")
    ready = ctx.Semaphore(0)
    go = ctx.Event()
    deadline = ctx.Value("d", 0.0)
    results = ctx.Queue()
    procs = [ctx.Process(target=station, args=(m, addresses[i % len(addresses)], ready, go, deadline, results))
             for i in range(stations)]
    for p in procs:
        p.start()
    for _ in procs:
        ready.acquire()
    probe_times, stop = [], threading.Event()
    probe_thread = threading.Thread(target=probe, args=(m, stop, probe_times))
    probe_thread.start()
    cpu_before = cpu_seconds(m.pid)
    deadline.value = time.time() + seconds
    go.set()
    durations, errors, client_cpu = [], 0, 0.0
    for _ in procs:
        d, e, c = results.get()
        durations += d
        errors += e
        client_cpu += c
    messim_cpu = cpu_seconds(m.pid) - cpu_before
    stop.set()
    probe_thread.join()
    for p in procs:
        p.join()
    durations.sort()
    probe_times = sorted(probe_times[1:])
    calls = len(durations)
    ms = lambda v: v * 1000  # noqa: E731
    per_call = lambda v: ms(v / calls) if calls else float("nan")  # noqa: E731
    ratio = messim_cpu / client_cpu if client_cpu else float("nan")
    print(f"{stations:5d} stations: {calls / seconds:8.1f} calls/s  full call p50 {ms(percentile(durations, 0.5)):7.2f} "
          f"p99 {ms(percentile(durations, 0.99)):7.2f} max {ms(durations[-1] if durations else float('nan')):7.2f} ms  "
          f"errors {errors}  {name} CPU {per_call(messim_cpu):.3f} ms/call  clients {per_call(client_cpu):.3f} "
          f"ms/call  ratio {ratio:.3f}  {name} peak RSS {peak_rss_mib(m.pid):.1f} MiB  probe batch p50 "
          f"{ms(percentile(probe_times, 0.5)):.2f} p99 {ms(percentile(probe_times, 0.99)):.2f} ms", flush=True)
    ceiling = connection_ceiling(percentile(durations, 0.5)) if calls else None
    if ceiling:
        ceiling *= min(stations, len(addresses))
    if ceiling and calls / seconds >= 0.9 * ceiling:
        to = "one port" if len(addresses) == 1 else f"{len(addresses)} addresses and one port"
        print(f"      ({calls / seconds:.0f} new connections/s from one address to {to}, "
              f"{calls / seconds / ceiling:.0%} of the {ceiling:.0f}/s the kernel's local ports allow here: "
              f"the stations' connect() searches for a free one, and their CPU sets the tail)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1,16,64,200,1000")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--addresses", type=station_addresses, default="1",
                        help="how many of the server's loopback addresses the stations call in turn, 1 to 254 "
                             "(more than one: messim listens on every address)")
    parser.add_argument("--messim", help="a messim program (default: the Release build, see release_messim)")
    parser.add_argument("--serve-arg", action="append", default=[],
                        help="an option for messim before 'serve', e.g. --serve-arg=--workers=16")
    args = parser.parse_args()
    args.messim = args.messim or release_messim()
    addresses = args.addresses
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    tasks = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    m = DemoLine(args.messim, args.serve_arg, host="127.0.0.1" if len(addresses) == 1 else "0.0.0.0")
    try:
        batch_cost(m)
        for asked in (int(r) for r in args.rows.split(",")):
            stations = asked
            # Each station is a process with a socket; leave room for the probe and this process.
            room = min(tasks if tasks != resource.RLIM_INFINITY else asked, files) - 64
            if stations > room:
                stations = room
                print(f"({asked} stations asked; the limits allow {stations})")
            row(m, stations, args.seconds, addresses=addresses)
    finally:
        m.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
