"""Makes docs/board.png: the line board of a busy line at 1366×768.

A line of two products with units at every step, some on hold and some
finished; a station at every step (each a process of its own, as on a real
line) that looks units up and saves the results of those due there, a few of
them FAILs, at a pace that rises and falls; one more station that logged in once and has been silent since;
a delay fault in play. After a minute and a half of that, headless Chromium
(Debian's, through Debian's chromedriver) takes the picture.

    .venvs/py312/bin/python docs/board_screenshot.py [--messim PATH] [--seconds 90]
"""

import argparse
import math
import multiprocessing as mp
import os
import random
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from pymssql import _mssql

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "bench"))
from messim_call import SAVE_RESULT, UNIT_INFO  # noqa: E402  (the station's two batches)
PCBA_STEPS = ["贴片", "回流焊", "光学检测", "在线测试", "老化", "终检"]
PHONE_STEPS = ["装配", "功能测试", "包装"]
EMPLOYEES = ["张三", "李四", "王五", "赵六", "陈静", "刘洋"]


def scenario(password_env):
    lines = ['[[products]]', 'code = "PCBA-7"', 'name = "主板 PCBA-7"',
             'steps = [' + ", ".join(f'"{s}"' for s in PCBA_STEPS) + ']', '',
             '[[products]]', 'code = "PH-2"', 'name = "整机 PH-2"',
             'steps = [' + ", ".join(f'"{s}"' for s in PHONE_STEPS) + ']', '']
    n = 0
    for product, steps, per_step in (("PCBA-7", PCBA_STEPS, (60, 30, 24, 18, 12, 8)), ("PH-2", PHONE_STEPS, (50, 16, 10))):
        for step, count in zip(steps, per_step):
            for _ in range(count):
                n += 1
                lines += ['[[units]]', f'serial = "SN{n:05d}"', f'product = "{product}"', 'work_order = "MR-2412"',
                          f'step = "{step}"', '']
        for state, count in (("on hold", 3), ("finished", 12)):
            for _ in range(count):
                n += 1
                lines += ['[[units]]', f'serial = "SN{n:05d}"', f'product = "{product}"', 'work_order = "MR-2412"',
                          f'state = "{state}"', '']
    lines += ['[[logins]]', 'user = "station"', f'password_env = "{password_env}"', '']
    return "\n".join(lines)


def station(port, password, name, step, serials, seconds, seed):
    """A station program at one step: it looks units up until one is due
    there, then saves its result; FAILs now and then."""
    rnd = random.Random(seed)
    start = time.time()
    while time.time() - start < seconds:
        conn = _mssql.connect(server="127.0.0.1", port=port, user="station", password=password, database="MES",
                              tds_version="7.0", appname=name)
        saved = False
        try:
            serial = rnd.choice(serials)
            code = conn.execute_row(UNIT_INFO, (serial, step.encode("gbk"), b"", b"L1"))[1]
            if code == 0:
                fail = rnd.random() < 0.12
                conn.execute_row(SAVE_RESULT, (serial, step.encode("gbk"), rnd.choice(EMPLOYEES).encode("gbk"),
                                               b"L1", "FAIL" if fail else "PASS",
                                               rnd.choice((17, 23, 41)) if fail else None))
                saved = True
        finally:
            conn.close()
        # The line's pace rises and falls over the minute.
        t = time.time() - start
        time.sleep((rnd.uniform(1.5, 3.5) if saved else 0.05) / (1.2 + math.sin(t / 9.0)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messim", default=os.environ.get(
        "MESSIM_BIN", str(HERE.parent / "build" / "messim" / "src" / "cli" / "messim")))
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("--output", default=str(HERE / "board.png"))
    args = parser.parse_args()
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        password = secrets.token_urlsafe(12)
        env = dict(os.environ, BOARD_SHOT_PASSWORD=password, SE_OFFLINE="true")
        (folder / "line.toml").write_text(scenario("BOARD_SHOT_PASSWORD"), encoding="utf-8")
        db = str(folder / "mes.db")
        subprocess.run([args.messim, "--db", db, "init", "--scenario", str(folder / "line.toml")], env=env,
                       check=True, capture_output=True, timeout=60)
        log = open(folder / "messim.log", "wb")
        server = subprocess.Popen([args.messim, "--db", db, "--port", "0", "serve", "--board", "127.0.0.1:0"],
                                  stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, env=env)
        try:
            port = int(re.search(r":(\d+)$", server.stdout.readline().decode().strip()).group(1))
            url = re.search(r"(http://\S+/)", server.stdout.readline().decode()).group(1)
            subprocess.run([args.messim, "--db", db, "fault", "set", "uspGetUnitInfo", "delay", "--ms", "5"],
                           check=True, capture_output=True, timeout=60)
            silent = _mssql.connect(server="127.0.0.1", port=port, user="station", password=password,
                                    database="MES", tds_version="7.0", appname="AOI-3")
            silent.execute_row(UNIT_INFO, ("SN00001", b"", b"", b"L1"))
            pcba = [f"SN{n:05d}" for n in range(1, 168)]
            phone = [f"SN{n:05d}" for n in range(168, 259)]
            ctx = mp.get_context("fork")
            stations = [ctx.Process(target=station, args=(port, password, f"PCBA-{i + 1}", step, pcba, args.seconds + 5, i))
                        for i, step in enumerate(PCBA_STEPS)]
            stations += [ctx.Process(target=station, args=(port, password, f"PH-{i + 1}", step, phone,
                                                           args.seconds + 5, 10 + i))
                         for i, step in enumerate(PHONE_STEPS)]
            options = Options()
            options.binary_location = "/usr/bin/chromium"
            for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--lang=zh-CN"):
                options.add_argument(a)
            driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
            try:
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                       {"width": 1366, "height": 768, "deviceScaleFactor": 1, "mobile": False})
                driver.get(url + "?silent=20")
                for p in stations:
                    p.start()
                # The picture while the line runs; the stations go on a little longer.
                time.sleep(args.seconds)
                driver.find_element("id", "serial").send_keys("SN00003")
                driver.save_screenshot(args.output)
                for p in stations:
                    p.join()
            finally:
                driver.quit()
                silent.close()
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=30)
            log.close()
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
