"""Shared fixtures: engine programs built from tests/cpp and captured engine output."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SANITIZE = os.environ.get("KYROS_SANITIZE") == "1"


def _cpp_build_dir():
    """Where the engine test programs are built: outside the checkout, in the temporary directory,
    one tree per user, checkout and kind of build, kept between runs.  The choice is exported so
    that pytest runs started by a test (with another TMPDIR) reuse the same tree."""
    name = "KYROS_CPP_TEST_BUILD_ASAN" if SANITIZE else "KYROS_CPP_TEST_BUILD"
    if name not in os.environ:
        base = pathlib.Path(tempfile.gettempdir()) / f"kyros-tests-{os.getuid()}"
        base.mkdir(mode=0o700, exist_ok=True)
        if base.stat().st_uid != os.getuid():
            raise RuntimeError(f"{base} belongs to another user")
        tag = f"{zlib.crc32(str(ROOT).encode()):08x}"
        os.environ[name] = str(base / f"cpp-tests-{tag}{'-asan' if SANITIZE else ''}")
    return pathlib.Path(os.environ[name])


CPP_BUILD = _cpp_build_dir()


def _build_cpp_programs():
    """Configure and build the engine test programs once per session; returns the build dir."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.fail("cmake is needed to build the engine test programs (pip install .[test])")
    args = [cmake, "-S", str(ROOT), "-B", str(CPP_BUILD), "-DKYROS_CPP_TESTS=ON", "-DKYROS_MODULES=OFF",
            f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        args += ["-G", "Ninja"]
    if SANITIZE:
        args += ["-DKYROS_SANITIZE=ON"]
    steps = [] if (CPP_BUILD / "CMakeCache.txt").exists() else [args]
    steps.append([cmake, "--build", str(CPP_BUILD), "-j", str(os.cpu_count() or 2)])
    for step in steps:
        res = subprocess.run(step, capture_output=True, text=True)
        if res.returncode != 0:
            pytest.fail(f"building the engine test programs failed:\n{res.stdout[-4000:]}\n{res.stderr[-4000:]}")
    return CPP_BUILD


@pytest.fixture(scope="session")
def cpp_program():
    """cpp_program(name, *args) runs tests/cpp/<name>.cpp and returns its standard output."""
    build = _build_cpp_programs()

    def run(name, *args, input=None):
        exe = build / "tests" / "cpp" / name
        res = subprocess.run([str(exe), *map(str, args)], input=input, capture_output=True,
                             text=True, check=False)
        assert res.returncode == 0, f"{name} failed ({res.returncode}):\n{res.stdout}\n{res.stderr}"
        return res.stdout

    return run


@pytest.fixture(scope="session")
def json_probe(cpp_program):
    """json_probe(name, script) runs tests/cpp/<name>.cpp on the script with the LAPACK of
    scipy-openblas32 and returns its answers (the lines "@<json>")."""
    scipy_openblas32 = pytest.importorskip("scipy_openblas32")
    lib = f"{scipy_openblas32.get_lib_dir()}/{scipy_openblas32.get_library(True)}"

    def run(name, script):
        out = cpp_program(name, lib, input=script + "\n")
        return [json.loads(line[1:]) for line in out.splitlines() if line.startswith("@")]

    return run
