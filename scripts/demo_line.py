"""The demo's run of the line, for scripts/demo: makes a fresh database of
the demo line (examples/demo-line.toml) in FOLDER/mes.sqlite3, serves it
(messim.Messim), runs examples/station_demo.py at each step of its route for its active units,
stops messim and shows the units' new state, then one line: how many units
went through the line, passed, failed and were skipped.

    python scripts/demo_line.py --messim PATH --module-build DIR --folder FOLDER

The station login's password is $QLN_MES_PASSWORD, or one made for this run;
it is never printed. Exit status 1 when a station call failed.
"""

import argparse
import os
import secrets
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SCENARIO = ROOT / "examples" / "demo-line.toml"
STATION = ROOT / "examples" / "station_demo.py"
sys.path[:0] = [str(ROOT / "messim" / "python")]
from messim import Messim  # noqa: E402


def say(text):
    print(f"\n== {text}", flush=True)


def fresh(folder):
    """Only what an earlier run left: the folder may be one of the user's own."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("mes.sqlite3", "mes.sqlite3-wal", "mes.sqlite3-shm", "mes.sqlite3.crt", "mes.sqlite3.key",
                 "messim.log"):
        (folder / name).unlink(missing_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messim", required=True, help="the messim binary")
    parser.add_argument("--module-build", required=True, help="the folder holding the built p7r_quillorn")
    parser.add_argument("--folder", required=True, type=Path, help="where the database and messim's log go")
    args = parser.parse_args()
    fresh(args.folder)

    db = args.folder / "mes.sqlite3"
    # The scenario names QLN_MES_PASSWORD as the station login's.
    password = os.environ.get("QLN_MES_PASSWORD") or secrets.token_urlsafe(18)
    mes = Messim(database=db, in_place=True, user="station", password=password, program=args.messim,
                 log_path=args.folder / "messim.log", certificate=(f"{db}.crt", f"{db}.key"))
    say(f"a fresh demo database in {db}")
    mes.run("init", "--scenario", str(SCENARIO), env={"QLN_MES_PASSWORD": password})
    status = 0
    with mes:
        state = mes.state("products", "units")
        steps = state["products"][0]["steps"]
        units = [u["serial"] for u in state["units"] if u["state"] == "active"]
        left = {u["serial"]: u["state"] for u in state["units"] if u["state"] != "active"}
        if not steps or len(units) < 2:
            print("could not read the demo route or its units from messim", file=sys.stderr)
            return 1
        for serial, why in left.items():
            print(f"{serial}: not tested, it is {why}")
        say(f"messim is serving on {mes.server} (its request log: {mes.log_path})")
        env = dict(os.environ, QLN_MES_PASSWORD=mes.password, PYTHONIOENCODING="utf-8",
                   PYTHONPATH=os.pathsep.join([args.module_build, str(ROOT / "wxtools")]))

        def station(step, *serials, fail=()):
            command = [sys.executable, str(STATION), "--server", mes.server, "--user", mes.user,
                       "--database", mes.database, "--procedure", step]
            for serial in fail:
                command += ["--fail", serial]
            return subprocess.run(command + list(serials), env=env).returncode

        for step in steps:
            say(f"the station at step {step}, units {' '.join(units)}")
            if step == steps[0]:
                # The second unit fails here once and stays; its retest passes.
                status |= station(step, *units, fail=[units[1]])
                say(f"the station at step {step} retests {units[1]}")
                status |= station(step, units[1])
            else:
                status |= station(step, *units)
        after = mes.state("units", "results")

    say("the units' new state")
    print(mes.run("show"), end="")
    finished = sum(1 for u in after["units"] if u["serial"] in units and u["state"] == "finished")
    tested = {r["serial"] for r in after["results"]}
    verdicts = [r["verdict"] for r in after["results"]]
    skipped = len(after["units"]) - len(tested)
    print(f"\n{len(after['units'])} units: {len(tested)} went through the line, {finished} passed, "
          f"{len(tested) - finished} failed, {skipped} skipped; {len(verdicts)} station tests: "
          f"{verdicts.count('PASS')} PASS, {verdicts.count('FAIL')} FAIL")
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
