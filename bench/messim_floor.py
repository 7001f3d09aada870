"""messim's CPU per full station call set against the least any server can
spend on that exchange here.

It records messim's answers to one full call (through a relay between
pymssql and messim), builds bench/tds_replay.cpp, which answers each request
with the next recorded answer and does nothing else, and then runs the same
stations against each server in turn: messim, the replay, messim, the
replay. Per run it prints calls/s, the server's CPU per call (user and
system), the clients' CPU per call and the ratio of the two. With --rows,
it then runs bench/messim_load.py's rows (stations for 10 s with the probe
beside them) against the replay, for the latency the machine itself sets,
its stations calling the replay at --addresses loopback addresses in turn,
as messim_load.py's do.

    .venvs/py312/bin/python bench/messim_floor.py [--stations 1,16,64,200]
        [--calls 16000] [--rows 200,200] [--addresses 1] [--messim PATH]

Run by hand; it is not a test.
"""

import argparse
import multiprocessing as mp
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import messim_load
from messim_call import cpu_split, release_messim
from messim_load import HERE, DemoLine, Server, full_call


def record_answers(m):
    """messim's answers to one full call, in order, each with the type of the
    request it answers, as a relay sees them."""
    listener = socket.create_server(("127.0.0.1", 0))
    answers = []

    def relay():
        client, _ = listener.accept()
        server = socket.create_connection(("127.0.0.1", m.port))
        while True:
            request = client.recv(65536)
            if not request:
                break
            server.sendall(request)
            # One answer per request message; an answer ends with a packet
            # whose status has the end-of-message bit.
            answer = b""
            while True:
                answer += server.recv(65536)
                at, done = 0, False
                while len(answer) - at >= 8:
                    length = struct.unpack(">H", answer[at + 2:at + 4])[0]
                    if len(answer) - at < length:
                        break
                    done = bool(answer[at + 1] & 1)
                    at += length
                if done and at == len(answer):
                    break
            answers.append((request[0], answer))
            client.sendall(answer)
        client.close()
        server.close()

    t = threading.Thread(target=relay)
    t.start()
    full_call(Server(None, listener.getsockname()[1], m.password))
    t.join()
    listener.close()
    return answers


def answers_bytes(answers):
    """The answers as tds_replay reads them."""
    return b"".join(struct.pack("<BI", kind, len(a)) + a for kind, a in answers)


def build_replay(folder):
    binary = folder / "tds_replay"
    subprocess.run(["c++", "-O2", "-std=c++20", "-o", str(binary), str(HERE / "tds_replay.cpp")], check=True)
    return binary


def stations_run(server, stations, calls):
    def one(q):
        before = os.times()
        for _ in range(calls // stations):
            full_call(server)
        after = os.times()
        q.put((after.user - before.user) + (after.system - before.system))

    ctx = mp.get_context("fork")
    q = ctx.Queue()
    user0, sys0 = cpu_split(server.pid)
    t = time.perf_counter()
    procs = [ctx.Process(target=one, args=(q,)) for _ in range(stations)]
    for p in procs:
        p.start()
    client = sum(q.get() for _ in procs)
    for p in procs:
        p.join()
    wall = time.perf_counter() - t
    user1, sys1 = cpu_split(server.pid)
    n = (calls // stations) * stations
    return n / wall, (user1 - user0) / n * 1000, (sys1 - sys0) / n * 1000, client / n * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stations", default="1,16,64,200")
    parser.add_argument("--calls", type=int, default=16000)
    parser.add_argument("--rows", default="", help="messim_load.py rows to run against the replay, e.g. 200,200")
    parser.add_argument("--addresses", type=messim_load.station_addresses, default="1",
                        help="how many loopback addresses the rows' stations call in turn, as in messim_load.py")
    parser.add_argument("--messim", help="a messim program (default: the Release build, see release_messim)")
    args = parser.parse_args()
    args.messim = args.messim or release_messim()
    addresses = args.addresses
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        m = DemoLine(args.messim, [])
        try:
            answers = record_answers(m)
            full_call(m)  # the password is now recognised from memory
            answers_file = folder / "answers"
            answers_file.write_bytes(answers_bytes(answers))
            listen_any = ["any"] if len(addresses) > 1 else []
            replay = subprocess.Popen([str(build_replay(folder)), str(answers_file), *listen_any],
                                      stdout=subprocess.PIPE)
            try:
                replay_server = Server(replay.pid, int(replay.stdout.readline().split()[-1]), m.password)
                full_call(replay_server)
                print(f"{len(answers)} answers per call, {sum(len(a) for _, a in answers)} bytes")
                for stations in map(int, args.stations.split(",")):
                    for _ in range(2):
                        for name, server in (("messim", m), ("replay", replay_server)):
                            rate, user, system, client = stations_run(server, stations, args.calls)
                            print(f"{stations:4d} stations  {name:6s} {rate:8.0f} calls/s  server user {user:.3f} "
                                  f"system {system:.3f} ms/call  clients {client:.3f} ms/call  ratio "
                                  f"{(user + system) / client:.3f}", flush=True)
                for stations in (int(r) for r in args.rows.split(",") if r):
                    print("replay:", end=" ")
                    messim_load.row(replay_server, stations, 10, name="replay", addresses=addresses)
            finally:
                replay.kill()
                replay.wait()
        finally:
            m.stop()


if __name__ == "__main__":
    sys.exit(main())
