"""messim under hostile, pooled and long-held clients, with a station alongside.

Each attack runs for a while against one messim (started with the package's
`Messim` on the demo line) while a normal station calls alongside it: a fresh
pymssql `_mssql` connection at TDS 7.0 per call, the station's GetUnitInfo
batch, as the station module does. For each attack it prints the station's
p50/p99 latency and errors, what the attack itself saw, and messim's RSS
before, during (peak) and after; at the end, whether messim is still up.

    .venvs/py312/bin/python bench/messim_hostile.py [--seconds S] [--only NAME ...]

Attacks (names for --only):
  nesting     select f(f(...1)) 60 000 deep, four clients in a loop
  hold        BEGIN TRAN, a SaveResult, the transaction held open; another
              unit's SaveResult alongside, then the held unit's own under
              SET LOCK_TIMEOUT 500
  flood       1000 wrong-password logins at once from 127.0.0.2 (the station
              on 127.0.0.1), and first-time logins of new users meanwhile
  flood1500   the same with 1500
  params      sp_executesql with 10 000 and 20 000 bound parameters, four
              clients
  reset       mssql-python's pool: SET IMPLICIT_TRANSACTIONS ON, close, then
              a SaveResult on the reused connection; results lost counted
  prepare     2000 sp_prepare of 200 000 characters on one connection
  oversized   a 2 MB batch from pytds; whether the driver shows messim's error

Run it by hand: it takes a few minutes and loads the machine.
"""

import argparse
import asyncio
import multiprocessing
import os
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "messim" / "python"))
sys.path.insert(0, str(ROOT / "messim" / "tests" / "e2e"))

import raw_tds  # noqa: E402
from messim.server import Messim  # noqa: E402
from raw_tds import error_numbers, literal, login7, p_int, p_nvarchar, rpc  # noqa: E402
from messim_call import SAVE_RESULT, UNIT_INFO, release_messim  # noqa: E402

STEP, EMPLOYEE, LINE = "装配".encode("gbk"), "张三".encode("gbk"), "L1".encode("gbk")


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


# ---- the station alongside ---------------------------------------------------

def station_calls(port, user, password, interval, stopping, out):
    """The station: GetUnitInfo as the station module calls it, every
    `interval` seconds until `stopping` is set; puts (durations, errors,
    error texts) on `out`. A process of its own, so that the attack's Python
    threads never hold it up."""
    from pymssql import _mssql
    sql = UNIT_INFO % tuple(literal(v) for v in ("DEMO0001", STEP, EMPLOYEE, LINE))
    durations, errors, texts = [], 0, set()
    while not stopping.is_set():
        t = time.perf_counter()
        try:
            conn = _mssql.connect(server="127.0.0.1", port=port, user=user, password=password, database="MES",
                                  tds_version="7.0")
            try:
                conn.execute_row(sql)
            finally:
                conn.close()
            durations.append(time.perf_counter() - t)
        except Exception as e:  # noqa: BLE001 - counted and shown
            errors += 1
            texts.add(str(e)[:120])
        stopping.wait(max(0.0, interval - (time.perf_counter() - t)))
    out.put((durations, errors, texts))


class Station:
    def __init__(self, m, interval=0.02):
        context = multiprocessing.get_context("spawn")
        self.stopping, self.out = context.Event(), context.Queue()
        self.process = context.Process(target=station_calls,
                                       args=(m.port, m.user, m.password, interval, self.stopping, self.out))
        self.durations, self.errors, self.error_texts = [], 0, set()

    def start(self):
        self.process.start()

    def stop(self):
        self.stopping.set()
        self.durations, self.errors, self.error_texts = self.out.get(timeout=120)
        self.process.join()


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


