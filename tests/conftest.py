"""Puts the p7r_quillorn build on sys.path for the tests that import it in
this process (each subsystem's tests share the one module object, as a host
does)."""

import sys

import pytest

from support import BUILD_DIR, module_path

for entry in reversed(module_path()):
    if entry not in sys.path:
        sys.path.insert(0, entry)

if not any(BUILD_DIR.glob("p7r_quillorn*")):
    pytest.exit(f"no p7r_quillorn build in {BUILD_DIR}; build it first (scripts/test)", returncode=2)


@pytest.fixture(scope="session")
def qln():
    import p7r_quillorn

    return p7r_quillorn
