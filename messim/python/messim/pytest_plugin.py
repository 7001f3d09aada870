"""The pytest plugin: a `messim` fixture, a server of the test's own started
from a scenario file and stopped after the test, whether it passed, failed
or was interrupted. The scenario is, first found:
  @pytest.mark.messim_scenario(FILE)  relative to the test's file
  --messim-scenario FILE              relative to where pytest was started
  messim_scenario = FILE (ini)        relative to the ini file
When a test fails, messim's log is shown with its report; a messim that
ends with an exit status other than 0 fails the test's teardown."""

from pathlib import Path

import pytest

from messim.server import Messim


def pytest_addoption(parser):
    group = parser.getgroup("messim", "messim, an MES server for station tests")
    group.addoption("--messim-scenario", metavar="FILE",
                    help="the scenario file the messim fixture starts from")
    parser.addini("messim_scenario", "the scenario file the messim fixture starts from, relative to this file")


def pytest_configure(config):
    config.addinivalue_line("markers", "messim_scenario(file): the scenario this test's messim starts from, "
                                       "relative to the test's file")


def _scenario(request):
    marker = request.node.get_closest_marker("messim_scenario")
    if marker is not None:
        return Path(request.node.path).parent / marker.args[0]
    option = request.config.getoption("messim_scenario")
    if option:
        return Path(request.config.invocation_params.dir) / option
    ini = request.config.getini("messim_scenario")
    if ini:
        base = request.config.inipath.parent if request.config.inipath else request.config.rootpath
        return base / ini
    raise pytest.UsageError("the messim fixture needs a scenario file: @pytest.mark.messim_scenario(FILE), "
                            "--messim-scenario FILE or the ini option messim_scenario")


@pytest.fixture
def messim(request, tmp_path_factory):
    """A running messim server (messim.Messim) from the test's scenario:
    messim.server, .user, .password and .database to connect, .state(),
    .units(), .unit(serial), .results(serial), .set_fault(...),
    .clear_faults(...) to look and change."""
    server = Messim(_scenario(request), folder=tmp_path_factory.mktemp("messim"))
    server.start()
    try:
        yield server
    finally:
        server.stop()
        log = server.log()
        if log:
            request.node.add_report_section("teardown", "messim log", log)
    if server.returncode != 0:
        pytest.fail(f"messim ended with exit status {server.returncode}; its log:\n{log}", pytrace=False)
