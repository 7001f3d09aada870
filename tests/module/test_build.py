"""What the build produces: the file's name and exports, and the wheel."""

import shutil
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


@pytest.mark.skipif(not shutil.which("nm"), reason="nm (binutils) is not installed")
def test_only_the_two_entry_points_are_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", str(built_module())],
                         capture_output=True, text=True, check=True).stdout
    assert sorted(line.split()[-1] for line in out.splitlines()) == ["PyInit___init__", "PyInit_p7r_quillorn"]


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
def test_a_build_without_a_build_type_is_optimised(tmp_path):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tmp_path), f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, capture_output=True, timeout=300)
    cache = (tmp_path / "CMakeCache.txt").read_text()
    assert "CMAKE_BUILD_TYPE:STRING=Release" in cache.splitlines()
