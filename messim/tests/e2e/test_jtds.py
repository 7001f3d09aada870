"""jTDS 1.3.1 (Debian's libjtds-java) against a real messim, from a small
Java program run as a single source file (java/JtdsClient.java): the
catalog through DatabaseMetaData (sp_tables, sp_stored_procedures,
sp_sproc_columns), a prepared statement, `{? = call ...}` with its OUT
parameters, and a Timestamp parameter's round trip. jTDS speaks TDS 7.1 by
default, so datetime2 comes back as its text, as SQL Server sends it."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

JAR = Path("/usr/share/java/jtds.jar")
CLIENT = Path(__file__).parent / "java" / "JtdsClient.java"


def java_major():
    out = subprocess.run(["java", "-version"], capture_output=True, text=True, timeout=60)
    found = re.search(r'version "(\d+)', out.stderr + out.stdout)
    return int(found.group(1)) if found else 0


@pytest.fixture(scope="module")
def java():
    if shutil.which("java") is None:
        pytest.skip("no java on PATH (Debian's default-jdk-headless)")
    if java_major() < 11:
        pytest.skip("java before 11 can't run a single source file")
    if not JAR.exists():
        pytest.skip(f"{JAR} is missing (Debian's libjtds-java)")
    return "java"


def run_client(java, m):
    out = subprocess.run([java, "-cp", str(JAR), str(CLIENT), m.host, str(m.port), m.user, m.password, m.database],
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr
    return dict(line.split(": ", 1) for line in out.stdout.splitlines() if ": " in line)


def test_jtds_metadata_calls_and_timestamps(demo_server, java):
    seen = run_client(java, demo_server)
    assert seen["product"].startswith("Microsoft SQL Server")
    # The catalog: no tables, the two procedures with their parameters
    # (5 a return value, 1 an input, 2 an input/output).
    assert seen["tables"] == "0"
    assert seen["procedures"] == "dbo.uspGetUnitInfo,dbo.uspSaveResult"
    assert seen["procedure columns"] == ("@RETURN_VALUE/5,@SN/1,@Procedure/1,@Employee/1,@LineName/1,"
                                         "@OutPutxmls/2,@RETURN/2")
    assert seen["prepared"] == "42 装配"
    assert (seen["call status"], seen["call return"]) == ("0", "0")
    assert "DEMO0003" in seen["call text"]
    # A Timestamp goes as datetime and comes back to the 1/300 s.
    assert seen["timestamp back"] == "2024-03-01 13:45:30.997"
    assert seen["timestamp equal"] == "true"
    assert seen["timestamp text"] == "2024-03-01 13:45:30.997"
    assert seen["timestamp column"] == "datetime"
    assert (seen["getdate column"], seen["getdate year ok"]) == ("datetime", "true")
    assert (seen["newid column"], seen["newid length"]) == ("uniqueidentifier", "36")
    assert seen["sysdatetime column"] == "nvarchar"
    assert seen["date text"] == "2024-03-01"
