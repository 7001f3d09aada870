"""A small station host program: for each unit, ask the MES whether the unit
is due at this station, "test" it, report the verdict, and print both answers.

It is what a station's test program does around p7r_quillorn, without the
test equipment: the verdict of a unit comes from --fail. The connection
settings come from the command line, except the password, which comes from
an environment variable (QLN_MES_PASSWORD by default) and is never printed.

    QLN_MES_PASSWORD=... python station_demo.py --server 127.0.0.1:1433 \\
        --user station --database MES --procedure 功能测试 SN001 SN002
"""

import argparse
import os
import sys

import p7r_quillorn


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="HOST:PORT of the MES database server")
    parser.add_argument("--user", required=True, help="SQL Server login name")
    parser.add_argument("--database", required=True, help="the database that holds the MES procedures")
    parser.add_argument("--password-env", default="QLN_MES_PASSWORD",
                        help="environment variable holding the login's password (default: %(default)s)")
    parser.add_argument("--procedure", required=True, help="the process step this station performs")
    parser.add_argument("--employee", default="演示操作员", help="the operator (default: %(default)s)")
    parser.add_argument("--line", default="演示线", help="the production line (default: %(default)s)")
    parser.add_argument("--fail", action="append", default=[], metavar="SERIAL",
                        help="let this unit fail its test (may be repeated)")
    parser.add_argument("--error-no", type=int, default=101,
                        help="error number reported for a failing unit (default: %(default)s)")
    parser.add_argument("serials", nargs="+", metavar="SERIAL", help="the units to test")
    return parser.parse_args(argv)


def test_unit(serial, failing, error_no):
    """The station's test, standing in for the real equipment: (passed, error number)."""
    passed = serial not in failing
    return passed, (0 if passed else error_no)


def main(argv=None):
    args = parse_args(argv)
    password = os.environ.get(args.password_env)
    if not password:
        print(f"station_demo: set the environment variable {args.password_env} "
              "to the MES login's password", file=sys.stderr)
        return 2
    connection = (args.server, args.user, password, args.database)
    station = (args.procedure, args.employee, args.line)
    failing = set(args.fail)
    failures = 0
    for serial in args.serials:
        try:
            code, message = p7r_quillorn.GetUnitInfo(*connection, serial, *station)
            print(f"[{args.procedure}] {serial}: GetUnitInfo -> ({code}, {message!r})")
            if code != 0:
                # The MES says the unit is not due here; a station leaves it alone.
                print(f"[{args.procedure}] {serial}: not tested here, the MES answered {code}")
                continue
            passed, error_no = test_unit(serial, failing, args.error_no)
            code, message = p7r_quillorn.SaveResult(*connection, serial, *station, passed, error_no)
            verdict = "PASS" if passed else "FAIL"
            print(f"[{args.procedure}] {serial}: tested {verdict}, SaveResult -> ({code}, {message!r})")
        except (IOError, p7r_quillorn.MESError) as e:
            failures += 1
            print(f"[{args.procedure}] {serial}: {type(e).__name__}: {e}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
