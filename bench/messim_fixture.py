"""How long a test waits for the `messim` fixture: starting a server from a
scenario file (the database made, the server listening, its address read)
and stopping it (the pipe closed, the process gone), each timed over many
rounds, plus one `state()` read and one `set_fault()`.

    build/station-venv/bin/python bench/messim_fixture.py [--rounds 50] [--scenario FILE]

Run with the interpreter of a venv that has the messim wheel installed (as
scripts/station-kit-test makes it); MESSIM_BIN points it at another binary.
Prints p50, p90 and max in milliseconds. Run by hand; it is not a test.
"""

import argparse
import statistics
import time
from pathlib import Path

from messim import Messim

HERE = Path(__file__).resolve().parent


def timed(action):
    started = time.perf_counter()
    action()
    return (time.perf_counter() - started) * 1000


def report(name, times):
    times = sorted(times)
    p90 = times[int(len(times) * 0.9) - 1] if len(times) >= 10 else times[-1]
    print(f"{name:<12} p50 {statistics.median(times):7.1f} ms   p90 {p90:7.1f} ms   max {times[-1]:7.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--scenario", default=str(HERE.parent / "examples" / "station" / "line.toml"))
    args = parser.parse_args()
    starts, stops, states, faults = [], [], [], []
    for _ in range(args.rounds):
        server = Messim(args.scenario)
        starts.append(timed(server.start))
        states.append(timed(server.state))
        faults.append(timed(lambda: server.set_fault("uspGetUnitInfo", "delay", delay_ms=10)))
        stops.append(timed(server.stop))
    print(f"{args.rounds} rounds from {args.scenario}")
    report("start", starts)
    report("stop", stops)
    report("state()", states)
    report("set_fault()", faults)


if __name__ == "__main__":
    main()
