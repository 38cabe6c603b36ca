"""Prints every figure that README.md quotes, one line each: `key = value`.

    python tools/readme_figures.py            # full size: about four minutes
    python tools/readme_figures.py --quick    # the first trials of each indexing series only

Every figure is made here, on crystals, images and databases that this script makes with kyros,
with fixed seeds and the settings written beside each figure below.  The deterministic figures
(zones, structure factors, Bloch-wave images) are the same at both sizes.  The indexing figures
are success counts over series of random orientations, each answer judged as
examples/index_pattern.py judges its own: the beam direction and the indices of the indexed peaks,
up to the crystal's symmetry.  Each series also prints its outcome per trial (`..._trials`,
1 = success), and the quick run's series is the start of the full run's.
tools/readme_figures.txt holds the output of the full-size run.

Everything the modules print goes to a scratch file; only the figure lines reach standard output.
"""
import argparse
import itertools
import math
import os
import re
import sys
import tempfile

import numpy as np

import _xidex as xidex
import kyros

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
# the examples' crystals, capture of printed lines, and test of an indexing's answer
from common import (CRYSTALS, TOLERANCE, angle, compare, direction_operation, indexed_peaks,  # noqa: E402
                    laue_group, load, printed, recovered)

dif, bloch, csf, powder, dpgen, metric = (kyros.dif, kyros.bloch, kyros.csf, kyros.powder, kyros.dpgen,
                                          kyros.metric)

# The examples' crystals, orthorhombic cementite (approximate sites), cubic pyrite of Laue class
# m-3 and tetragonal scheelite of Laue class 4/m: label, x, y, z, B (A^2), occupancy
CRYSTALS["Fe3C"] = ((5.0896, 6.7443, 4.5248, 90, 90, 90), (62, 1),
                    [("Fe", 0.1834, 0.0689, 0.3344, 0.5, 1.0), ("Fe", 0.0364, 0.25, 0.8409, 0.5, 1.0),
                     ("C", 0.8764, 0.25, 0.4426, 0.5, 1.0)])
CRYSTALS["pyrite"] = ((5.417, 5.417, 5.417, 90, 90, 90), (205, 1),
                      [("Fe", 0.0, 0.0, 0.0, 0.5, 1.0), ("S", 0.3851, 0.3851, 0.3851, 0.5, 1.0)])
CRYSTALS["CaWO4"] = ((5.243, 5.243, 11.376, 90, 90, 90), (88, 2),
                     [("Ca", 0.0, 0.25, 0.625, 0.5, 1.0), ("W", 0.0, 0.25, 0.125, 0.5, 1.0),
                      ("O", 0.2415, 0.1505, 0.0863, 0.5, 1.0)])
# Database regions, and the zone of the run whose orientation frame lays the mesh out over the
# hemisphere about it: the orientation triangle of the Laue group, the triangle with its mirror
# image, and regions of 1/n of the sphere, n the number of rotations in the Laue group.
REGIONS = {
    ("silicon", "triangle"): [(0, 0, 1), (1, 0, 1), (1, 1, 1)],
    ("silicon", "doubled"): [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)],
    ("rutile", "triangle"): [(0, 0, 1), (1, 0, 0), (1, 1, 0)],
    ("rutile", "doubled"): [(0, 0, 1), (1, 0, 0), (1, 1, 0), (0, 1, 0)],
    ("Fe3C", "doubled"): [(0, 0, 1), (1, 0, 0), (0, 1, 0), (-1, 0, 0)],
    ("pyrite", "doubled"): [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)],
    ("pyrite", "twelfth"): [(0, -1, 1), (1, -1, 1), (1, 1, 1), (0, 1, 1)],
    ("CaWO4", "doubled"): [(0, 0, 1), (1, 0, 0), (1, 1, 0), (0, 1, 0)],
    ("CaWO4", "quarter"): [(0, 0, 1), (1, 0, 0), (0, 0, -1), (0, 1, 0)],
}
MESH_ZONE = {("CaWO4", "quarter"): (1, 1, 0)}    # others: [001]

