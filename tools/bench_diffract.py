#!/usr/bin/env python3
"""Time per kyros.dif.diffract for a few crystals, zones and modes.

Usage: python3 tools/bench_diffract.py [repeats]

Prints one line per case: the beams, disks and lines of the pattern and the best and median time
of one run over the repeats (after one warm-up run).
"""
import statistics
import sys
import time

import numpy as np

import kyros

dif = kyros.dif

CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", .125, .125, .125)]),
    "corundum": ((4.7589, 4.7589, 12.991, 90, 90, 120), (167, 1),
                 [("Al", 0, 0, .35216), ("O", .30624, 0, .25)]),
    "P21/c": ((5.1, 6.2, 7.3, 90, 101.5, 90), (14, 1), [("Fe", .11, .23, .37), ("O", 0, 0, 0)]),
}

# crystal, zone, mode, disk size, extra controls
CASES = [
    ("silicon", (1, 1, 0), 1, None, {}),
    ("silicon", (1, 1, 1), 1, None, {}),
    ("silicon", (1, 1, 1), 2, 0.16, {}),
    ("silicon", (1, 1, 0), 1, None, {"gmax": 6.0}),
    ("corundum", (0, 0, 1), 1, None, {}),
    ("corundum", (0, 0, 1), 2, 0.16, {}),
    ("P21/c", (0, 1, 0), 1, None, {}),
    ("P21/c", (1, 0, 1), 2, 0.1, {"tiltx": 1.0}),
]


def load(name):
    cell, spg, sites = CRYSTALS[name]
    att = np.zeros((len(sites), 5), np.float32, order="F")
    for i, (_, x, y, z) in enumerate(sites):
        att[i] = (x, y, z, 0.5, 1.0)
    labels = np.array([list(s[0].ljust(10)) for s in sites], dtype="S1")
    if dif.loadcrystal(np.array(cell, np.float32), att, labels, np.array(spg, np.int32)) != 0:
        raise SystemExit(f"could not load {name}")


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    print(f"{'crystal':10s} {'zone':9s} mode {'extra':12s} {'beams':>6s} {'disks':>6s} "
          f"{'klines':>6s} {'hlines':>6s} {'best ms':>9s} {'median ms':>10s}")
    for name, zone, mode, disk, extra in CASES:
        load(name)
        dif.initcontrols()
        dif.setmode(mode)
        if disk is not None:
            dif.setdisksize(disk)
        dif.setzone(*zone)
        for key, value in extra.items():
            setattr(dif, key, value)
        if dif.diffract() != 1:
            raise SystemExit(f"{name} {zone}: the run failed")
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            dif.diffract()
            times.append(time.perf_counter() - t0)
        label = ",".join(f"{k}={v}" for k, v in extra.items())
        print(f"{name:10s} {str(list(zone)):9s} {mode:4d} {label:12s} {dif.get_nbeams():6d} "
              f"{dif.getdnum():6d} {dif.getknum():6d} {dif.gethnum():6d} "
              f"{min(times) * 1e3:9.3f} {statistics.median(times) * 1e3:10.3f}")


if __name__ == "__main__":
    main()
