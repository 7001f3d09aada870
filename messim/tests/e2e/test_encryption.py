"""Encryption with real drivers against a real messim: Microsoft's ODBC Driver
18 (through mssql-python, and through pyodbc when it is there) with its
defaults, with the certificate trusted, in TDS 8.0's strict mode and with
Encrypt=no; pymssql asking for TLS, by default, and at TDS 7.0 as the station
connects; and --force-encryption turning away the clients that won't encrypt.

Each connection runs in a process of its own, so that what one driver keeps
(pymssql's last error, the ODBC driver's TLS setup, SSL_CERT_FILE) can't reach
another. What messim logs tells how the session was carried."""

import glob
import importlib.util
import json
import os
import subprocess
import sys

import pytest

from test_clients import SAVE_RESULT, UNIT_INFO, fill, station

STATION_BATCHES = [fill(UNIT_INFO, station("DEMO0001")), fill(SAVE_RESULT, station("DEMO0001") + ("PASS", 0))]

# Connects as the plan says, runs its batches, prints the first row of each
# (or the error) as JSON.
RUNNER = r"""
import json, sys
plan = json.loads(sys.argv[1])
try:
    driver = plan["driver"]
    if driver == "station":
        from pymssql import _mssql
        conn = _mssql.connect(**plan["kwargs"])
        rows = []
        for sql in plan["batches"]:
            row = conn.execute_row(sql)
            rows.append([row[0], row[1]])
    else:
        if driver == "mssql-python":
            import mssql_python
            conn = mssql_python.connect(plan["connect"], autocommit=True)
        elif driver == "pyodbc":
            import pyodbc
            conn = pyodbc.connect(plan["connect"], autocommit=True, timeout=20)
        elif driver == "pymssql":
            import pymssql
            conn = pymssql.connect(autocommit=True, **plan["kwargs"])
        elif driver == "pytds":
            import pytds
            conn = pytds.connect(autocommit=True, login_timeout=5, **plan["kwargs"])
        cur = conn.cursor()
        rows = []
        for sql in plan["batches"]:
            cur.execute(sql)
            while cur.description is None and cur.nextset():
                pass
            rows.append(list(cur.fetchone()))
    conn.close()
    print(json.dumps({"rows": rows}, ensure_ascii=False))
except Exception as e:
    number = getattr(e, "number", None)
    print(json.dumps({"error": type(e).__name__ + ": " + str(e), "number": number}, ensure_ascii=False))
"""

MODULES = {"station": "pymssql", "pymssql": "pymssql", "pytds": "pytds", "mssql-python": "mssql_python",
           "pyodbc": "pyodbc"}


def odbc_driver_18():
    """The ODBC Driver 18 library that mssql-python brings (mssql-python-odbc)."""
    module = importlib.util.find_spec("mssql_python_odbc")
    if module is None or not module.submodule_search_locations:
        return None
    found = sorted(glob.glob(os.path.join(module.submodule_search_locations[0], "libs", "linux", "debian_ubuntu",
                                          "x86_64", "lib", "libmsodbcsql-18.*.so*")))
    return found[-1] if found else None


def connect_string(m, settings, server=None):
    return f"Server={server or m.host},{m.port};Database={m.database};UID={m.user};PWD={m.password};{settings}"


