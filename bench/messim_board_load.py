"""What the line board costs the stations: the load bench's stations (full
pymssql calls, each its own process) against one messim, once without a board
and once serving the board with three boards open, and a line that writes a
result every 50 ms so that the boards have events to follow.

A board open is what the page does: /state.json once, then /events, read as
they come. Each board reader notes every event's age on arrival (now minus
the event's sent_ms, and for a result now minus the result's own time).

    .venvs/py312/bin/python bench/messim_board_load.py [--stations 200]
        [--seconds 20] [--boards 3] [--rounds 2] [--messim PATH]

Per run it prints the stations' calls/s and full-call p50/p99, the probe's
batch p99, messim's RSS at the start and end of the window and its peak, and
with boards the events received and the oldest on arrival. The runs alternate
(without, with, without, with, ...) so that a drift of the machine shows in
both. Run by hand; it is not a test.
"""

import argparse
import json
import multiprocessing as mp
import os
import re
import sys
import threading
import time
import urllib.request
from datetime import datetime
from pathlib import Path

from messim_call import SAVE_RESULT, release_messim
from messim_load import DemoLine, percentile, probe, station
from messim.server import next_line

HERE = Path(__file__).resolve().parent


def rss_mib(pid, field="VmRSS:"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return float("nan")


class Line(DemoLine):
    """The demo line's messim, with the board when asked: its address read
    from serve's second line."""

    def __init__(self, binary, board):
        super().__init__(binary, ["--board", "127.0.0.1:0"] if board else [])
        self.board_url = None
        if board:
            line = next_line(self.messim.process, 30)
            self.board_url = re.match(r"messim board on (\S+)", line).group(1)


def line_writer(m, stop, written):
    """A FAIL for DEMO0001 every 50 ms: a result and a unit's change each time, and the unit stays put."""
    conn = m.connect()
    try:
        while not stop.is_set():
            conn.execute_row(SAVE_RESULT, ("DEMO0001", "装配".encode("gbk"), "张三".encode("gbk"),
                                           "L1".encode("gbk"), "FAIL", 7))
            written.append(time.time())
            stop.wait(0.05)
    finally:
        conn.close()


class BoardReader(threading.Thread):
    """One open board: the state document, then the event stream."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.events, self.oldest_s, self.oldest_result_s, self.problem = url, 0, 0.0, 0.0, None

    def run(self):
        try:
            with urllib.request.urlopen(self.url + "state.json", timeout=30) as r:
                json.loads(r.read())
            with urllib.request.urlopen(self.url + "events", timeout=60) as stream:
                for raw in stream:
                    if not raw.startswith(b"data: "):
                        continue
                    now = time.time()
                    event = json.loads(raw[6:])
                    self.events += 1
                    self.oldest_s = max(self.oldest_s, now - event["sent_ms"] / 1000)
                    if event["type"] == "result":
                        at = datetime.fromisoformat(event["result"]["at"].replace("Z", "+00:00")).timestamp()
                        self.oldest_result_s = max(self.oldest_result_s, now - at)
        except Exception as e:  # the stream ends when messim stops
            self.problem = e


def run(binary, stations, seconds, boards):
    m = Line(binary, boards > 0)
    try:
        readers = [BoardReader(m.board_url) for _ in range(boards)]
        for r in readers:
            r.start()
        ctx = mp.get_context("fork")
        ready, go, deadline, results = ctx.Semaphore(0), ctx.Event(), ctx.Value("d", 0.0), ctx.Queue()
        procs = [ctx.Process(target=station, args=(m, "127.0.0.1", ready, go, deadline, results))
                 for _ in range(stations)]
        for p in procs:
            p.start()
        for _ in procs:
            ready.acquire()
        stop, probe_times, written = threading.Event(), [], []
        helpers = [threading.Thread(target=probe, args=(m, stop, probe_times)),
                   threading.Thread(target=line_writer, args=(m, stop, written))]
        for h in helpers:
            h.start()
        rss_start = rss_mib(m.pid)
        deadline.value = time.time() + seconds
        go.set()
        durations, errors = [], 0
        for _ in procs:
            d, e, _ = results.get()
            durations += d
            errors += e
        rss_end = rss_mib(m.pid)
        stop.set()
        for h in helpers:
            h.join()
        for p in procs:
            p.join()
        time.sleep(0.5)  # the last events
        durations.sort()
        probe_times = sorted(probe_times[1:])
        ms = lambda v: v * 1000  # noqa: E731
        out = (f"{'with ' + str(boards) + ' boards' if boards else 'without a board':>16}: "
               f"{len(durations) / seconds:7.1f} calls/s  full call p50 {ms(percentile(durations, 0.5)):6.2f} "
               f"p99 {ms(percentile(durations, 0.99)):6.2f} ms  errors {errors}  probe batch p99 "
               f"{ms(percentile(probe_times, 0.99)):5.2f} ms  results written {len(written)}  messim RSS "
               f"{rss_start:.1f} -> {rss_end:.1f} MiB (peak {rss_mib(m.pid, 'VmHWM:'):.1f})")
        if boards:
            out += (f"  events per board {min(r.events for r in readers)}..{max(r.events for r in readers)}, "
                    f"oldest on arrival {max(r.oldest_s for r in readers) * 1000:.0f} ms "
                    f"(a result's, from its write: {max(r.oldest_result_s for r in readers) * 1000:.0f} ms)")
        print(out, flush=True)
        return percentile(durations, 0.99)
    finally:
        m.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--boards", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--messim", help="a messim program (default: the Release build, see release_messim)")
    args = parser.parse_args()
    args.messim = args.messim or release_messim()
    without, with_boards = [], []
    for _ in range(args.rounds):
        without.append(run(args.messim, args.stations, args.seconds, 0))
        with_boards.append(run(args.messim, args.stations, args.seconds, args.boards))
    a, b = sorted(without)[len(without) // 2], sorted(with_boards)[len(with_boards) // 2]
    print(f"stations' full-call p99, median of the rounds: {a * 1000:.2f} ms without, {b * 1000:.2f} ms with "
          f"{args.boards} boards ({(b / a - 1) * 100:+.1f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
