#!/usr/bin/env python3
"""Time of a structure-factor table (kyros.csf.generate_sf) per kind of structure factor.

Usage: python3 tools/bench_strfac.py [repeats]

The crystal is a triclinic cell of 324 atoms of four elements, each element with one isotropic
temperature factor, and the table holds about 24,000 reflections.  Prints, per kind, the number
of reflections, the best and median time of one table over the repeats (after one warm-up run)
and the ratio of the best time to that of the X-ray kind.  The electron kinds (2 to 4) also
evaluate the absorptive factor of every atom type.
"""
import statistics
import sys
import time

import numpy as np

import kyros

dif, csf = kyros.dif, kyros.csf

CELL = (10.5, 11.0, 12.3, 90.0, 95.0, 90.0)
ELEMENTS = [("Si", 0.4), ("O", 0.7), ("Fe", 0.3), ("Ca", 0.5)]  # label, B (A^2)
NATOMS = 324
SMAX = 1.0
KINDS = {1: "X-ray", 2: "potential V", 3: "U", 4: "absorptive U'"}


def load():
    rng = np.random.default_rng(324)
    att = np.zeros((NATOMS, 5), np.float32, order="F")
    att[:, :3] = rng.random((NATOMS, 3))
    labels = []
    for i in range(NATOMS):
        name, b = ELEMENTS[i % len(ELEMENTS)]
        att[i, 3], att[i, 4] = b, 1.0
        labels.append(list(f"{name}#{i + 1}".ljust(10)))
    ret = dif.loadcrystal(np.array(CELL, np.float32), att, np.array(labels, dtype="S1"),
                          np.array([1, 1], np.int32), nocc=0)
    if ret != 0:
        raise SystemExit("could not load the crystal")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    load()
    print(f"{NATOMS} atoms, smax {SMAX} 1/A")
    print(f"{'kind':16s} {'reflections':>11s} {'best s':>8s} {'median s':>9s} {'/ X-ray':>8s}")
    xray = None
    for kind, name in KINDS.items():
        nb, ret = csf.generate_sf(200.0, SMAX, kind, 0)
        if ret != 0:
            raise SystemExit(f"generate_sf failed: {ret}")
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            csf.generate_sf(200.0, SMAX, kind, 0)
            times.append(time.perf_counter() - t0)
        best = min(times)
        xray = xray or best
        print(f"{kind} {name:14s} {nb:11d} {best:8.3f} {statistics.median(times):9.3f} "
              f"{best / xray:8.2f}")
    csf.delete_sfmem()


if __name__ == "__main__":
    main()
