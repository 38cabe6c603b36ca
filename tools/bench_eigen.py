"""Timing of the eigen-solver and inverse: the engine's kyros_cgeev and inverse_eigen against the
same LAPACK calls (CGEEV, CGETRF, CGETRI with their workspace queries) made directly on the same
library, for orders 100 to 800.

Usage: python tools/bench_eigen.py [orders...] [--reps N] [--program PATH]
(--program: an eigen_probe built elsewhere, in place of building one here)

Columns (best of N, milliseconds):
  engine cgeev / engine inv   kyros_cgeev and inverse_eigen called in an engine program
                              (tests/cpp/eigen_probe, built here with CMake)
  python cgeev                kyros.kyros_cgeev from Python (argument conversion included; without
                              a Bloch-wave run the eigenvectors are not stored)
  direct cgeev / direct inv   the LAPACK routines of the same library called through ctypes
  scipy cgeev / scipy inv     scipy.linalg.lapack with scipy's own LAPACK, when scipy is installed
"""
import argparse
import ctypes
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np
import scipy_openblas32

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "cpp-tests"
LIB = f"{scipy_openblas32.get_lib_dir()}/{scipy_openblas32.get_library(True)}"


def engine_program():
    cmake = shutil.which("cmake")
    if not (BUILD / "CMakeCache.txt").exists():
        args = [cmake, "-S", str(ROOT), "-B", str(BUILD), "-DKYROS_CPP_TESTS=ON", "-DKYROS_MODULES=OFF",
                f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_BUILD_TYPE=Release"]
        if shutil.which("ninja"):
            args += ["-G", "Ninja"]
        subprocess.run(args, check=True, capture_output=True)
    subprocess.run([cmake, "--build", str(BUILD), "--target", "eigen_probe"], check=True, capture_output=True)
    return BUILD / "tests" / "cpp" / "eigen_probe"


def engine_times(program, n, reps):
    out = subprocess.run([str(program), LIB], input=f"bench {n} {reps}\n", capture_output=True, text=True,
                         check=True).stdout
    r = json.loads(next(line for line in out.splitlines() if line.startswith("@"))[1:])
    assert r["info"] == [0, 0], r
    return r["cgeev"], r["inverse"]


class DirectLapack:
    """CGEEV, CGETRF, CGETRI and CGEMM of the library, called as the engine calls them."""

    def __init__(self, path=LIB):
        lib = ctypes.CDLL(path)
        prefix = "scipy_" if hasattr(lib, "scipy_cgeev_") else ""
        self.cgeev = getattr(lib, prefix + "cgeev_")
        self.cgetrf = getattr(lib, prefix + "cgetrf_")
        self.cgetri = getattr(lib, prefix + "cgetri_")
        self.cgemm = getattr(lib, prefix + "cgemm_")
        self.set_num_threads = getattr(lib, prefix + "openblas_set_num_threads")

    @staticmethod
    def _p(a):
        return a.ctypes.data_as(ctypes.c_void_p)

    def eig(self, a):
        n = a.shape[0]
        i = lambda v: ctypes.byref(ctypes.c_int32(v))
        w = np.empty(n, np.complex64)
        vr = np.empty((n, n), np.complex64, order="F")
        vl = np.empty(1, np.complex64)
        rwork = np.empty(2 * n, np.float32)
        query = np.empty(1, np.complex64)
        info = ctypes.c_int32()
        args = lambda work, lwork: (b"N", b"V", i(n), self._p(a), i(n), self._p(w), self._p(vl), i(1),
                                    self._p(vr), i(n), self._p(work), i(lwork), self._p(rwork),
                                    ctypes.byref(info), ctypes.c_size_t(1), ctypes.c_size_t(1))
        self.cgeev(*args(query, -1))
        lwork = int(round(query[0].real))
        work = np.empty(max(lwork, 1), np.complex64)
        self.cgeev(*args(work, lwork))
        assert info.value == 0
        return w, vr

    def gemm(self, a, b, c):
        """c = a b, all square of one order."""
        n = a.shape[0]
        i = lambda v: ctypes.byref(ctypes.c_int32(v))
        one, zero = np.array([1], np.complex64), np.array([0], np.complex64)
        self.cgemm(b"N", b"N", i(n), i(n), i(n), self._p(one), self._p(a), i(n), self._p(b), i(n), self._p(zero),
                   self._p(c), i(n), ctypes.c_size_t(1), ctypes.c_size_t(1))

    def inv(self, a):
        n = a.shape[0]
        i = lambda v: ctypes.byref(ctypes.c_int32(v))
        ipiv = np.empty(n, np.int32)
        info = ctypes.c_int32()
        self.cgetrf(i(n), i(n), self._p(a), i(n), self._p(ipiv), ctypes.byref(info))
        assert info.value == 0
        query = np.empty(1, np.complex64)
        self.cgetri(i(n), self._p(a), i(n), self._p(ipiv), self._p(query), i(-1), ctypes.byref(info))
        lwork = int(query[0].real)
        work = np.empty(max(lwork, 1), np.complex64)
        self.cgetri(i(n), self._p(a), i(n), self._p(ipiv), self._p(work), i(lwork), ctypes.byref(info))
        assert info.value == 0
        return a


def best(fn, prepare, reps):
    t = []
    for _ in range(reps):
        arg = prepare()
        t0 = time.perf_counter()
        fn(arg)
        t.append(time.perf_counter() - t0)
    return min(t)


class Quiet:
    """Sends the process's standard output to /dev/null (the engine's refusal lines)."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("orders", nargs="*", type=int, default=[100, 200, 300, 400, 600, 800])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--program", type=pathlib.Path)
    opts = parser.parse_args()

    program = opts.program or engine_program()
    direct = DirectLapack(LIB)
    try:
        import kyros
    except ImportError:
        kyros = None
    try:
        from scipy.linalg import lapack as scipy_lapack
    except ImportError:
        scipy_lapack = None

    print(f"LAPACK: {LIB}; threads: OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'default')}")
    head = ["n", "engine cgeev", "python cgeev", "direct cgeev", "scipy cgeev", "engine inv", "direct inv",
            "scipy inv"]
    print(" ".join(f"{h:>13}" for h in head))
    for n in opts.orders:
        rng = np.random.default_rng(n)
        a = np.asfortranarray(rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)), dtype=np.complex64)
        e_eig, e_inv = engine_times(program, n, opts.reps)
        d_eig = best(direct.eig, lambda: a.copy(order="F"), opts.reps)
        _, v = direct.eig(a.copy(order="F"))
        d_inv = best(direct.inv, lambda: v.copy(order="F"), opts.reps)
        p_eig = s_eig = s_inv = float("nan")
        if kyros is not None:
            with Quiet():
                p_eig = best(lambda m: kyros.kyros_cgeev(m, 0), lambda: a.copy(order="F"), opts.reps)
        if scipy_lapack is not None:
            s_eig = best(lambda m: scipy_lapack.cgeev(m, compute_vl=0, overwrite_a=1), lambda: a.copy(order="F"),
                         opts.reps)

            def scipy_inv(m):
                lu, piv, _ = scipy_lapack.cgetrf(m, overwrite_a=1)
                lwork, _ = scipy_lapack.cgetri_lwork(n)
                scipy_lapack.cgetri(lu, piv, lwork=int(lwork.real), overwrite_lu=1)
            s_inv = best(scipy_inv, lambda: v.copy(order="F"), opts.reps)
        row = [e_eig, p_eig, d_eig, s_eig, e_inv, d_inv, s_inv]
        print(f"{n:>13}" + "".join(f" {1e3 * t:>13.2f}" for t in row), flush=True)


if __name__ == "__main__":
    main()