class RssWatch(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak = pid, 0.0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            try:
                self.peak = max(self.peak, rss_mb(self.pid))
            except OSError:
                return
            self.stopping.wait(0.1)

    def stop(self):
        self.stopping.set()
        self.join()


def run_attack(m, name, attack, seconds):
    pid = m.process.pid
    before = rss_mb(pid)
    station, watch = Station(m), RssWatch(pid)
    station.start()
    watch.start()
    time.sleep(0.5)
    started = time.perf_counter()
    try:
        outcome = attack(m, seconds)
    except Exception as e:  # noqa: BLE001 - reported, the next attack runs
        outcome = f"attack failed: {e!r}"
    took = time.perf_counter() - started
    time.sleep(0.5)
    station.stop()
    watch.stop()
    time.sleep(1.0)
    after = rss_mb(pid)
    alive = m.process.poll() is None
    ms = [d * 1000 for d in station.durations]
    print(f"{name:10s} {took:6.1f}s  station: {len(ms):5d} calls p50 {percentile(ms, 50):7.1f} ms "
          f"p99 {percentile(ms, 99):7.1f} ms max {max(ms, default=float('nan')):7.1f} ms errors {station.errors}  "
          f"rss {before:6.1f} -> peak {watch.peak:6.1f} -> {after:6.1f} MB  "
          f"{'up' if alive else 'DOWN'}", flush=True)
    for text in sorted(station.error_texts):
        print(f"{'':10s} station error: {text}")
    print(f"{'':10s} {outcome}", flush=True)
    return alive


# ---- the attacks ---------------------------------------------------------------

def attack_nesting(m, seconds):
    from pymssql import _mssql
    deep = "select " + "f(" * 60000 + "1" + ")" * 60000
    counts = {"sent": 0, "191": 0, "other": 0}
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client():
        conn = _mssql.connect(server="127.0.0.1", port=m.port, user=m.user, password=m.password,
                              database="MES")
        try:
            while time.monotonic() < end:
                try:
                    conn.execute_non_query(deep)
                    kind = "other"
                except _mssql.MssqlDatabaseException as e:
                    kind = "191" if e.number == 191 else "other"
                with lock:
                    counts["sent"] += 1
                    counts[kind] += 1
        finally:
            conn.close()

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return (f"{counts['sent']} batches 60 000 deep ({len(deep)} characters): {counts['191']} answered 191 "
            f"on a connection that stayed, {counts['other']} otherwise")


def attack_hold(m, seconds):
    from pymssql import _mssql

    def connect():
        return _mssql.connect(server="127.0.0.1", port=m.port, user=m.user, password=m.password,
                              database="MES", tds_version="7.0")
    holder = connect()
    holder.execute_non_query("BEGIN TRAN")
    holder.execute_row(SAVE_RESULT % tuple(literal(v) for v in ("DEMO0002", STEP, EMPLOYEE, LINE, "FAIL", 1)))
    saves, failures, texts = [], 0, set()
    end = time.monotonic() + seconds
    other = SAVE_RESULT % tuple(literal(v) for v in ("DEMO0003", STEP, EMPLOYEE, LINE, "FAIL", 1))
    while time.monotonic() < end:
        t = time.perf_counter()
        try:
            conn = connect()
            try:
                conn.execute_row(other)
            finally:
                conn.close()
            saves.append((time.perf_counter() - t) * 1000)
        except Exception as e:  # noqa: BLE001
            failures += 1
            texts.add(str(e)[:100])
        time.sleep(0.2)
    # The held unit's own SaveResult waits; with SET LOCK_TIMEOUT 500 it gets 1222.
    same = SAVE_RESULT % tuple(literal(v) for v in ("DEMO0002", STEP, EMPLOYEE, LINE, "FAIL", 1))
    waited, outcome = float("nan"), "saved"
    conn = connect()
    try:
        conn.execute_non_query("SET LOCK_TIMEOUT 500")
        t = time.perf_counter()
        try:
            conn.execute_row(same)
        except Exception as e:  # noqa: BLE001
            outcome = str(getattr(e, "number", e))
        waited = (time.perf_counter() - t) * 1000
    finally:
        conn.close()
    holder.execute_non_query("ROLLBACK")
    holder.close()
    return (f"write transaction held {seconds:.0f}s; another unit's SaveResult: {len(saves)} ok "
            f"(p50 {percentile(saves, 50):.1f} ms, max {max(saves, default=float('nan')):.1f} ms), "
            f"{failures} failed {sorted(texts)}; the held unit's SaveResult under SET LOCK_TIMEOUT 500: "
            f"{outcome} after {waited:.0f} ms")


def attack_flood(m, seconds, count=1000):
    from pymssql import _mssql
    fresh = []
    for i in range(5):
        user, password = f"fresh{i}", f"pw-{os.getpid()}-{i}"
        m.run("login", "add", "--", user, env={"MESSIM_PASSWORD": password})
        fresh.append((user, password))
    wrong = login7(m.user, "not-the-password", "MES")

    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", m.port, local_addr=("127.0.0.2", 0))
        except OSError:
            return "connect failed"
        try:
            writer.write(wrong)
            await writer.drain()
            got = await asyncio.wait_for(reader.read(), timeout=seconds + 30)
            numbers = error_numbers(got[8:]) if len(got) > 8 else []
            return str(numbers[0]) if numbers else ("closed silently" if not got else "answered without an error")
        except (asyncio.TimeoutError, OSError):
            return "no answer"
        finally:
            writer.close()

    async def flood():
        return await asyncio.gather(*(one() for _ in range(count)))

    firsts = []

    def first_logins():
        time.sleep(0.3)
        for user, password in fresh:
            t = time.perf_counter()
            try:
                conn = _mssql.connect(server="127.0.0.1", port=m.port, user=user, password=password,
                                      database="MES", tds_version="7.0")
                conn.close()
                firsts.append(f"{(time.perf_counter() - t) * 1000:.0f}")
            except Exception as e:  # noqa: BLE001
                firsts.append(f"failed ({str(e)[:60]})")
    probe = threading.Thread(target=first_logins)
    probe.start()
    started = time.perf_counter()
    outcomes = asyncio.run(flood())
    took = time.perf_counter() - started
    probe.join()
    tally = {k: outcomes.count(k) for k in sorted(set(outcomes))}
    return (f"{count} wrong-password logins from 127.0.0.2 in {took:.1f}s: {tally}; "
            f"first-time logins from 127.0.0.1 meanwhile (ms): {', '.join(firsts)}")


def attack_params(m, seconds):
    report = []
    for n in (10000, 20000):
        declarations = ", ".join(f"@p{i} int" for i in range(n))
        packets = rpc(10, p_nvarchar("", "select 1"), p_nvarchar("", declarations),
                      *(p_int(f"@p{i}", i) for i in range(n)))
        durations, errors = [], []
        lock = threading.Lock()
        end = time.monotonic() + seconds / 2

        def client():
            raw = raw_tds.Connection(m.port, m.user, m.password)
            try:
                while time.monotonic() < end:
                    t = time.perf_counter()
                    reply = raw.call(packets)
                    with lock:
                        durations.append((time.perf_counter() - t) * 1000)
                        errors.extend(error_numbers(reply or b""))
            finally:
                raw.close()
        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        report.append(f"{n} parameters ({len(packets) // 1024} KB): {len(durations)} calls, "
                      f"p50 {percentile(durations, 50):.0f} ms max {max(durations, default=float('nan')):.0f} ms, "
                      f"errors {sorted(set(errors))}")
    return "; ".join(report)


def attack_reset(m, seconds):
    try:
        import mssql_python
    except ImportError:
        return "skipped: mssql-python is not installed"
    dsn = (f"SERVER=127.0.0.1,{m.port};UID={m.user};PWD={m.password};DATABASE=MES;Encrypt=no")
    serial = "DEMO0004"
    before = len(m.results(serial))
    sql = SAVE_RESULT % tuple(literal(v) for v in (serial, STEP, EMPLOYEE, LINE, "FAIL", 1))
    trancounts = []
    rounds = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rounds += 1
        first = mssql_python.connect(dsn, autocommit=True)
        first.cursor().execute("SET IMPLICIT_TRANSACTIONS ON")
        first.close()  # back to the pool
        second = mssql_python.connect(dsn, autocommit=True)
        cursor = second.cursor()
        cursor.execute("select @@TRANCOUNT")
        trancounts.append(cursor.fetchone()[0])
        cursor.execute(sql)
        while cursor.nextset():
            pass
        second.close()
    time.sleep(0.5)
    recorded = len(m.results(serial)) - before
    return (f"{rounds} pooled reuses after SET IMPLICIT_TRANSACTIONS ON: @@TRANCOUNT on the reused "
            f"connection {sorted(set(trancounts))}, SaveResults recorded {recorded} of {rounds} "
            f"({rounds - recorded} lost)")


def attack_prepare(m, seconds, count=2000, size=200000):
    raw = raw_tds.Connection(m.port, m.user, m.password)
    statement = "select N'" + "x" * (size - 10) + "'"
    packets = rpc(11, p_int("@handle", None, output=True), p_nvarchar("", ""), p_nvarchar("", statement),
                  p_int("", 1))
    kept, refused = 0, {}
    started = time.perf_counter()
    for _ in range(count):
        reply = raw.call(packets)
        if reply is None:
            refused["closed"] = refused.get("closed", 0) + 1
            break
        errors = error_numbers(reply)
        if errors:
            refused[errors[0]] = refused.get(errors[0], 0) + 1
        else:
            kept += 1
    took = time.perf_counter() - started
    peak = rss_mb(m.process.pid)
    raw.close()
    return (f"{count} sp_prepare of {size} characters in {took:.1f}s: {kept} kept, refused {refused}; "
            f"rss {peak:.1f} MB before the connection closed")


def attack_oversized(m, seconds):
    import pytds
    shown = set()
    rounds = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rounds += 1
        with pytds.connect(dsn="127.0.0.1", port=m.port, user=m.user, password=m.password, database="MES",
                           autocommit=True, timeout=60) as conn:
            try:
                conn.cursor().execute("select '" + "x" * (1024 * 1024) + "'")
                shown.add("no error")
            except Exception as e:  # noqa: BLE001
                shown.add(f"{type(e).__name__}: {str(e)[:90]}")
    return f"{rounds} batches of 2 MB from pytds; the driver showed: {sorted(shown)}"


ATTACKS = {
    "nesting": attack_nesting,
    "hold": attack_hold,
    "flood": attack_flood,
    "flood1500": lambda m, seconds: attack_flood(m, seconds, count=1500),
    "params": attack_params,
    "reset": attack_reset,
    "prepare": attack_prepare,
    "oversized": attack_oversized,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10, help="how long each timed attack lasts")
    parser.add_argument("--only", nargs="*", choices=sorted(ATTACKS), help="run only these attacks")
    args = parser.parse_args()
    with Messim(ROOT / "examples" / "demo-line.toml", program=release_messim()) as m:
        pid = m.process.pid
        print(f"messim pid {pid} on port {m.port}, rss {rss_mb(pid):.1f} MB at start", flush=True)
        start_rss = rss_mb(pid)
        for name in args.only or ATTACKS:
            if not run_attack(m, name, ATTACKS[name], args.seconds):
                print("messim is down: the remaining attacks are not run")
                return 1
        quiet = Station(m)
        quiet.start()
        time.sleep(3)
        quiet.stop()
        ms = [d * 1000 for d in quiet.durations]
        print(f"after all: station p50 {percentile(ms, 50):.1f} ms p99 {percentile(ms, 99):.1f} ms, "
              f"rss {start_rss:.1f} MB at start, {rss_mb(pid):.1f} MB now", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