out = None   # the figure lines' stream: the process's standard output as it was at the start


def figure(key, value):
    print(f"{key} = {value}", file=out, flush=True)


def release():
    dif.diff_delete()
    dif.diff_internaldelete(0)


# ---- zones and structure factors -----------------------------------------------------------------

def zone_figures():
    # every zone [u v w] with indices 0 to 7 (no common factor): 415 zones
    zones = [z for z in itertools.product(range(8), repeat=3) if any(z) and math.gcd(*z) == 1]
    figure("zones_tried", len(zones))
    for name in ("silicon", "rutile"):
        load(name)
        for gctl, label in ((None, "default_gctl"), (16.0, "gctl16")):
            failed = 0
            for z in zones:
                dif.initcontrols()
                if gctl is not None:
                    dif.setgctl(gctl)
                dif.setzone(*z)
                failed += dif.diffract() != 1
                release()
            figure(f"{name}_zones_failed_{label}", failed)
    load("silicon")
    for zctl, label in ((None, "default"), (8.0, "zctl8")):
        dif.initcontrols()
        if zctl is not None:
            dif.setzctl(zctl)
        dif.setzone(1, 2, 7)
        dif.diffract()
        figure(f"si127_zone_used_{label}", "[" + " ".join(str(int(v)) for v in dif.indz0) + "]")
        release()


def powder_figures():
    """The 111 : 220 ratio of silicon's powder profile: Gaussian peaks of one width, so the ratio of
    the peak heights is that of the line weights."""
    load("silicon")
    n, t2max = 40001, 0.05
    p = np.zeros((2, n), np.float32, order="F")
    if powder.generate_powder(p, 200.0, t2max, 0.6, 0.0, 2e-5) != 0:
        raise RuntimeError("generate_powder failed")
    two_theta = [2 * math.asin(powder.wavel * math.sqrt(sum(h * h for h in hkl)) / (2 * 5.431))
                 for hkl in ((1, 1, 1), (2, 2, 0))]
    heights = [p[1][np.abs(p[0] - t) < 1e-4].max() for t in two_theta]
    figure("si_powder_111_220", f"{heights[0] / heights[1]:.2f}")


# ---- Bloch-wave images -----------------------------------------------------------------------------

CENTRE_PIXEL = 320 // 2 - 1      # row and column of the direct beam's centre on a 320-pixel image


def cbed(zone=(0, 0, 1), exact=True, sgmax=None, disk=0.16, thicknesses=(500, 1500), between=None):
    """Silicon, 200 kV, convergent beam: images (320 x 320 pixels of 140 um, aperture 1 / A,
    sampling radius 2) as a (320, 320, layers) array, and the length of the beam list."""
    load("silicon")
    dif.initcontrols()
    dif.setmode(2)
    dif.setdisksize(disk)
    dif.setzone(*zone)
    if sgmax is not None:
        dif.setexcitation(0.3, sgmax)
    if dif.diffract() != 1:
        raise RuntimeError("diffract failed")
    beams = dif.get_nbeams()
    if between is not None:
        between()
    omega = 10
    if exact:
        omega = 0
        dif.sgmax = 1e6
    if bloch.dobloch(1.0, omega, 2, 0) != 0:
        raise RuntimeError("dobloch failed")
    ymo = np.zeros((320, 320, len(thicknesses)), np.float32, order="F")
    ymo, ret = bloch.getimage(np.array(thicknesses, np.int32), ymo, 0.0, 140, 320, 0)
    if ret != 0:
        raise RuntimeError("getimage failed")
    bloch.free_bloch()
    release()
    return ymo, beams


def transmitted(image):
    return image[CENTRE_PIXEL, CENTRE_PIXEL]


