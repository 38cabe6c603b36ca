"""What the three examples share: the directory they write into, the crystals, given as a user
gives them, the capture of what the modules print, the test of an indexing's answer against the
orientation a pattern was made for, and the plotting library when it is installed."""
import argparse
import contextlib
import os
import pathlib
import sys
import tempfile

import numpy as np

import _xidex as xidex
import kyros

# name: cell (a, b, c in A; alpha, beta, gamma in degrees), (space group, setting), and one row per
# site: label (its element symbol names the atom type), x, y, z, B (A^2), occupancy
CRYSTALS = {
    "silicon": ((5.431, 5.431, 5.431, 90, 90, 90), (227, 2), [("Si", 0.125, 0.125, 0.125, 0.5, 1.0)]),
    "rutile": ((4.594, 4.594, 2.959, 90, 90, 90), (136, 1),
               [("Ti", 0.0, 0.0, 0.0, 0.5, 1.0), ("O", 0.3053, 0.3053, 0.0, 0.5, 1.0)]),
}


def output_directory(doc):
    """The directory an example writes its files into: the one given as the first command-line
    argument (created if missing), else a fresh temporary directory.  Prints its path."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir", nargs="?", type=pathlib.Path,
                        help="directory for the files written (default: a new temporary directory)")
    outdir = parser.parse_args().outdir
    if outdir is None:
        outdir = pathlib.Path(tempfile.mkdtemp(prefix="kyros-example-"))
    else:
        outdir.mkdir(parents=True, exist_ok=True)
    print(f"Files written to {outdir.resolve()}")
    return outdir


def load(name):
    """Loads one of CRYSTALS into the engine (it holds one crystal at a time)."""
    cell, spacegroup, sites = CRYSTALS[name]
    att = np.array([site[1:] for site in sites], np.float32, order="F")
    labels = np.array([list(site[0].ljust(10)) for site in sites], dtype="S1")
    if kyros.dif.loadcrystal(np.array(cell, np.float32), att, labels, np.array(spacegroup, np.int32)) != 0:
        raise RuntimeError(f"the engine refused the crystal {name}")


@contextlib.contextmanager
def printed(into=None):
    """What the modules print on standard output (file descriptor 1, which sys.stdout does not
    see) while inside, appended to `into` when given."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile("w+") as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            if into is not None:
                tmp.seek(0)
                into.append(tmp.read())


TOLERANCE = 2.5      # degrees between the beam directions found and drawn: about two mesh steps


def indexed_peaks():
    """The peaks of the last search as (column, row, (h, k, l) or None) in image pixels, with the
    indices of those the last indexing indexed."""
    count = xidex.getExpImagePeaks()
    status, peaks = xidex.getXKDif(count + 1)       # entry 0 is the direct beam
    # kind 2: the peak was indexed
    return [(cx, cy, hkl if kind == 2 else None) for cx, cy, _, hkl, kind in peaks[1:]] if status == 0 else []


def symmetry_rotations():
    """The rotation parts R of the loaded crystal's symmetry operations as the engine holds them,
    each taking fractional coordinates x to R x (+ a translation).  dif.crystal_printall prints
    them after "GP:", twelve values per operation: R by rows, then the translation.  When the
    space group holds the inversion through the origin, the engine keeps one of each pair."""
    text = []
    with printed(text):
        kyros.dif.crystal_printall()
    lines = text[0].splitlines()
    count = next(int(line.split(":")[1]) for line in lines if line.strip().startswith("NUM GP:"))
    start = next(i for i, line in enumerate(lines) if line.strip() == "GP:") + 1
    values = []
    for line in lines[start:]:
        if len(values) >= 12 * count:
            break
        values += [float(v) for v in line.split()]
    operations = np.reshape(values[:12 * count], (count, 12))
    return [np.rint(op[:9].reshape(3, 3)).astype(int) for op in operations]


def laue_group():
    """The loaded crystal's Laue group, as matrices T acting on the indices (h, k, l): the rotations
    R of its space group and their products with the inversion.  An operation that takes
    coordinates x to R x keeps h . x when it takes the indices h to R^-T h; directions given by
    direct components go as coordinates, by R = T^-T (direction_operation)."""
    seen = set()
    for r in symmetry_rotations():
        for rotation in (r, -r):
            op = np.rint(np.linalg.inv(rotation).T).astype(int)
            if op.tobytes() not in seen:
                seen.add(op.tobytes())
                yield op


def direction_operation(op):
    """The matrix by which an operation given as T on the indices takes a direction's direct
    components: T^-T."""
    return np.rint(np.linalg.inv(op).T).astype(int)


def angle(u, v):
    """Angle (degrees) between two directions given by direct components, in the loaded crystal."""
    g = kyros.metric.gmx.astype(float)
    return float(np.degrees(np.arccos(np.clip(u @ g @ v / np.sqrt((u @ g @ u) * (v @ g @ v)), -1, 1))))


def compare(beam, found, peaks, drawn):
    """The answer of an indexing against the orientation the pattern was made for, up to the
    crystal's symmetry: beam and found are the beam directions drawn and found, peaks the peaks as
    indexed_peaks gives them, drawn maps each drawn spot's (column, row) to its (h, k, l).  An
    operation T of the crystal's Laue group must map the indices of every indexed peak (those of
    the nearest drawn spot) to those found, and the beam direction to the one found.  A kinematic
    pattern obeys Friedel's law, so it cannot tell the crystal from the crystal turned 180 degrees
    about the beam; then T inverts the indices (det T = -1) and the beam direction maps by -R,
    R = direction_operation(T) the matrix by which T takes directions.
    Returns the number of peaks indexed and (angle in degrees, T) of the operation that maps the
    beam direction closest to the one found, or None when no operation maps the indices."""
    pairs = []
    for col, row, hkl in peaks:
        if hkl is not None:
            spot = min(drawn, key=lambda p: np.hypot(p[0] - col, p[1] - row))
            pairs.append((np.array(drawn[spot]), np.array(hkl)))
    best = None
    for op in laue_group():
        if all((op @ true == got).all() for true, got in pairs):
            off = angle(round(np.linalg.det(op)) * direction_operation(op) @ beam, found)
            if best is None or off < best[0]:
                best = (off, op)
    return len(pairs), best


def recovered(indexed, best):
    """Whether compare's result is a success: at least one peak indexed, and one operation maps
    every indexed peak's indices and the beam direction within TOLERANCE.  An answer that indexes
    no peak is a failure, whatever its beam direction."""
    return indexed > 0 and best is not None and best[0] < TOLERANCE


def pyplot():
    """matplotlib's pyplot drawing into files, or None when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt
