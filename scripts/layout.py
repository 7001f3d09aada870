"""This checkout's build and venv layout (scripts/layout.env) for Python:
    layout.build_root()            the build root (QLN_BUILD_ROOT overrides)
    layout.messim_binary()         the messim program of the test build
                                   (MESSIM_BIN overrides)
    layout.optimised_build()       the demo's and the benches' Release build
    layout.interpreter_tag(v)      the tag of an interpreter version
    layout.module_build(v)         the module's build for that interpreter
    python3 scripts/layout.py tag  this interpreter's tag (for the scripts)
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def _read(path):
    values = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            name, _, value = line.partition("=")
            values[name] = value
    return values


LAYOUT = _read(Path(__file__).with_name("layout.env"))


def build_root():
    return Path(os.environ.get("QLN_BUILD_ROOT") or ROOT / LAYOUT["BUILD_ROOT"])


def messim_binary():
    given = os.environ.get("MESSIM_BIN")
    return Path(given) if given else build_root() / LAYOUT["MESSIM_TEST_BUILD"] / LAYOUT["MESSIM_PROGRAM"]


def optimised_build():
    return build_root() / LAYOUT["MESSIM_DEMO_BUILD"]


def interpreter_tag(version=sys.version_info):
    tags = dict(entry.split("=") for entry in LAYOUT["INTERPRETER_TAGS"].split(","))
    key = f"{version[0]}.{version[1]}"
    return tags.get(key, f"py{version[0]}{version[1]}")


def module_build(version=sys.version_info):
    return build_root() / interpreter_tag(version)


if __name__ == "__main__":
    if sys.argv[1:] == ["tag"]:
        print(interpreter_tag())
    else:
        sys.exit(__doc__)