def bloch_figures():
    # silicon [001], disk radius 0.16 / A, 500 and 1500 A, as examples/bloch_cbed.py with sampling 2
    exact, beams = cbed()
    longer, more = cbed(sgmax=5.0)
    perturbed, _ = cbed(exact=False)
    figure("si001_beams_default", beams)
    figure("si001_beams_sgmax5", more)
    brightest = exact.max(axis=(0, 1))
    for k, t in enumerate((500, 1500)):
        largest = np.abs(perturbed - exact)[:, :, k].max() / brightest[k]
        figure(f"si001_perturbation_largest_{t}", f"{100 * largest:.0f} %")
        lit = exact[:, :, k] > 0.01 * brightest[k]
        median = np.median(np.abs(perturbed - exact)[:, :, k][lit] / exact[:, :, k][lit])
        figure(f"si001_perturbation_median_{t}", f"{100 * median:.1f} %")
    figure("si001_more_beams_largest_1500", f"{100 * np.abs(longer - exact)[:, :, 1].max() / brightest[1]:.1f} %")

    # silicon [110], disk radius 0.1 / A, 2000 A, default mode
    for sgmax, label in ((None, "default"), (4.0, "sgmax4"), (5.0, "sgmax5")):
        image, beams = cbed(zone=(1, 1, 0), exact=False, sgmax=sgmax, disk=0.1, thicknesses=(2000,))
        figure(f"si110_beams_{label}", beams)
        figure(f"si110_transmitted_2000_{label}", f"{transmitted(image)[0]:.2f}")

    # silicon [001], default mode, 1000 A: a structure-factor table at 100 kV between the runs
    plain, _ = cbed(exact=False, thicknesses=(1000,))
    after, _ = cbed(exact=False, thicknesses=(1000,), between=lambda: csf.generate_sf(100.0, 1.0, 3, 0))
    figure("si001_transmitted_1000", f"{transmitted(plain)[0]:.3f}")
    figure("si001_transmitted_1000_after_csf_100kv", f"{transmitted(after)[0]:.3f}")


# ---- indexing --------------------------------------------------------------------------------------

SIZE, PIXEL, FWHM = 512, 0.2, 3.0      # image pixels, detector pixel (mm at 1000 mm), spot width (pixels)
CENTRE = (251.3, 262.8)                # the direct beam on the image: column, row


def make_database(name, region):
    """Kinematic spot patterns at 100 mesh points per unit of the stereographic plane, as
    examples/index_pattern.py makes them; the file is NAME_REGION.bin in the working directory."""
    load(name)
    dif.initcontrols()
    dif.setzone(*MESH_ZONE.get((name, region), (0, 0, 1)))
    if dif.diffract() != 1:
        raise RuntimeError("diffract failed")
    base = f"{name}_{region}"
    with printed():
        status = dpgen.do_dpgen(100, np.array(REGIONS[name, region], float).T, base)
    if status != 0:
        raise RuntimeError(f"do_dpgen failed for {base}")
    dpgen.cleanup()
    return base + ".bin"


def orientations(seed, count):
    """Random orientations: a zone [u v w] with indices -3 to 3 (either handedness), tilted by up to
    3 degrees along x and y, the pattern turned in the image plane by 0 to 360 degrees."""
    rng = np.random.default_rng(seed)
    zones = [z for z in itertools.product(range(-3, 4), repeat=3) if any(z) and math.gcd(*z) == 1]
    for _ in range(count):
        yield zones[rng.integers(len(zones))], rng.uniform(-3, 3, 2), rng.uniform(0, 360), rng.uniform(0, 2 * np.pi)