def run(m, driver, trust_certificate=False, **plan):
    if importlib.util.find_spec(MODULES[driver]) is None:
        pytest.skip(f"{MODULES[driver]} is not installed for {sys.executable}")
    if driver == "pytds" and "cafile" in plan.get("kwargs", {}) and importlib.util.find_spec("OpenSSL") is None:
        pytest.skip(f"pytds encrypts through pyOpenSSL, which is not installed for {sys.executable}")
    plan = dict(driver=driver, batches=STATION_BATCHES) | plan
    env = dict(os.environ)
    env.pop("SSL_CERT_FILE", None)
    if trust_certificate:
        # OpenSSL's own trust store setting, which the ODBC driver's checks use.
        env["SSL_CERT_FILE"] = str(m.certificate)
    out = subprocess.run([sys.executable, "-c", RUNNER, json.dumps(plan)], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def tls_lines(m):
    return [line for line in m.log_text().splitlines() if " TLS " in line]


def assert_station_calls_work(result):
    assert "rows" in result, result
    (text, code), (saved, saved_code) = result["rows"]
    assert (code, saved_code) == (0, 0), result
    assert "DEMO0001" in text


def assert_carried(m, how):
    lines = tls_lines(m)
    if how == "none":
        assert lines == []
        return
    assert lines, m.log_text()
    for line in lines:
        if how == "session":
            assert "TLSv1.2" in line and "(" not in line.split(" TLS ")[1], line
        elif how == "login only":
            assert "TLSv1.2" in line and line.endswith("(login only)"), line
        elif how == "strict":
            assert "TLSv1.3" in line and line.endswith("(TDS 8.0 strict)"), line


def station_kwargs(m, **more):
    return dict(server=m.host, port=m.port, user=m.user, password=m.password, database=m.database) | more


def pytds_kwargs(m, **more):
    return dict(dsn=m.host, port=m.port, user=m.user, password=m.password, database=m.database) | more


def odbc_connect(m, settings):
    driver = odbc_driver_18()
    if driver is None:
        pytest.skip("no ODBC Driver 18 library (mssql-python-odbc) to give pyodbc")
    return f"DRIVER={{{driver}}};" + connect_string(m, settings)


# (name, how to connect, how messim carries the session)
ENCRYPTING_CLIENTS = [
    ("mssql-python, Encrypt default, TrustServerCertificate=yes",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, "TrustServerCertificate=yes;")), "session"),
    ("mssql-python, Encrypt default, certificate trusted, Server=127.0.0.1",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, ""), trust_certificate=True), "session"),
    ("mssql-python, Encrypt default, certificate trusted, Server=localhost",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, "", "localhost"), trust_certificate=True),
     "session"),
    ("mssql-python, Encrypt=strict, ServerCertificate",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, f"Encrypt=strict;ServerCertificate={m.certificate};")),
     "strict"),
    ("mssql-python, Encrypt=strict, certificate trusted",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, "Encrypt=strict;"), trust_certificate=True),
     "strict"),
    ("mssql-python, Encrypt=no",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, "Encrypt=no;")), "login only"),
    ("pyodbc over ODBC Driver 18, TrustServerCertificate=yes",
     lambda m: dict(driver="pyodbc", connect=odbc_connect(m, "TrustServerCertificate=yes;")), "session"),
    ("pyodbc over ODBC Driver 18, Encrypt=strict, ServerCertificate",
     lambda m: dict(driver="pyodbc", connect=odbc_connect(m, f"Encrypt=strict;ServerCertificate={m.certificate};")),
     "strict"),
    ("pytds, cafile (the certificate checked, host 127.0.0.1)",
     lambda m: dict(driver="pytds", kwargs=pytds_kwargs(m, cafile=str(m.certificate), validate_host=True)),
     "session"),
    ("pytds, cafile, enc_login_only",
     lambda m: dict(driver="pytds", kwargs=pytds_kwargs(m, cafile=str(m.certificate), enc_login_only=True)),
     "login only"),
    ("pymssql, encryption=require",
     lambda m: dict(driver="pymssql", kwargs=station_kwargs(m, encryption="require")), "session"),
    ("pymssql, its defaults",
     lambda m: dict(driver="pymssql", kwargs=station_kwargs(m)), "login only"),
    ("pymssql's _mssql at TDS 7.0, as the station connects",
     lambda m: dict(driver="station", kwargs=station_kwargs(m, tds_version="7.0")), "none"),
]


@pytest.mark.parametrize("name, plan, how", ENCRYPTING_CLIENTS, ids=[c[0] for c in ENCRYPTING_CLIENTS])
def test_drivers_log_in_and_call_over_tls(demo_server, name, plan, how):
    assert_station_calls_work(run(demo_server, **plan(demo_server)))
    assert_carried(demo_server, how)


@pytest.mark.parametrize("settings", ["PacketSize=32767;", "PacketSize=32767;Encrypt=strict;"],
                         ids=["TDS 7.4", "TDS 8.0"])
def test_odbc_driver_18_sends_a_large_batch_in_the_largest_packets(demo_server, settings):
    # It asks for 32767-byte packets; under TLS messim agrees on the largest
    # it can encrypt, and a batch of many packets goes through.
    big = "/*" + "x" * 100000 + "*/" + STATION_BATCHES[0]
    result = run(demo_server, "mssql-python", connect=connect_string(demo_server, settings), trust_certificate=True,
                 batches=[big])
    assert "rows" in result, result
    assert result["rows"][0][1] == 0
    assert "packet=16359 logged in" in demo_server.log_text()


