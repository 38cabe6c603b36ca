"""Timing of Bloch-wave runs: per sampling point against the bare eigen-solve, whole images on 1
to 8 worker threads, and the scattering matrix of a thickness series against one matrix product.

Usage: python tools/bench_bloch.py [beams...] [--reps N] [--workers 1 2 4 8] [--samp 8] [--omega 10]

For each target order (default 50 100 200 400) a silicon run is set up (zone [110] or [111],
aperture chosen so that the largest number of strong beams of the run, ndiag_max, reaches the
target), and printed.  In the default mode (omega > 0) the reflection range is gmax 9, so that
most of the beams of the list (column "beams") enter by second-order perturbation: long weak
lists.  With --omega 0 (the exact mode) every beam of the list is strong, and the reflection
range is the smallest that reaches the target.
  point/cgeev   best time of compute_scm (one sampling point solved: preparation, reduced
                matrix with the second-order sums, CGEEV, back-scaling, inverse) over the best
                time of a bare CGEEV (with its workspace query) of the strong-beam order through
                ctypes on the same library
  image w=k     getimage over the disk of sampling points of radius samp (197 points for samp 8)
                with KYROS_NUM_THREADS=k: the time with one worker over the time with k (the
                speed-up), and in brackets the process CPU time with k workers over that with one
                (the cost of running in parallel; about 1 when nothing is lost)
  scm/gemm      getscm per thickness over a bare CGEMM of the same order
All LAPACK/BLAS calls timed directly run on one library thread.  Figures are ratios of best-of-N
times taken side by side in one run: on a shared machine, compare ratios, not times.  The
single-threaded figures (point/cgeev, scm/gemm) compare process CPU times, which a loaded
machine disturbs least; the image speed-ups are wall-clock times.  No
independent Bloch-wave simulator is looked for.
"""
import argparse
import os
import time

import numpy as np

import kyros
from bench_eigen import DirectLapack, Quiet  # the library called directly; standard output to /dev/null

dif, bloch = kyros.dif, kyros.bloch


def best(fn, reps, clock=time.process_time):
    """Best time of fn over reps runs, each repeated until it takes 50 ms."""
    times = []
    for _ in range(reps):
        count, t0 = 0, clock()
        while True:
            fn()
            count += 1
            if clock() - t0 >= 0.05:
                break
        times.append((clock() - t0) / count)
    return min(times)


def silicon_run(zone, gmax, apr, samp, omega):
    cell = np.array([5.431] * 3 + [90] * 3, np.float32)
    att = np.array([[0.125, 0.125, 0.125, 0.5, 1.0]], np.float32, order="F")
    labels = np.array([list("Si".ljust(10))], dtype="S1")
    with Quiet():
        assert dif.loadcrystal(cell, att, labels, np.array([227, 2], np.int32)) == 0
        dif.initcontrols()
        dif.setmode(2)
        dif.setdisksize(0.1)
        dif.setzone(*zone)
        dif.gmax = gmax
        assert dif.diffract() == 1
        if omega == 0:
            dif.sgmax = 1e6  # every beam of the list strong
        ret = bloch.dobloch(apr, omega, samp, 0)
    return int(bloch.ndiag_max) if ret == 0 else 0


def find_case(target, omega):
    """(zone, gmax, aperture) whose run has the smallest ndiag_max >= target."""
    found = None
    for zone in [(1, 1, 0), (1, 1, 1)]:
        for gmax in [3.5, 5.0, 7.0, 9.0] if omega == 0 else [9.0]:
            for apr in np.arange(0.5, 6.01, 0.25):
                n = silicon_run(zone, gmax, float(apr), 0, omega)
                if n >= target and (found is None or n < found[0]):
                    found = (n, zone, gmax, float(apr))
                    break
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("beams", nargs="*", type=int, default=[50, 100, 200, 400])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--workers", nargs="*", type=int, default=[1, 2, 4, 8])
    parser.add_argument("--samp", type=int, default=8)
    parser.add_argument("--thicknesses", type=int, default=20)
    parser.add_argument("--omega", type=int, default=10, help="coupling limit; 0: the exact mode")
    opts = parser.parse_args()
    direct = DirectLapack()
    direct.set_num_threads(1)
    rng = np.random.default_rng(1)
    print(f"kyros {kyros.__file__}; {os.cpu_count()} cores; best of {opts.reps}; omega {opts.omega}")
    head = f"{'target':>6} {'ndiag':>5} {'beams':>5} {'zone':>9} {'gmax':>4} {'aper':>5} {'point/cgeev':>11} "
    head += " ".join(f"{'image w=' + str(w):>12}" for w in opts.workers)
    head += f" {'s/point':>8} {'scm/gemm':>9}"
    print(head)
    for target in opts.beams:
        case = find_case(target, opts.omega)
        if case is None:
            print(f"{target:>6} no silicon run reaches this order")
            continue
        n, zone, gmax, apr = case
        silicon_run(zone, gmax, apr, 0, opts.omega)
        nbeams = int(bloch.nbeams)
        with Quiet():
            nd, ret = bloch.compute_scm([0, 0])
        # A Hermitian matrix with a small anti-Hermitian part, as the reduced matrix with absorption.
        x = rng.standard_normal((nd, nd)) + 1j * rng.standard_normal((nd, nd))
        y = rng.standard_normal((nd, nd)) + 1j * rng.standard_normal((nd, nd))
        a = ((x + x.conj().T) / 2 + 0.05j * (y + y.conj().T) / 2).astype(np.complex64, order="F")
        with Quiet():
            t_point = best(lambda: bloch.compute_scm([0, 0]), opts.reps)
        t_cgeev = best(lambda: direct.eig(a.copy(order="F")), opts.reps)

        scm = (np.zeros((nd, nd), np.complex64, order="F"), np.zeros(nd, np.complex64),
               np.zeros((3, nd), np.int32, order="F"))
        ts = np.linspace(100.0, 5000.0, opts.thicknesses)
        t_scm = best(lambda: [bloch.getscm(float(t), (0, 0, 0), *scm) for t in ts], opts.reps) / len(ts)
        c = np.zeros((nd, nd), np.complex64, order="F")
        t_gemm = best(lambda: direct.gemm(a, a, c), opts.reps)

        images, cpu = {}, {}
        silicon_run(zone, gmax, apr, opts.samp, opts.omega)
        npts = int(bloch.ntilt)
        for w in opts.workers:
            os.environ["KYROS_NUM_THREADS"] = str(w)
            ymo = np.zeros((128, 128, 3), np.float32, order="F")

            def image():
                ymo[:] = 0
                with Quiet():
                    assert bloch.getimage(np.array([200, 1000, 3000], np.int32), ymo, pix=100, det=128)[1] == 0
            c0 = time.process_time()
            images[w] = best(image, max(1, opts.reps - 1), time.perf_counter)
            cpu[w] = time.process_time() - c0
        os.environ.pop("KYROS_NUM_THREADS")
        serial = images.get(1, images[opts.workers[0]])
        line = f"{target:>6} {nd:>5} {nbeams:>5} {str(zone):>9} {gmax:>4} {apr:>5.2f} {t_point / t_cgeev:>11.2f} "
        cpu1 = cpu.get(1, cpu[opts.workers[0]])
        line += " ".join(f"{serial / images[w]:>5.2f} ({cpu[w] / cpu1:4.2f})" for w in opts.workers)
        line += f" {serial / npts:>8.4f} {t_scm / t_gemm:>9.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