def make_pattern(name, zone, tilts, turn, path, flip=False):
    """A spot-pattern image of the crystal in the orientation given, written to path, its rows
    flipped when asked; returns the beam direction (direct components, towards the source), the
    calibration (pixels per 1 / A), the direct beam's (column, row) and the drawn spots' indices
    by (column, row)."""
    load(name)
    dif.initcontrols()
    dif.setzone(*zone)
    dif.setsamplecontrols(*tilts)
    if dif.diffract() != 1:
        release()
        return None
    beam = dif.bigkz * dif.zone.astype(float) - metric.gmxr @ dif.tilt.astype(float)
    spots = np.zeros((dif.getdnum(), 6), np.float32, order="F")
    dif.get_disks(spots)
    calibration = dif.cl * dif.wavel / PIXEL
    level = np.abs(spots[:, 2:3] - dif.spot[None, :]).argmin(axis=1)
    release()
    c, s = math.cos(math.radians(turn)), math.sin(math.radians(turn))
    x, y = spots[:, 0] / PIXEL, spots[:, 1] / PIXEL
    columns, rows = CENTRE[0] + c * x - s * y, CENTRE[1] + s * x + c * y
    amplitude = np.where((spots[:, 3:] == 0).all(axis=1), 5000.0, 1000.0 * 10.0 ** -level)
    r, cc = np.mgrid[0:SIZE, 0:SIZE]
    image = np.full((SIZE, SIZE), 5.0, np.float32)
    for col, row, a in zip(columns, rows, amplitude):
        if -10 < col < SIZE + 10 and -10 < row < SIZE + 10:
            image += a * np.exp(-4 * np.log(2) * ((cc - col) ** 2 + (r - row) ** 2) / FWHM**2)
    centre = CENTRE
    if flip:
        image, rows, centre = image[::-1], SIZE - 1 - rows, (CENTRE[0], SIZE - 1 - CENTRE[1])
    with open(path, "wb") as f:
        f.write(np.array([SIZE, SIZE, 1, 2], "<u2").tobytes() + image.astype("<f4").tobytes())
    drawn = {(round(col, 1), round(row, 1)): tuple(int(v) for v in hkl)
             for col, row, hkl in zip(columns, rows, spots[:, 3:])}
    return beam, calibration, centre, drawn


def index(path, calibration, centre, smooth):
    """Peak search and indexing of the image file against the database held; returns whether
    indexXPeaks returned 0, the beam direction found, the reliability index printed and the peaks
    (as indexed_peaks gives them), or None when no answer was reported.  indexXPeaks prints its
    report, and returns -1, also when the answer indexes no peak."""
    if xidex.loadXImage(path) != 0:
        return None
    xidex.edc_t_cc_set(xidex.cvar.edc, calibration)
    xidex.edc_t_sigma_set(xidex.cvar.edc, 2.0)
    report = []
    with printed(report):
        searched = xidex.prepareSearch(*centre, 12.0)[0] == 0 and xidex.searchXPeaks(7.0) == 0
        status = xidex.indexXPeaks(15.0, 55.0, 10.0, 1.0, 0.0, 0.0, 0.0, -1.0, smooth) if searched else -1
    beam = re.search(r"Beam direction: (.*)", report[0])
    if beam is None:
        return None
    found = np.array(beam.group(1).split(), float)
    reliability = re.search(r"Reliability index \(> 5\.0\): (\S+)", report[0])
    return status == 0, found, float(reliability.group(1)) if reliability else 0.0, indexed_peaks()


def beam_found(beam, found):
    """The beam direction alone (the indices not compared): within TOLERANCE of the true one up to
    the crystal's symmetry."""
    return any(angle(direction_operation(op) @ beam, found) < TOLERANCE for op in laue_group())


wrong_reliabilities = []      # the reliability index printed with every wrong answer