@pytest.mark.parametrize("settings", ["PacketSize=512;", "PacketSize=512;Encrypt=strict;"], ids=["TDS 7.4", "TDS 8.0"])
def test_odbc_driver_18_reads_a_reply_of_many_packets(demo_server, settings):
    # The procedure's whole output text made long (a fault does it): 8 KB in
    # 512-byte packets, whose TLS records don't keep to packet boundaries.
    long_text = "测" * 3900
    assert demo_server.run("fault", "set", "uspGetUnitInfo", "malformed", "--text", long_text).returncode == 0
    result = run(demo_server, "mssql-python", connect=connect_string(demo_server, settings), trust_certificate=True,
                 batches=STATION_BATCHES[:1])
    assert "rows" in result, result
    assert result["rows"][0][0] == long_text


def test_odbc_driver_18_refuses_the_self_signed_certificate_untrusted(demo_server):
    # Its default: encrypt, and check the certificate.
    result = run(demo_server, "mssql-python", connect=connect_string(demo_server, ""))
    assert "certificate verify failed" in result.get("error", ""), result
    assert "during the TLS handshake" in demo_server.log_text()


def test_the_certificate_command_prints_the_one_served(demo_server):
    out = demo_server.run("certificate")
    assert out.returncode == 0, out.stderr
    assert out.stdout == demo_server.certificate.read_text()
    assert out.stdout.startswith("-----BEGIN CERTIFICATE-----")
    key = demo_server.folder / "mes.db.key"
    assert key.stat().st_mode & 0o777 == 0o600


FORCED = pytest.mark.parametrize("serve_args", [("--force-encryption",)], ids=["forced"])

# Under --force-encryption a client asking for the login alone, or for no
# encryption at all, is answered "required": those that can then encrypt the
# whole session.
FORCED_CLIENTS = [
    ("mssql-python, Encrypt default, TrustServerCertificate=yes",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, "TrustServerCertificate=yes;"))),
    ("mssql-python, Encrypt=no",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, "Encrypt=no;TrustServerCertificate=yes;"))),
    ("mssql-python, Encrypt=strict, ServerCertificate",
     lambda m: dict(driver="mssql-python", connect=connect_string(m, f"Encrypt=strict;ServerCertificate={m.certificate};"))),
    ("pytds, cafile, enc_login_only",
     lambda m: dict(driver="pytds", kwargs=pytds_kwargs(m, cafile=str(m.certificate), enc_login_only=True))),
    ("pymssql, encryption=require", lambda m: dict(driver="pymssql", kwargs=station_kwargs(m, encryption="require"))),
    ("pymssql, its defaults", lambda m: dict(driver="pymssql", kwargs=station_kwargs(m))),
    ("pymssql, encryption=off", lambda m: dict(driver="pymssql", kwargs=station_kwargs(m, encryption="off"))),
]


@FORCED
@pytest.mark.parametrize("name, plan", FORCED_CLIENTS, ids=[c[0] for c in FORCED_CLIENTS])
def test_forced_encryption_serves_clients_that_encrypt_everything(demo_server, name, plan):
    assert_station_calls_work(run(demo_server, **plan(demo_server)))
    lines = tls_lines(demo_server)
    assert lines and not any("(login only)" in line for line in lines), demo_server.log_text()


@FORCED
def test_forced_encryption_refuses_the_station_at_tds_7_0_with_17835(demo_server):
    result = run(demo_server, "station", kwargs=station_kwargs(demo_server, tds_version="7.0"))
    assert result.get("number") == 17835, result
    assert "Encryption is required to connect to this server" in result["error"]
    assert "refused (17835)" in demo_server.log_text()
    assert "proc=" not in demo_server.log_text()


@FORCED
def test_forced_encryption_turns_away_a_client_that_cannot_encrypt(demo_server):
    # pytds without a CA file offers no encryption; messim answers
    # "required", and pytds gives up by itself before its login.
    result = run(demo_server, "pytds", kwargs=pytds_kwargs(demo_server))
    assert "encryption" in result.get("error", "") and "required" in result["error"], result
    assert "proc=" not in demo_server.log_text()
