"""What the build produces: the file's name and exports, and the wheel."""

import shutil
import struct
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from support import BUILD_DIR, ROOT


def built_module():
    return BUILD_DIR / ("p7r_quillorn" + sysconfig.get_config_var("EXT_SUFFIX"))


def test_the_module_is_named_with_the_interpreters_extension_suffix():
    assert built_module().is_file()


def pe_exports(path):
    """The names in a PE file's export table (a Windows DLL's, a .pyd's)."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    export_rva = struct.unpack_from("<I", data, directories)[0]
    if export_rva == 0:
        return []
    table = [struct.unpack_from("<8xIIII", data, optional + optional_size + 40 * i) for i in range(sections)]

    def offset(rva):
        [start] = [raw + rva - address for size, address, raw_size, raw in table if address <= rva < address + size]
        return start

    count, names = struct.unpack_from("<24xI4xI", data, offset(export_rva))
    found = []
    for i in range(count):
        name = offset(struct.unpack_from("<I", data, offset(names) + 4 * i)[0])
        found.append(data[name:data.index(b"\0", name)].decode("ascii"))
    return found


def exported_names(path):
    if sys.platform == "win32":
        return pe_exports(path)
    if not shutil.which("nm"):
        pytest.skip("nm (binutils) is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] for line in out.splitlines()]


def test_only_the_two_entry_points_are_exported():
    assert sorted(exported_names(built_module())) == ["PyInit___init__", "PyInit_p7r_quillorn"]


@pytest.mark.skipif(sys.platform == "win32", reason="builds with this machine's compiler: the Windows module is "
                    "cross-built on Linux (scripts/windows-build)")
def test_the_wheel_holds_the_module_and_nothing_of_ours_beside_it(tmp_path):
    pytest.importorskip("scikit_build_core", reason="scikit-build-core is not installed for this interpreter")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
                    "-w", str(tmp_path), str(ROOT)],
                   check=True, capture_output=True, timeout=600,
                   env={"PATH": "/usr/bin:/bin", "HOME": str(tmp_path),
                        "SKBUILD_BUILD_DIR": str(tmp_path / "build")})
    wheel, = tmp_path.glob("p7r_quillorn-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    payload = [n for n in names if ".dist-info/" not in n]
    assert payload == ["p7r_quillorn" + sysconfig.get_config_var("EXT_SUFFIX")]


@pytest.mark.skipif(not shutil.which("cmake"), reason="cmake is not installed")
@pytest.mark.skipif(sys.platform == "win32", reason="configures for this interpreter: the Windows module is "
                    "cross-built on Linux (scripts/windows-build)")
def test_a_build_without_a_build_type_is_optimised(tmp_path):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True, timeout=300)
    cache = (tmp_path / "CMakeCache.txt").read_text()
    assert "CMAKE_BUILD_TYPE:STRING=Release" in cache.splitlines()