def series(key, name, database, seed, count, *, scale=1.0, offset=0.0, smooth=0.0, flip=False,
           beam_only=False):
    """count random orientations indexed against the database; prints the successes and the
    outcome of each trial, and with beam_only those of the beam direction alone too."""
    if xidex.readDPDB(database)[0] != 0:
        raise RuntimeError(f"readDPDB failed for {database}")
    outcomes, beams = [], []
    for zone, tilts, turn, direction in orientations(seed, count):
        made = make_pattern(name, zone, tilts, turn, "pattern.img", flip)
        if made is None:
            outcomes.append("-")
            beams.append("-")
            continue
        beam, calibration, centre, drawn = made
        centre = (centre[0] + offset * math.cos(direction), centre[1] + offset * math.sin(direction))
        result = index("pattern.img", calibration * scale, centre, smooth)
        ok = result is not None and result[0] and recovered(*compare(beam, result[1], result[3], drawn))
        if result is not None and not ok:
            wrong_reliabilities.append(result[2])
        outcomes.append("1" if ok else "0")
        beams.append("1" if result is not None and beam_found(beam, result[1]) else "0")
    tried = sum(o != "-" for o in outcomes)
    figure(f"{key}_trials", "".join(outcomes))
    figure(key, f"{outcomes.count('1')} of {tried}")
    if beam_only:
        figure(f"{key}_beam_direction_trials", "".join(beams))
        figure(f"{key}_beam_direction", f"{beams.count('1')} of {tried}")


def indexing_figures(count):
    si_triangle = make_database("silicon", "triangle")
    si = make_database("silicon", "doubled")
    rutile_triangle = make_database("rutile", "triangle")
    rutile = make_database("rutile", "doubled")
    fe3c = make_database("Fe3C", "doubled")
    # the database region (smoothing 0, calibration and centre right)
    series("si_triangle", "silicon", si_triangle, 1, count)
    series("si_doubled", "silicon", si, 1, count)
    # the other handedness: the image's rows flipped, and the centre given with them
    series("si_doubled_rows_flipped", "silicon", si, 1, count, flip=True, beam_only=True)
    series("rutile_triangle", "rutile", rutile_triangle, 2, count)
    series("rutile_doubled", "rutile", rutile, 2, count)
    # fit-map smoothing: indexXPeaks' last argument 1 (its default) against 0
    series("si_doubled_smooth1", "silicon", si, 1, count, smooth=1.0)
    series("fe3c_doubled", "Fe3C", fe3c, 3, count)
    series("fe3c_doubled_smooth1", "Fe3C", fe3c, 3, count, smooth=1.0)
    # Laue classes m-3 and 4/m: the doubled region of m-3m and 4/mmm, and the region of 1/12 and
    # 1/4 of the sphere that their rotations need
    series("pyrite_doubled", "pyrite", make_database("pyrite", "doubled"), 4, count)
    series("pyrite_twelfth", "pyrite", make_database("pyrite", "twelfth"), 4, count)
    series("cawo4_doubled", "CaWO4", make_database("CaWO4", "doubled"), 5, count)
    series("cawo4_quarter", "CaWO4", make_database("CaWO4", "quarter"), 5, count)
    # the camera calibration off by 1, 2 and 5 % (silicon, doubled region)
    for percent in (1, 2, 5):
        series(f"si_calibration_{percent}pc_off", "silicon", si, 1, count, scale=1 + percent / 100)
    # the pattern centre given 1, 2 and 4 pixels off, in a random direction
    for pixels in (1, 2, 4):
        series(f"si_centre_{pixels}px_off", "silicon", si, 1, count, offset=float(pixels))
    above = sum(r > 5 for r in wrong_reliabilities)
    figure("wrong_answers", len(wrong_reliabilities))
    figure("wrong_answers_reliability_above_5", above)
    figure("wrong_answers_reliability_100", sum(r >= 99.95 for r in wrong_reliabilities))
    xidex.freeXidex()


def main():
    global out
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="index the first 8 orientations of each series")
    args = parser.parse_args()
    out = os.fdopen(os.dup(1), "w")
    with tempfile.TemporaryDirectory() as work, printed():
        os.chdir(work)
        zone_figures()
        powder_figures()
        bloch_figures()
        indexing_figures(8 if args.quick else 40)
        os.chdir("/")


if __name__ == "__main__":
    main()
