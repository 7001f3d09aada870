"""A messim server of the test's own: the demo line's database
(examples/demo-line.toml) in a fresh folder, served on a free loopback port,
read and changed through the messim command, stopped at the end.

The server is the messim package's Messim. Where this interpreter can't
start messim itself (a Windows CPython under Wine can't start a Linux
program), QLN_MESSIM_HOST names a helper on the host that starts it instead
(tests/mes/messim_host.py, which scripts/windows-test runs): the tests see
the same server either way."""

import json
import os
import sys

import pytest

from messim_host import HostMessim
from support import ROOT, layout

MESSIM_BIN = str(layout.messim_binary())
MESSIM_HOST = os.environ.get("QLN_MESSIM_HOST")
MESSIM_PACKAGE = str(ROOT / "messim" / "python")
if MESSIM_PACKAGE not in sys.path:
    sys.path.insert(0, MESSIM_PACKAGE)
DEMO_SCENARIO = ROOT / "examples" / "demo-line.toml"
DEMO_PRODUCT = "DEMO-A"


class MesLine:
    """The demo line on one messim server: what the MES calls are given
    (connection()), the demo product's route (steps) and its active units
    (demo_units), and the messim command on the server's database."""

    def __init__(self, server):
        self._server = server
        state = self.state()
        [product] = [p for p in state["products"] if p["code"] == DEMO_PRODUCT]
        self.steps = product["steps"]
        self.demo_units = [u["serial"] for u in state["units"] if u["state"] == "active"]
        assert len(self.steps) >= 2 and len(self.demo_units) >= 2, state

    @property
    def server(self):
        return self._server.server

    @property
    def password(self):
        return self._server.password

    def connection(self, **overrides):
        server, user, password, database = self._server.connection()
        values = {"server": server, "user": user, "password": password, "database": database}
        values.update(overrides)
        return values["server"], values["user"], values["password"], values["database"]

    def stop(self):
        self._server.stop()

    def log(self):
        return self._server.log()

    # --- messim's data, from `messim show --format json` -----------------------------

    def state(self, *sections):
        return json.loads(self._server.run("show", "--format", "json", "--limit", "0", *sections))

    def units(self):
        return self.state("units")["units"]

    def unit_state(self, serial):
        [unit] = [u for u in self.units() if u["serial"] == serial]
        return unit["state"]

    def attempts(self, serial):
        """The recorded results of one unit, newest first, with the station's texts."""
        return [{k: r[k] for k in ("step", "verdict", "error_no", "employee", "line")}
                for r in self.state("results")["results"] if r["serial"] == serial]

    # --- changing it ---------------------------------------------------------------

    def add_unit(self, serial):
        self._server.run("unit", "add", "--product", DEMO_PRODUCT, "--", serial)

    def hold(self, serial):
        self._server.run("unit", "hold", "--", serial)

    def make_missing(self, procedure):
        self._server.run("fault", "set", procedure, "missing")

    def fault_return(self, procedure, code, text):
        self._server.run("fault", "set", procedure, "return", "--code", str(code), "--text", text)

    def fault_malformed(self, procedure):
        self._server.run("fault", "set", procedure, "malformed")


@pytest.fixture
def messim_bin():
    """The messim binary (on this machine, or on the host that serves this
    run); the test is skipped when there is none."""
    if MESSIM_HOST:
        return None
    if not os.path.isfile(MESSIM_BIN):
        pytest.skip(f"the messim binary is missing at {MESSIM_BIN}: build it with "
                    "`cmake -S messim -B build/messim && cmake --build build/messim`, or set MESSIM_BIN")
    if os.name != "posix":
        pytest.skip("messim is a Linux program, which this interpreter can't start: "
                    "run under scripts/windows-test, whose host starts it (QLN_MESSIM_HOST)")
    return MESSIM_BIN


@pytest.fixture
def mes_line(messim_bin, tmp_path):
    if MESSIM_HOST:
        server = HostMessim(MESSIM_HOST, DEMO_SCENARIO)
    else:
        from messim import Messim

        server = Messim(DEMO_SCENARIO, folder=tmp_path / "messim", program=messim_bin)
    server.start()
    try:
        yield MesLine(server)
    finally:
        server.stop()
