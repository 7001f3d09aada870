"""messim for tests: an MES server of the test's own, started from a
scenario file on a free loopback port and stopped with the test.

    from messim import Messim

    with Messim("line.toml") as mes:
        station.run(server=mes.server, user=mes.user, password=mes.password, database=mes.database)
        assert mes.unit("SN001")["state"] == "finished"

In pytest, ask for the `messim` fixture and name the scenario with
--messim-scenario FILE, the ini option messim_scenario, or the marker
@pytest.mark.messim_scenario(FILE).
"""

from messim.server import Messim, MessimError, binary, listening_address

__all__ = ["Messim", "MessimError", "binary", "listening_address"]
