"""Timing of the peak search (prepareSearch + searchXPeaks) and of the indexing (indexXPeaks) of
_xidex on 512 x 512 images, optionally side by side with another build of the module.

Usage: python tools/bench_peaks.py [--reps N] [--rounds R] [--against PYTHON]
(the images and databases are made with the helpers of the tests: install the test extras)
(--against: the interpreter of another environment holding a build to compare, e.g. a build of an
older revision; both are run R times in turn and the best of all their repetitions is kept)

Rows (best of N, milliseconds):
  search sigma 2 / sigma 3    built Gaussian kernel (7 x 7, 9 x 9): first pass, kernel refinement,
                              final pass; 150 spots on integer counts, spot window 7
  search kernel file          a 5 x 5 kernel read from a file: the final pass only
  search noise                noise only, threshold 0.05: the 10000-maxima list and the
                              5000-peak cap
  index 25 / 900 patterns     indexXPeaks on a spot pattern drawn from one pattern of a database
                              of 5 x 5 or 30 x 30 patterns (12 spots each), 25 candidates
"""
import argparse
import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

import _xidex as x  # noqa: E402
from test_xidex_database import write_dpdb  # noqa: E402
from test_xidex_indexing import experimental_image, random_pattern  # noqa: E402
from test_xidex_peak_search import KERNEL5, SPOTS, counts, image_file  # noqa: E402


@contextlib.contextmanager
def quiet():
    """The module's printed lines go to /dev/null while timing."""
    sys.stdout.flush()
    saved, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


def best(fn, reps, setup=None):
    """Best time of fn over reps calls, each after setup (not timed) when given."""
    times = []
    for _ in range(reps):
        if setup is not None:
            setup()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return 1000 * min(times)


def search_case(img, sigma, kernel=None, window=7.0, tau=0.6):
    img = img.astype(np.float32)

    def run():
        x.edc_t_sigma_set(x.cvar.edc, sigma)
        assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, img) == 0
        assert x.prepareSearch(256.0, 256.0, 12.0, kernel)[0] == 0
        assert x.searchXPeaks(window, tau) == 0
    return run


def index_case(tmp, side):
    rng = np.random.default_rng(7)
    patterns = [(ix, iy, (ix, iy, 10), random_pattern(rng, side * iy + ix)) for iy in range(side) for ix in range(side)]
    path = write_dpdb(tmp / f"db{side}.bin", patterns, (-1, side, -1, side))
    centre = (250.3, 261.7)
    img = experimental_image(patterns[len(patterns) // 2][3], 37.0, *centre)
    assert x.readDPDB(path)[0] == 0
    x.edc_t_sigma_set(x.cvar.edc, 2.0)
    assert x.IMAGE_setImage_from_numpy(x.cvar.ximg, img) == 0

    # An indexing marks the peaks it indexes until the next search, so each one starts from a
    # fresh search, as in use.
    def search():
        assert x.prepareSearch(*centre, 12.0)[0] == 0 and x.searchXPeaks(7.0) == 0

    def run():
        assert x.indexXPeaks(15.0, 55.0, 25.0) == 0
    return run, search


def measure(reps):
    with tempfile.TemporaryDirectory() as d, quiet():
        tmp = pathlib.Path(d)
        kernel = image_file(tmp / "kernel.bin", KERNEL5, 2)
        cases = {
            "search sigma 2": search_case(SPOTS, 2.0),
            "search sigma 3": search_case(SPOTS, 3.0),
            "search kernel file": search_case(SPOTS, 2.0, kernel),
            "search noise": search_case(counts(512, 512, 5, 0), 2.0, window=5.0, tau=0.05),
        }
        out = {name: best(fn, reps) for name, fn in cases.items()}
        for side in (5, 30):
            run, search = index_case(tmp, side)
            out[f"index {side * side} patterns"] = best(run, reps, search)
        x.freeXidex()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--against")
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.json:
        print(json.dumps(measure(args.reps)))
        return
    this, other = {}, {}
    for _ in range(args.rounds):
        for into, python in ((this, sys.executable), (other, args.against)):
            if python is None:
                continue
            res = subprocess.run([python, __file__, "--json", "--reps", str(args.reps)], capture_output=True,
                                 text=True, check=True, cwd=tempfile.gettempdir())
            for k, v in json.loads(res.stdout.splitlines()[-1]).items():
                into[k] = min(into.get(k, v), v)
    print(f"{'case':24s} {'this (ms)':>10s}" + (f" {'other (ms)':>11s} {'other/this':>11s}" if other else ""))
    for k, v in this.items():
        row = f"{k:24s} {v:10.2f}"
        if other:
            row += f" {other[k]:11.2f} {other[k] / v:11.2f}"
        print(row)


if __name__ == "__main__":
    main()
