"""A station program killed while it saves: a process that saves its record
in a loop is stopped with SIGKILL at random moments, again and again, and
info.cfg must hold, every time, either the content of one whole Save or the
content it had before, never nothing and never a part."""

import configparser
import locale
import os
import random
import re
import select
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from support import module_path

ROUNDS = 300
READY_TIMEOUT = 60  # seconds for a child to import the module
LONGEST_PAUSE = 0.03  # seconds between a child's start of saving and its kill
ENCODING = locale.getpreferredencoding(False)

# Big enough that one Save takes many writes, so that kills land in the
# middle of one.
BULK = "[Bulk]\n" + "".join(f"k{i:05} = {'v' * 60}\n" for i in range(2000)) + "\n"
FIRST = BULK + "[Sec]\nproducttype = P\nmrno = M\nopname = start\nslot = S\n"
NAME = re.compile(r"op-(\d+)-(x*)")

SAVER = r"""
import os, sys, time
os.chdir(sys.argv[1])
import p7r_quillorn
print("ready", flush=True)
give_up = time.monotonic() + 120  # the parent kills it long before
for i in range(10**6):
    if time.monotonic() > give_up:
        break
    record = p7r_quillorn.MESInfo()
    record.OPName = "op-%d-%s" % (i, "x" * (i % 97))
    record.Save()
"""


def after_a_save(opname):
    text = ("[DEFAULT]\nproducttype = \nmrno = \nslot = \nopname = \n\n" + BULK
            + f"[Sec]\nproducttype = P\nmrno = M\nopname = {opname}\nslot = S\n\n")
    return text.replace("\n", os.linesep).encode(ENCODING)


def check_whole(data, seed, round_no):
    where = f"(seed {seed}, round {round_no})"
    assert data, f"info.cfg is empty {where}"
    if data == FIRST.encode(ENCODING):
        return
    parser = configparser.ConfigParser()
    try:
        parser.read_string(data.decode(ENCODING))
        opname = parser.get("Sec", "opname")
    except (configparser.Error, UnicodeDecodeError) as e:
        pytest.fail(f"info.cfg is half-written {where}: {e!r}; it ends {data[-80:]!r}")
    match = NAME.fullmatch(opname)
    assert match and len(match[2]) == int(match[1]) % 97, f"opname {opname!r} {where}"
    assert data == after_a_save(opname), f"info.cfg is not one whole Save {where}"


@pytest.mark.skipif(os.name != "posix", reason="needs SIGKILL")
def test_a_saver_killed_at_random_moments_never_leaves_a_broken_file(tmp_path):
    folder = tmp_path / "station"
    folder.mkdir()
    (folder / "info.cfg").write_bytes(FIRST.encode(ENCODING))
    log_path = tmp_path / "saver.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(module_path()))
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    interrupted = 0
    for round_no in range(ROUNDS):
        with open(log_path, "wb") as log:
            child = subprocess.Popen([sys.executable, "-c", SAVER, str(folder)], env=env,
                                     stdout=subprocess.PIPE, stderr=log)
        try:
            ready, _, _ = select.select([child.stdout], [], [], READY_TIMEOUT)
            if not ready or child.stdout.readline() != b"ready\n":
                pytest.fail(f"the saver did not start: {log_path.read_text(errors='replace')}")
            select.select([], [], [], rng.uniform(0, LONGEST_PAUSE))
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=READY_TIMEOUT)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait(timeout=READY_TIMEOUT)
            child.stdout.close()
        assert child.returncode == -signal.SIGKILL, log_path.read_text(errors="replace")
        check_whole((folder / "info.cfg").read_bytes(), seed, round_no)
        # A Save cut short leaves its new file behind; it never takes info.cfg's place.
        leftovers = [p for p in folder.iterdir() if p.name != "info.cfg"]
        assert all(re.fullmatch(r"info\.cfg\.[0-9a-f]{12}\.tmp", p.name) for p in leftovers), leftovers
        interrupted += bool(leftovers)
        for p in leftovers:
            p.unlink()
    print(f"{ROUNDS} kills (seed {seed}), {interrupted} in the middle of a Save")
